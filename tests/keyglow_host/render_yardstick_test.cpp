// The benchmarks time keyglow render against a direct render in flat arrays: both must write
// the same bytes, or the comparison means nothing.
#include "direct_render.h"
#include "song_generator.h"

#include "keyglow_core/output/led_output.h"
#include "keyglow_host/song_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

TEST(render_yardstick, the_direct_render_writes_the_same_bytes) {
    struct row_t {
        std::uint64_t notes;
        unsigned tracks;
        std::uint32_t seed;
    };
    const row_t rows[] = {{1, 1, 1}, {20000, 1, 2}, {20000, 3, 3}, {5000, 16, 4}};
    for (const row_t& row : rows) {
        SCOPED_TRACE(std::to_string(row.notes) + " notes, " + std::to_string(row.tracks) +
                     " tracks");
        const keyglow_core::midi_song_t song =
            bench::generated_song(row.notes, row.tracks, row.seed);
        // Through a file's bytes, as the benchmark reads it.
        const std::vector<std::uint8_t> bytes = keyglow_core::write_midi(song);
        const keyglow_core::streamed_song_t read = keyglow_core::streamed_song_t::from_bytes(
            {bytes.begin(), bytes.end()}, "generated.mid", {});
        std::ostringstream direct, rendered;
        const std::uint64_t direct_frames = bench::direct_render(read, direct);
        keyglow_core::jsonl_writer_t writer(rendered);
        const std::uint64_t frames = keyglow_host::render_song(read, {}, writer, {});
        EXPECT_EQ(frames, direct_frames);
        EXPECT_TRUE(direct.str() == rendered.str()) << "the lines differ";
        EXPECT_GT(frames, row.notes) << "most notes light a key and let it go";
    }
}

} // namespace

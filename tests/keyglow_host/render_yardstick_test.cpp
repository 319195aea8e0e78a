// The benchmarks time keyglow render against a direct render in flat arrays: both must write
// the same bytes, or the comparison means nothing.
#include "direct_render.h"
#include "song_generator.h"

#include "keyglow_core/output/led_output.h"
#include "keyglow_host/song_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using file_t = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

file_t temporary_file() {
    return file_t(std::tmpfile(), &std::fclose);
}

file_t file_of(const std::vector<std::uint8_t>& bytes) {
    file_t file = temporary_file();
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::fflush(file.get());
    return file;
}

std::string contents(std::FILE* file) {
    std::string text;
    char block[4096];
    std::rewind(file);
    for (std::size_t n; (n = std::fread(block, 1, sizeof(block), file)) > 0;)
        text.append(block, n);
    return text;
}

// Both renders of a file's bytes, side by side; the frames they counted.
std::uint64_t compare_renders(const std::vector<std::uint8_t>& bytes) {
    const file_t song = file_of(bytes);
    const file_t direct = temporary_file();
    const std::uint64_t direct_frames =
        bench::direct_render(fileno(song.get()), fileno(direct.get()));
    const keyglow_core::streamed_song_t read = keyglow_core::streamed_song_t::from_bytes(
        {bytes.begin(), bytes.end()}, "generated.mid", {});
    std::ostringstream rendered;
    keyglow_core::jsonl_writer_t writer(rendered);
    const std::uint64_t frames = keyglow_host::render_song(read, {}, writer, {});
    EXPECT_EQ(frames, direct_frames);
    EXPECT_TRUE(contents(direct.get()) == rendered.str()) << "the lines differ";
    return frames;
}

TEST(render_yardstick, the_direct_render_writes_the_same_bytes) {
    struct row_t {
        std::uint64_t notes;
        unsigned tracks;
        std::uint32_t seed;
        unsigned tempo_every; // 0: one tempo
    };
    const row_t rows[] = {{1, 1, 1, 0},      {20000, 1, 2, 0}, {20000, 3, 3, 0}, {5000, 16, 4, 0},
                          {20000, 1, 5, 13}, {20000, 3, 6, 4}, {3, 2, 7, 1}};
    for (const row_t& row : rows) {
        SCOPED_TRACE(std::to_string(row.notes) + " notes, " + std::to_string(row.tracks) +
                     " tracks, tempo every " + std::to_string(row.tempo_every));
        const std::vector<std::uint8_t> bytes =
            row.tempo_every
                ? bench::generated_file(row.notes, row.tracks, row.seed, row.tempo_every)
                : keyglow_core::write_midi(bench::generated_song(row.notes, row.tracks, row.seed));
        EXPECT_GT(compare_renders(bytes), row.notes) << "most notes light a key and let it go";
    }
}

// Notes still on when the song ends go dark at its end, held on one channel or on two, among
// other messages and notes outside the keys.
TEST(render_yardstick, notes_left_on_go_dark_alike_at_the_end) {
    keyglow_core::midi_song_t song;
    song.tracks.resize(2);
    const auto add = [&song](unsigned track, std::uint64_t t, std::uint8_t a, std::uint8_t b,
                             std::uint8_t c) {
        keyglow_core::timed_message_t m;
        m.time_us = t;
        m.bytes[0] = a;
        m.bytes[1] = b;
        m.bytes[2] = c;
        m.length = (a & 0xf0) == 0xc0 ? 2 : 3;
        m.track = std::uint16_t(track);
        song.tracks[track].push_back(m);
    };
    add(0, 0, 0x90, 60, 100);
    add(1, 0, 0xb0, 64, 127);
    add(1, 1000, 0x91, 60, 90);
    add(0, 2000, 0x92, 100, 1);
    add(1, 2000, 0xc1, 5, 0);
    add(0, 3000, 0x90, 10, 1); // below the keys
    add(1, 4000, 0x91, 64, 1);
    add(0, 5000, 0x80, 64, 0);
    song.duration_us = 900000;
    EXPECT_EQ(compare_renders(keyglow_core::write_midi(song)), 7u);
}

// A file the floor does not time as keyglow does is refused, not rendered otherwise.
TEST(render_yardstick, the_direct_render_refuses_what_it_does_not_time) {
    const std::vector<std::uint8_t> smpte = {'M', 'T', 'h', 'd',  0,    0,    0,    6,   0,
                                             0,   0,   1,   0xe7, 0x28, 'M',  'T',  'r', 'k',
                                             0,   0,   0,   4,    0,    0xff, 0x2f, 0};
    std::vector<std::uint8_t> short_ticks = smpte;
    short_ticks[12] = 0x01; // 480 ticks a quarter
    short_ticks[13] = 0xe0;
    short_ticks[21] = 11; // a tempo of 100 µs a quarter first
    short_ticks.insert(short_ticks.begin() + 22, {0, 0xff, 0x51, 3, 0, 0, 100});
    std::vector<std::uint8_t> cut = bench::generated_file(50, 1, 1, 0);
    cut.resize(cut.size() - 5);
    for (const std::vector<std::uint8_t>& bytes : {smpte, short_ticks, cut}) {
        const file_t song = file_of(bytes);
        const file_t out = temporary_file();
        EXPECT_THROW(bench::direct_render(fileno(song.get()), fileno(out.get())),
                     std::runtime_error);
    }
}

} // namespace

#pragma once
// Renders for tests: every matrix of a song kept, for songs small enough to hold them.
//   rendered_frames(song, options)   the matrices render_song hands its sink, in order

#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_host/song_run.h"

#include <vector>

namespace songtest {

inline std::vector<keyglow_core::led_frame_t>
rendered_frames(const keyglow_core::streamed_song_t& song,
                const keyglow_host::play_options_t& options) {
    struct collector_t : keyglow_core::frame_sink_t {
        void frame(const keyglow_core::led_frame_t& f) override { frames.push_back(f); }
        std::vector<keyglow_core::led_frame_t> frames;
    } collector;
    keyglow_host::render_song(song, options, collector, {});
    return std::move(collector.frames);
}

} // namespace songtest

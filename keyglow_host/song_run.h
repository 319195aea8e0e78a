#pragma once
// A MIDI song through the agent: offline as fast as the machine goes, or in real time.
//   play_options_t  the settings, one wire or one per track, and the speed
//   render_song     every matrix that reaches the controller, in order, handed to a sink
//   play_song       the song in real time; matrices handed to the calling thread
// Both read the song once, through one reader. A problem found reading its file again (it
// changed) ends the run and is thrown as midi_error once the run is over.

#include "host_agents.h"

#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/settings/settings.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace keyglow_host {

struct play_options_t {
    keyglow_core::lighting_settings_t settings;
    bool wire_per_track = false;
    double speed = 1.0;
    // play_song: while true the song's clock stands still (nothing is lost, the keys keep what
    // they show). Read by the calling thread between looks at the fast thread; may be null.
    const std::atomic<bool>* paused = nullptr;
};

// Setup only: frames go to sink as they reach the controller; returns how many. Memory stays
// flat in the song's length. progress(done, total) may be null.
uint64_t render_song(const keyglow_core::streamed_song_t& song, const play_options_t& options,
                     keyglow_core::frame_sink_t& sink,
                     const std::function<void(uint64_t, uint64_t)>& progress);

struct played_t {
    uint64_t position_us = 0;    // the song time reached
    uint64_t frames_dropped = 0; // matrices that found the hand-over full; 0 unless something
                                 // other than the song fed the agent
};

// Setup only: the runtime's fast thread plays, the file read ahead on the calling thread so that
// the fast thread never waits for it; on_frame runs on the calling thread, and after_frames (may
// be null) after each batch of frames taken together; stop ends the run early. Every matrix
// reaches on_frame: a slow on_frame holds the song back rather than losing any.
played_t play_song(const keyglow_core::streamed_song_t& song, const play_options_t& options,
                   const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& after_frames = {});

} // namespace keyglow_host

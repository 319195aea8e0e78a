#pragma once
// A MIDI song through the agent: offline as fast as the machine goes, or in real time.
//   play_options_t   the settings, one wire or one per track, and the speed
//   wires_of         how many wires a song takes
//   schedule_of      the song's messages in time order, each with its wire
//   song_feed_t      the same messages read straight from the song, one at a time
//   streamed_feed_t  the same read from a streamed song's file as they are taken
//   render_song      every matrix that reaches the controller, in order, handed to a sink
//   play_song        the song in real time; matrices handed to the calling thread
// A streamed song renders and plays as the same song parsed whole does; a problem found reading
// its file again (it changed) ends the run and is thrown as midi_error once the run is over.

#include "host_agents.h"

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/settings/settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace keyglow_host {

struct play_options_t {
    keyglow_core::lighting_settings_t settings;
    bool wire_per_track = false;
    double speed = 1.0;
};

std::vector<scheduled_message_t> schedule_of(const keyglow_core::midi_song_t& song,
                                             bool wire_per_track);
unsigned wires_of(const keyglow_core::midi_song_t& song, bool wire_per_track);

// The messages of schedule_of without a copy of them: the tracks merged as they are read. The
// song must outlive the feed.
class song_feed_t : public message_feed_t {
public:
    song_feed_t(const keyglow_core::midi_song_t& song, bool wire_per_track);
    const scheduled_message_t* peek() override { return done_ ? nullptr : &current_; }
    void pop() override;
    uint64_t size() const { return size_; }
    // The latest message time, 0 for none.
    uint64_t last_time_us() const { return last_us_; }

private:
    const keyglow_core::timed_message_t& head(unsigned track) const;
    bool later(unsigned a, unsigned b) const;
    void load_next();
    const keyglow_core::midi_song_t& song_;
    bool wire_per_track_;
    // Tracks out of time order are merged by sorting a copy, as merge_tracks does.
    std::vector<keyglow_core::timed_message_t> merged_;
    std::vector<size_t> next_;   // per track, the next message's index
    std::vector<unsigned> heap_; // tracks with messages left, earliest first
    scheduled_message_t current_{};
    bool done_ = true;
    uint64_t size_ = 0;
    uint64_t last_us_ = 0;
};

// The messages of a streamed song's reader, each with its wire. The song must outlive the feed.
class streamed_feed_t : public message_feed_t {
public:
    streamed_feed_t(const keyglow_core::streamed_song_t& song, bool wire_per_track);
    const scheduled_message_t* peek() override;
    void pop() override { reader_.pop(); }
    const std::optional<keyglow_core::midi_error>& problem() const { return reader_.problem(); }

private:
    keyglow_core::streamed_song_t::reader_t reader_;
    bool wire_per_track_;
    scheduled_message_t current_{};
};

// Setup only: frames go to sink as they reach the controller; returns how many. Memory stays
// flat in the song's length (beyond the song itself, when parsed whole). progress(done, total)
// may be null.
uint64_t render_song(const keyglow_core::midi_song_t& song, const play_options_t& options,
                     keyglow_core::frame_sink_t& sink,
                     const std::function<void(uint64_t, uint64_t)>& progress);
uint64_t render_song(const keyglow_core::streamed_song_t& song, const play_options_t& options,
                     keyglow_core::frame_sink_t& sink,
                     const std::function<void(uint64_t, uint64_t)>& progress);
// Setup only: every frame, kept.
std::vector<keyglow_core::led_frame_t>
render_song(const keyglow_core::midi_song_t& song, const play_options_t& options,
            const std::function<void(uint64_t, uint64_t)>& progress);

struct played_t {
    uint64_t position_us = 0;    // the song time reached
    uint64_t frames_dropped = 0; // matrices that found the hand-over full; 0 unless something
                                 // other than the song fed the agent
};

// Setup only: the runtime's fast thread plays; on_frame runs on the calling thread, and
// after_frames (may be null) after each batch of frames taken together; stop ends the run early.
// Every matrix reaches on_frame: a slow on_frame holds the song back rather than losing any.
played_t play_song(const keyglow_core::midi_song_t& song, const play_options_t& options,
                   const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& after_frames = {});
// The same, the file read ahead on the calling thread: the fast thread never waits for it.
played_t play_song(const keyglow_core::streamed_song_t& song, const play_options_t& options,
                   const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& after_frames = {});

} // namespace keyglow_host

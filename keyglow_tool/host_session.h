#pragma once
// One run of the lighting agent inside the runtime, between the host's source and controller.
//   session_t             runtime, controller, agent and source, made and torn down in order
//   agent_setters_t       the agent's setters as a setter_target_t
//   run_script            runs a script line by line; led and log lines go to out
//   play_song / render    a MIDI song through the agent in real time, or offline as fast as can be
// Real mode hands the controller's matrices to the calling thread through a lock-free ring, so
// the fast thread never prints; manual mode prints them as they arrive.

#include "host_agents.h"
#include "led_output.h"
#include "midifile.h"
#include "settings.h"

#include "keyglow/keyglow.h"
#include "tavcross/tavc_ring.h"
#include "tavw/tavw_runtime.h"

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keyglow_tool {

class agent_setters_t : public setter_target_t {
public:
    explicit agent_setters_t(keyglow_plg::keyglow_t& agent) : agent_(agent) {}
    void set_midi_prio(unsigned p) override { agent_.set_midi_prio(p); }
    void set_direct_notes_prio(unsigned p) override { agent_.set_direct_notes_prio(p); }
    void set_direct_keys_prio(unsigned p) override { agent_.set_direct_keys_prio(p); }
    void set_enable(bool e) override { agent_.set_enable(e); }
    void set_transpose(int s) override { agent_.set_transpose(s); }
    void set_key(unsigned k, unsigned c) override { agent_.set_key(k, c); }
    void set_note(unsigned n, unsigned c) override { agent_.set_note(n, c); }
    void set_channel_color(unsigned ch, unsigned c) override { agent_.set_channel_color(ch, c); }
    void set_enable_direct_keys_for_color(unsigned c, bool e) override {
        agent_.set_enable_direct_keys_for_color(c, e);
    }
    void set_enable_direct_notes_for_color(unsigned c, bool e) override {
        agent_.set_enable_direct_notes_for_color(c, e);
    }
    void set_enable_midi_for_color(unsigned c, bool e) override {
        agent_.set_enable_midi_for_color(c, e);
    }
    void set_note_for_key(unsigned k, unsigned n, bool r) override {
        agent_.set_note_for_key(k, n, r);
    }

private:
    keyglow_plg::keyglow_t& agent_;
};

class session_t {
public:
    // Manual mode delivers frames to on_frame as they arrive; real mode queues them for
    // take_frames. on_log receives the agent's trace lines (null: discarded).
    session_t(tavw::runtime_t::mode_t mode, std::function<void(const led_frame_t&)> on_frame,
              std::function<void(std::string_view)> on_log);
    ~session_t();

    tavw::runtime_t& runtime() { return *runtime_; }
    bool has_agent() const { return agent_ != nullptr; }
    keyglow_plg::keyglow_t& agent() { return *agent_; }
    host_source_t& source() { return *source_; }

    void make_agent(unsigned keys);
    void destroy_agent();

    // Real mode: hands queued frames to on_frame on the calling thread; returns how many.
    size_t take_frames();
    uint64_t frames_dropped() const { return dropped_.load(); }
    uint64_t frames_received();

private:
    struct queued_frame_t;
    static void frame_arrived(void* self, uint64_t time, const char* path, const uint8_t* bytes,
                              unsigned length);

    std::function<void(const led_frame_t&)> on_frame_;
    std::unique_ptr<tavw::runtime_t> runtime_;
    bool manual_;
    tavc::ring_t<queued_frame_t*> queue_{4096};
    std::atomic<uint64_t> dropped_{0};
    std::unique_ptr<host_controller_t> controller_;
    std::unique_ptr<keyglow_plg::keyglow_t> agent_;
    std::unique_ptr<host_source_t> source_;
};

// A bad script line at run time (a wire that is not open, no event in progress).
class run_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the script in manual mode; throws script_error or run_error at the first bad line, after
// everything before it has run and printed.
void run_script(std::istream& in, std::ostream& out, bool trace);

struct play_options_t {
    lighting_settings_t settings;
    bool wire_per_track = false;
    double speed = 1.0;
};

// The messages of a song, for one wire or one wire per track.
std::vector<scheduled_message_t> schedule_of(const midi_song_t& song, bool wire_per_track);
unsigned wires_of(const midi_song_t& song, bool wire_per_track);

// Offline: every matrix that reaches the controller, in order. progress(done, total) may be null.
std::vector<led_frame_t> render_song(const midi_song_t& song, const play_options_t& options,
                                     const std::function<void(uint64_t, uint64_t)>& progress);

// Real time on the runtime's fast thread. on_frame runs on the calling thread; stop ends the run
// early. Returns the song time reached.
uint64_t play_song(const midi_song_t& song, const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop);

} // namespace keyglow_tool

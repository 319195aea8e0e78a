#pragma once
// One run of the lighting agent inside the runtime, between the host's source and controller.
//   session_t   the chain: runtime, controller, agent, source and the sinks that feed the
//               source, made in that order and torn down the other way, in every runtime mode
// A session's life: begin (the agent made, wires open, one event each, its settings applied),
// feed it, finish (every held note let go, the events ended), destroy. Every host builds its
// chain here and keeps only what is its own: ports, its cycle, its controls.
//
// Matrices reach the host two ways, either or both. on_fast_frame gets each one on the fast
// thread as it arrives, in any mode (a driven host writes it into its cycle's output). on_frame
// gets it on the host's thread: in manual mode as it arrives; in real and driven mode through a
// lock-free ring that take_frames empties, so the fast thread never prints. While on_frame has
// the ring, the source's piece sends only while the ring is below a high-water mark, so a reader
// that falls behind holds the piece back instead of losing matrices; what still finds the ring
// full (live input, which cannot wait) is counted as dropped.
//
// Driven mode: the host's real-time callback ticks runtime(). Until it does, begin, feed_from
// and setup host the ticks on a thread of the session's, so that making the agent and applying
// settings take a moment, not a host cycle per call. Once the callback ticks no more the host
// calls end_ticks, after which fast calls run on the thread that makes them, and finish and the
// teardown need no tick.

#include "host_agents.h"

#include "keyglow/keyglow.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/settings/settings.h"
#include "tavcross/tavc_ring.h"
#include "tavw/tavw_runtime.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace keyglow_host {

class session_t {
public:
    using led_frame_t = keyglow_core::led_frame_t;

    struct options_t {
        tavw::runtime_t::mode_t mode = tavw::runtime_t::mode_t::manual;
        // The agent's trace lines (null: discarded); on the log thread in real and driven mode.
        std::function<void(std::string_view)> on_log;
        // Real mode: the timer thread asks for real-time scheduling.
        bool realtime_priority = false;
        // Each matrix on the host's thread (null: none is handed over).
        std::function<void(const led_frame_t&)> on_frame;
        // Each matrix on the fast thread as it arrives (null: none).
        host_controller_t::frame_fn on_fast_frame = nullptr;
        void* fast_context = nullptr;
        // Driven mode: the time of the ticks the session hosts (null: the time stays where the
        // last tick left it).
        std::function<uint64_t()> setup_clock;
        // Driven mode, for a plug-in, whose host's threads are not its own: the runtime is made
        // and destroyed on a thread of the session's, and each setup call enters the runtime
        // only for its duration.
        bool own_runtime_thread = false;
    };

    // Setup only, all.
    explicit session_t(options_t options);
    session_t(tavw::runtime_t::mode_t mode, std::function<void(const led_frame_t&)> on_frame,
              std::function<void(std::string_view)> on_log);
    // In driven mode, once the host's callback ticks no more; ends the ticks if end_ticks has
    // not.
    ~session_t();

    // The parts, for their own calls and contracts. Any thread.
    tavw::runtime_t& runtime() { return *runtime_; }
    bool has_agent() const { return agent_ != nullptr; }
    keyglow_plg::keyglow_t& agent() { return *agent_; }
    host_source_t& source() { return *source_; }
    const host_controller_t& controller() const { return *controller_; }

    // An agent of keys keys and a source with no wire open (new ones replace the old, and the
    // sinks that fed the old source go with it), and their removal: for a script, which opens
    // and starts wires itself. Setup only, both.
    void make_agent(unsigned keys);
    void destroy_agent();

    // Makes the agent, opens wires 1..wires, starts one event on each (with a queue for signal
    // 1, which carries every message a session's host sends), then applies the settings. A
    // setting change refreshes the newest wire, so keys lit by the settings alone show from the
    // start. Setup only; in driven mode before the host's callback ticks.
    void begin(const keyglow_core::lighting_settings_t& settings, unsigned wires);
    // The same with the host's own setup of the agent instead of settings.
    void begin(unsigned keys, unsigned wires,
               const std::function<void(keyglow_plg::keyglow_t&)>& apply);

    // Makes a sink of the session's that ticks just before the source in every tick from the
    // next one on (a live feeder, a host's per-tick work ahead of the source); it goes first at
    // teardown. Setup only, after begin; in driven mode before the host's callback ticks.
    template <class sink_t, class... args_t> sink_t& feed_from(const char* name, args_t&&... args) {
        auto sink = std::make_unique<sink_t>(std::forward<args_t>(args)...);
        sink_t& made = *sink;
        tie_upstream(std::move(sink), name);
        return made;
    }

    // Runs f inside the runtime with its fast calls served (a driven plug-in's setup calls): in
    // driven mode, before the host's callback ticks or between its runs, a thread of the
    // session's hosts the ticks meanwhile. Setup only.
    void setup(const std::function<void()>& f);

    // A note-off for every note left on (in real mode paced like the piece and handed to
    // on_frame as they come, then given time to reach the controller), then the events of begin
    // end. Setup only; in driven mode while the host's callback ticks, or after end_ticks.
    void finish();

    // Driven mode, once the host's callback ticks no more: from then on fast calls run on the
    // thread that makes them. Setup only.
    void end_ticks();

    // Real and driven mode: hands queued frames to on_frame on the calling thread; returns how
    // many. Setup only.
    size_t take_frames();
    // Matrices dropped on the way to the calling thread. Any thread.
    uint64_t frames_dropped() const { return dropped_.load(); }

private:
    struct queued_frame_t;
    class inside_t;
    queued_frame_t* slot(uint32_t index);
    void tie_upstream(std::unique_ptr<tavw::clocksink_t> sink, const char* name);
    void setup_inside(const std::function<void()>& f);
    void drop_upstreams();
    static void frame_arrived(void* self, uint64_t time, const char* path, const uint8_t* bytes,
                              unsigned length);
    static size_t frame_room(void* self);

    // A message of the piece brings at most one matrix, one tick or so later: a quarter of the
    // ring per tick leaves room for those still on their way.
    static constexpr size_t queue_capacity = 4096;
    static constexpr size_t high_water = queue_capacity / 4;
    // Ticks finish waits past the one that reads the last note-offs.
    static constexpr uint64_t finish_ticks = 8;

    std::function<void(const led_frame_t&)> on_frame_;
    host_controller_t::frame_fn on_fast_frame_;
    void* fast_context_;
    std::function<uint64_t()> setup_clock_;
    bool own_runtime_thread_;
    std::unique_ptr<tavw::runtime_t> runtime_;
    bool manual_;
    bool driven_;
    bool ticks_ended_ = false;
    bool hosting_ticks_ = false;
    led_frame_t manual_frame_;
    unsigned wires_ = 0;
    std::vector<uint8_t> slots_; // queue_capacity slots of slot_bytes_
    size_t slot_bytes_ = 0;
    tavc::ring_t<uint32_t> free_slots_{queue_capacity};
    tavc::ring_t<uint32_t> queue_{queue_capacity};
    std::atomic<size_t> queued_{0};
    std::atomic<uint64_t> dropped_{0};
    std::unique_ptr<host_controller_t> controller_;
    std::unique_ptr<keyglow_plg::keyglow_t> agent_;
    std::unique_ptr<host_source_t> source_;
    std::vector<std::unique_ptr<tavw::clocksink_t>> upstreams_;
};

} // namespace keyglow_host

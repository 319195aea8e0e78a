#pragma once
// One run of the lighting agent inside the runtime, between the host's source and controller.
//   session_t         runtime, controller, agent and source, made and torn down in order
// A session's life: make the agent, begin (wires open, one event each, the settings applied),
// feed it, finish (every held note let go, the events ended), destroy. Real mode hands the
// controller's matrices to the calling thread through a lock-free ring, so the fast thread never
// prints; manual mode hands them over as they arrive. In real mode the source's piece sends only
// while the ring is below a high-water mark, so a reader that falls behind holds the piece back
// instead of losing matrices; what still finds the ring full (live input, which cannot wait) is
// counted as dropped.

#include "host_agents.h"

#include "keyglow/keyglow.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/settings/settings.h"
#include "tavcross/tavc_ring.h"
#include "tavw/tavw_runtime.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace keyglow_host {

class session_t {
public:
    using led_frame_t = keyglow_core::led_frame_t;

    // Manual mode delivers frames to on_frame as they arrive; real mode queues them for
    // take_frames. on_log receives the agent's trace lines (null: discarded). Setup only, both.
    session_t(tavw::runtime_t::mode_t mode, std::function<void(const led_frame_t&)> on_frame,
              std::function<void(std::string_view)> on_log);
    ~session_t();

    // The parts, for their own calls and contracts. Any thread.
    tavw::runtime_t& runtime() { return *runtime_; }
    bool has_agent() const { return agent_ != nullptr; }
    keyglow_plg::keyglow_t& agent() { return *agent_; }
    host_source_t& source() { return *source_; }

    // Setup only, both.
    void make_agent(unsigned keys);
    void destroy_agent();

    // Makes the agent, opens wires 1..wires, starts one event on each, then applies the
    // settings. A setting change refreshes the newest wire, so keys lit by the settings alone
    // show from the start. Setup only.
    void begin(const keyglow_core::lighting_settings_t& settings, unsigned wires);
    // A note-off for every note left on (in real mode paced like the piece and handed to
    // on_frame as they come, then given time to reach the controller), then the events of begin
    // end. Setup only.
    void finish();

    // Real mode: hands queued frames to on_frame on the calling thread; returns how many. Setup
    // only.
    size_t take_frames();
    // Matrices dropped on the way to the calling thread. Any thread.
    uint64_t frames_dropped() const { return dropped_.load(); }

private:
    struct queued_frame_t;
    queued_frame_t* slot(uint32_t index);
    static void frame_arrived(void* self, uint64_t time, const char* path, const uint8_t* bytes,
                              unsigned length);
    static size_t frame_room(void* self);

    // A message of the piece brings at most one matrix, one tick or so later: a quarter of the
    // ring per tick leaves room for those still on their way.
    static constexpr size_t queue_capacity = 4096;
    static constexpr size_t high_water = queue_capacity / 4;

    std::function<void(const led_frame_t&)> on_frame_;
    std::unique_ptr<tavw::runtime_t> runtime_;
    bool manual_;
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
};

} // namespace keyglow_host

#pragma once
// The measured chain: the host's source → the lighting agent → the host's controller, on one
// runtime. Every benchmark drives notes through it the way a host does.

#include "keyglow/keyglow.h"
#include "keyglow_host/host_agents.h"
#include "tavw/tavw_runtime.h"

#include <memory>
#include <vector>

namespace bench {

// Counts the matrices that reach the controller; runs on the fast thread.
struct frame_counter_t {
    uint64_t frames = 0;
    static void on_frame(void* self, uint64_t, const char*, const uint8_t*, unsigned) {
        ++static_cast<frame_counter_t*>(self)->frames;
    }
};

inline tavw::runtime_t::options_t options(tavw::runtime_t::mode_t mode,
                                          tavw::runtime_t::log_target_t target) {
    tavw::runtime_t::options_t o;
    o.mode = mode;
    o.log_target = target;
    o.realtime_priority = mode == tavw::runtime_t::mode_t::real;
    if (target == tavw::runtime_t::log_target_t::callback)
        o.log_callback = [](std::string_view) {};
    return o;
}

struct chain_t {
    chain_t(tavw::runtime_t::mode_t mode, tavw::runtime_t::log_target_t target, unsigned keys,
            unsigned wires = 1)
        : chain_t(options(mode, target), keys, nullptr, nullptr, wires) {}
    // The matrices go to on_frame (on the fast thread), or are counted when it is null.
    chain_t(tavw::runtime_t::options_t o, unsigned keys,
            keyglow_host::host_controller_t::frame_fn on_frame, void* context, unsigned wires = 1)
        : rt(std::move(o)),
          controller(rt.domain(), on_frame ? on_frame : &frame_counter_t::on_frame,
                     on_frame ? context : &counter),
          agent(rt.domain(), controller.cookie(), keys), source(rt.domain(), agent.cookie()),
          wires_(wires) {
        // Every key on its own note, as a piano-like layout does, and one color per channel.
        for (unsigned k = 1; k <= keys; ++k)
            agent.set_note_for_key(k, (k - 1) % 128 + 1, k == keys);
        agent.set_channel_color(1, 1);
        agent.set_channel_color(2, 3);
        // Events are renewed as a host's are, so a long benchmark holds only recent blobs.
        source.renew_after(4096);
        for (unsigned w = 0; w < wires; ++w)
            source.open(std::to_string(w + 1));
        tavw::run_on_fast_thread([&] {
            for (unsigned w = 0; w < wires; ++w)
                source.start(w, tavw::tsd_time());
        });
    }
    // Ties a clock sink of the benchmark to tick just before the source, as a host's feeder does.
    void feed_from(tavw::clocksink_t& feeder, const char* name) {
        rt.domain()->sink(&feeder, name);
        feeder.tick_enable(false);
        source.add_upstream(&feeder);
    }

    ~chain_t() {
        tavw::run_on_fast_thread([&] {
            for (unsigned w = 0; w < wires_; ++w)
                if (source.event_open(w))
                    source.end(w, tavw::tsd_time());
        });
    }

    frame_counter_t counter;
    tavw::runtime_t rt;
    keyglow_host::host_controller_t controller;
    keyglow_plg::keyglow_t agent;
    keyglow_host::host_source_t source;

private:
    unsigned wires_;
};

} // namespace bench

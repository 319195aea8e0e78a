#pragma once
// The measured chain: a host's session (source → the lighting agent → controller on one
// runtime), set up as every benchmark needs it. Every benchmark drives notes through it the way
// a host does.

#include "keyglow/keyglow.h"
#include "keyglow_host/session.h"
#include "tavw/tavw_runtime.h"

#include <string_view>

namespace bench {

// Counts the matrices that reach the controller; runs on the fast thread.
struct frame_counter_t {
    uint64_t frames = 0;
    static void on_frame(void* self, uint64_t, const char*, const uint8_t*, unsigned) {
        ++static_cast<frame_counter_t*>(self)->frames;
    }
};

inline keyglow_host::session_t::options_t options(tavw::runtime_t::mode_t mode,
                                                  tavw::runtime_t::log_target_t target) {
    keyglow_host::session_t::options_t o;
    o.mode = mode;
    o.realtime_priority = mode == tavw::runtime_t::mode_t::real;
    if (target == tavw::runtime_t::log_target_t::callback)
        o.on_log = [](std::string_view) {};
    return o;
}

struct chain_t {
    chain_t(tavw::runtime_t::mode_t mode, tavw::runtime_t::log_target_t target, unsigned keys,
            unsigned wires = 1)
        : chain_t(options(mode, target), keys, nullptr, nullptr, wires) {}
    // The matrices go to on_frame (on the fast thread), or are counted when it is null.
    chain_t(keyglow_host::session_t::options_t o, unsigned keys,
            keyglow_host::host_controller_t::frame_fn on_frame, void* context, unsigned wires = 1)
        : session(with_frames(std::move(o), on_frame, context)), agent(begun(session, keys, wires)),
          source(session.source()), rt(session.runtime()) {}
    ~chain_t() { session.finish(); }

    frame_counter_t counter;
    keyglow_host::session_t session;
    keyglow_plg::keyglow_t& agent;
    keyglow_host::host_source_t& source;
    tavw::runtime_t& rt;

private:
    keyglow_host::session_t::options_t with_frames(keyglow_host::session_t::options_t o,
                                                   keyglow_host::host_controller_t::frame_fn f,
                                                   void* context) {
        o.on_fast_frame = f ? f : &frame_counter_t::on_frame;
        o.fast_context = f ? context : &counter;
        return o;
    }
    // Every key on its own note, as a piano-like layout does, and one color per channel.
    static keyglow_plg::keyglow_t& begun(keyglow_host::session_t& s, unsigned keys,
                                         unsigned wires) {
        s.begin(keys, wires, [keys](keyglow_plg::keyglow_t& agent) {
            for (unsigned k = 1; k <= keys; ++k)
                agent.set_note_for_key(k, (k - 1) % 128 + 1, k == keys);
            agent.set_channel_color(1, 1);
            agent.set_channel_color(2, 3);
        });
        return s.agent();
    }
};

} // namespace bench

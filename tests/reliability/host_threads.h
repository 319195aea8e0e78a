#pragma once
// Helpers for driving the agent on a running fast thread from several host threads.

#include "fast_bookkeeping.h"
#include "tavcross/tavc_realtime.h"
#include "tavw/tavw_runtime.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

namespace kgreal {

using flowtest::on_fast;

// Trace lines as they leave the log queue, counted by the kinds the tests check.
struct line_counts_t {
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> wires_made{0};
    std::atomic<uint64_t> wires_gone{0};
    std::atomic<uint64_t> matrices_sent{0};
    std::atomic<uint64_t> set_key{0};

    void count(std::string_view line) {
        lines.fetch_add(1, std::memory_order_relaxed);
        if (line == "enter keyglow_wire_t constructor")
            wires_made.fetch_add(1, std::memory_order_relaxed);
        else if (line == "enter keyglow_wire_t destructor")
            wires_gone.fetch_add(1, std::memory_order_relaxed);
        else if (line == "enter keyglow_wire_t send_led_matrix")
            matrices_sent.fetch_add(1, std::memory_order_relaxed);
        else if (line == "enter keyglow_t::impl_t set_key")
            set_key.fetch_add(1, std::memory_order_relaxed);
    }

    tavw::runtime_t::options_t options(tavw::runtime_t::mode_t mode, size_t capacity) {
        tavw::runtime_t::options_t o;
        o.mode = mode;
        o.log_target = tavw::runtime_t::log_target_t::callback;
        o.log_capacity = capacity;
        o.log_callback = [this](std::string_view line) { count(line); };
        return o;
    }
};

inline uint64_t from_env(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

} // namespace kgreal

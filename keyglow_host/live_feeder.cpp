#include "live_feeder.h"

#include <algorithm>
#include <optional>

namespace keyglow_host {

using keyglow_core::channel_message_t;

live_feeder_t::live_feeder_t(host_source_t& source, unsigned wire, size_t ring_records,
                             unsigned per_tick, unsigned long long budget_us)
    : source_(source), wire_(wire), per_tick_(per_tick), budget_us_(budget_us),
      ring_(ring_records) {}

live_feeder_t::~live_feeder_t() {
    tick_disable();
}

void live_feeder_t::push(const std::uint8_t* bytes, size_t length, uint64_t time) TAVC_REALTIME {
    for (size_t at = 0; at < length; at += record_bytes) {
        record_t r;
        r.time = time;
        r.length = std::uint8_t(std::min<size_t>(record_bytes, length - at));
        std::copy(bytes + at, bytes + at + r.length, r.bytes);
        // Stop at the first record that does not fit: a tail without its head could be read
        // as notes under the running status before it.
        if (!ring_.try_push(r)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

unsigned live_feeder_t::share() TAVC_REALTIME {
    const unsigned long long budget_us = budget_us_.load(std::memory_order_relaxed);
    if (!budget_us)
        return per_tick_;
    // The last cycle's time, all of it, over the records it took: the cycle's other work counts
    // against the records, which errs towards taking fewer.
    const unsigned long long cycle_us = domain() ? domain()->last_cycle_us() : 0;
    if (last_taken_ >= budget_floor && cycle_us)
        record_ns_ = cycle_us * 1000 / last_taken_;
    if (!record_ns_)
        return per_tick_;
    const uint64_t fits = std::max<uint64_t>(budget_us * 1000 / record_ns_, budget_floor);
    return per_tick_ ? unsigned(std::min<uint64_t>(fits, per_tick_))
                     : unsigned(std::min<uint64_t>(fits, UINT32_MAX));
}

void live_feeder_t::clocksink_ticked(unsigned long long from, unsigned long long to) TAVC_REALTIME {
    const unsigned limit = share();
    last_taken_ = 0;
    record_t r;
    for (unsigned taken = 0; limit == 0 || taken < limit; ++taken) {
        if (!ring_.try_pop(r))
            return;
        ++last_taken_;
        // Times go forward: never before the tick, nor before the message sent last.
        const uint64_t at = std::clamp<uint64_t>(r.time, std::max<uint64_t>(from, last_), to);
        last_ = at;
        for (unsigned i = 0; i < r.length; ++i) {
            if (std::optional<channel_message_t> m = normaliser_.feed(r.bytes[i])) {
                auto send = [&](const channel_message_t& c) {
                    source_.send(wire_, at, c.bytes, c.length);
                    ++sent_;
                };
                if (sustain_.load(std::memory_order_relaxed))
                    sustain_filter_.feed(*m, send);
                else
                    send(*m);
            }
        }
    }
    ++held_back_;
}

} // namespace keyglow_host

#include "live_feeder.h"

#include <algorithm>
#include <optional>

namespace keyglow_host {

using keyglow_core::channel_message_t;

live_feeder_t::live_feeder_t(tavw::clockdomain_ctl_t* domain, host_source_t& source, unsigned wire,
                             size_t ring_records, uint64_t renew_after)
    : source_(source), wire_(wire), renew_after_(renew_after), ring_(ring_records) {
    domain->sink(this, "live midi");
    tick_enable(false);
    source_.add_upstream(this);
}

live_feeder_t::~live_feeder_t() {
    tick_disable();
}

void live_feeder_t::push(const std::uint8_t* bytes, size_t length) {
    for (size_t at = 0; at < length; at += record_bytes) {
        record_t r;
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

void live_feeder_t::clocksink_ticked(unsigned long long, unsigned long long to) {
    record_t r;
    while (ring_.try_pop(r)) {
        for (unsigned i = 0; i < r.length; ++i) {
            if (std::optional<channel_message_t> m = normaliser_.feed(r.bytes[i])) {
                source_.send(wire_, to, m->bytes, m->length);
                ++sent_;
                ++in_event_;
            }
        }
    }
    if (in_event_ >= renew_after_ && source_.notes_on() == 0) {
        source_.end(wire_, to);
        source_.start(wire_, to);
        in_event_ = 0;
        ++renewed_;
    }
}

} // namespace keyglow_host

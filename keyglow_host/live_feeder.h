#pragma once
// Live MIDI input carried from a port's thread to the agent's input wire.
//   live_feeder_t   a ring of raw message records, drained by a clock sink ticked before the
//                   source, normalised into channel messages and sent on one wire
// The port's thread only pushes fixed-size records; the fast thread pops them. Neither locks,
// blocks or calls the system allocator.

#include "host_agents.h"

#include "keyglow_core/midi/midistream.h"
#include "keyglow_core/midi/sustain.h"
#include "tavcross/tavc_ring.h"
#include "tavw/tavw_clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace keyglow_host {

class live_feeder_t : public tavw::clocksink_t {
public:
    // A raw message travels in records of this many bytes; longer ones take several.
    static constexpr unsigned record_bytes = 15;

    // Feeds wire of source; the session ticks it just before the source (session_t::feed_from),
    // and the source renews the wire's event as it does every host path's. A tick takes at most
    // per_tick records (0: no limit) and leaves the rest in the ring, so input faster than the
    // fast thread can take waits upstream, and what overflows the ring is counted in dropped().
    // With budget_us, a tick also takes no more than the records that fit in that time at the
    // cost a record had in the domain's last timed cycle (and at least budget_floor), so that a
    // burst after a held-up producer is spread over ticks that keep the period, whatever a
    // record costs. The default takes what a millisecond's half allows, the real runtime's
    // period; a host whose cycle differs sets its own budget. Setup only, both.
    live_feeder_t(host_source_t& source, unsigned wire, size_t ring_records = 8192,
                  unsigned per_tick = 0, unsigned long long budget_us = 500);
    ~live_feeder_t() override;

    // The time a tick's records may take from the next tick on (0: no budget, the share alone):
    // a host sets it from its cycle, which may change while it runs. Any thread.
    void set_budget_us(unsigned long long us) { budget_us_.store(us, std::memory_order_relaxed); }

    // Queues a message as the port delivered it, for the time given (in the runtime's
    // microseconds; kept within the tick that takes it) or, without one, for the time of that
    // tick. Never blocks or allocates; when the ring is full the rest of the message is dropped,
    // and counted. One producer thread at a time.
    void push(const std::uint8_t* bytes, size_t length, uint64_t time = at_tick) TAVC_REALTIME;
    static constexpr uint64_t at_tick = UINT64_MAX;
    // The fewest records a tick with a budget takes while any wait: the cycle's own work may
    // exceed the budget, and input must still move.
    static constexpr unsigned budget_floor = 16;
    // With the sustain pedal counted, note-offs wait while it is down (the key stays lit); from
    // the next tick on. Any thread.
    void set_sustain(bool on) { sustain_.store(on, std::memory_order_relaxed); }

    // Messages dropped at a full ring. Any thread.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Channel messages sent to the agent. Fast thread.
    uint64_t sent() const { return sent_; }
    // Ticks that took their limit, leaving any rest in the ring for the next. Fast thread.
    uint64_t held_back() const { return held_back_; }

    // Takes the ring's records to the agent. Fast thread.
    void clocksink_ticked(unsigned long long from, unsigned long long to) TAVC_REALTIME override;

private:
    // The records this tick may take; 0 for no limit.
    unsigned share() TAVC_REALTIME;

    struct record_t {
        uint64_t time;
        std::uint8_t length;
        std::uint8_t bytes[record_bytes];
    };
    host_source_t& source_;
    unsigned wire_;
    unsigned per_tick_;
    std::atomic<unsigned long long> budget_us_;
    // What a record cost in the last timed cycle that took enough of them to tell, in
    // nanoseconds; 0 until then.
    uint64_t record_ns_ = 0;
    unsigned last_taken_ = 0;
    tavc::ring_t<record_t> ring_;
    std::atomic<uint64_t> dropped_{0};
    keyglow_core::midi_stream_normaliser_t normaliser_;
    keyglow_core::sustain_filter_t sustain_filter_;
    std::atomic<bool> sustain_{false};
    uint64_t last_ = 0; // the time of the last message sent
    uint64_t sent_ = 0;
    uint64_t held_back_ = 0;
};

} // namespace keyglow_host

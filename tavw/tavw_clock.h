#pragma once
// Clocks.
//   bct_clocksink_s     the record by which a clock sink is passed around
//   clocksink_t         receives ticks from its domain (fast thread)
//   clockdomain_ctl_t   the domain that ticks its sinks, each upstream sink before its downstreams
// A sink is ticked while it is registered, enabled and not suppressed; a suppressed or disabled
// sink is not in the domain's active list and costs nothing per tick. Calls from other threads
// than the fast one are carried to it, so the lists belong to the fast thread alone.

#include "../tavcross/tavc_ilist.h"

#include <atomic>
#include <cstdint>

namespace tavw {
class clocksink_t;
class clockdomain_ctl_t;
} // namespace tavw

struct bct_clocksink_s {
    tavw::clocksink_t* sink;
};

namespace tavw {

class clocksink_t : public bct_clocksink_s,
                    public tavc::element_t<20>,  // link in the domain's registry
                    public tavc::element_t<21> { // link in the domain's active list
public:
    clocksink_t();
    clocksink_t(const clocksink_t&) = delete;
    clocksink_t& operator=(const clocksink_t&) = delete;
    // Leaves the domain and every upstream list that names this sink. A sink that may be ticked
    // while it is destroyed on another thread calls tick_disable first in its own destructor, so
    // that no tick reaches a part already torn down.
    virtual ~clocksink_t();

    // A tick of the domain over the time span (from, to] in microseconds; fast thread.
    virtual void clocksink_ticked(unsigned long long from, unsigned long long to) = 0;
    // The domain is going away; no tick follows. Fast thread.
    virtual void clocksink_closed() {}

    // Enables ticking; with suppressed true the sink starts suppressed until tick_suppress(false).
    void tick_enable(bool suppressed);
    // Disables ticking until the next tick_enable.
    void tick_disable();
    void tick_suppress(bool suppressed);
    // Ties another sink's ticks to come before this one's within a tick.
    void add_upstream(bct_clocksink_s* upstream);
    void remove_upstream(bct_clocksink_s* upstream);

    // Counters, for tests and benchmarks (read on the fast thread or after it stopped).
    uint64_t ticks_received() const { return ticks_.load(std::memory_order_relaxed); }
    bool tick_active() const { return enabled_ && !suppressed_ && domain_; }
    clockdomain_ctl_t* domain() const { return domain_; }
    const char* name() const { return name_; }

    static constexpr unsigned max_upstreams = 16;

private:
    friend class clockdomain_ctl_t;
    void update_active();

    clockdomain_ctl_t* domain_ = nullptr;
    bool enabled_ = false;
    bool suppressed_ = false;
    std::atomic<uint64_t> ticks_{0}; // written on the fast thread, read anywhere
    uint64_t mark_ = 0;
    char name_[48] = {};
    unsigned upstream_count_ = 0;
    bct_clocksink_s* upstreams_[max_upstreams] = {};
};

class clockdomain_ctl_t {
public:
    clockdomain_ctl_t() = default;
    clockdomain_ctl_t(const clockdomain_ctl_t&) = delete;
    clockdomain_ctl_t& operator=(const clockdomain_ctl_t&) = delete;
    ~clockdomain_ctl_t() { close(); }
    // Closes every sink still registered (clocksink_closed) and forgets them; fast thread.
    void close();

    // Registers a sink under a name; any thread.
    void sink(bct_clocksink_s* clock, const char* name);
    // Ticks every active sink over (from, to], upstreams first; fast thread only.
    void tick(unsigned long long from, unsigned long long to);

    uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
    // Ticks delivered to sinks, all sinks together: what the domain's sinks cost.
    uint64_t sink_ticks() const { return sink_ticks_.load(std::memory_order_relaxed); }
    unsigned sink_count() const;
    // How long the last timed cycle took, in microseconds, so that a sink can fit its work to the
    // period; a real or driven runtime times each of its cycles, a manual one none (0). Fast
    // thread, both.
    unsigned long long last_cycle_us() const { return last_cycle_us_; }
    void set_last_cycle_us(unsigned long long us) { last_cycle_us_ = us; }

private:
    friend class clocksink_t;
    void visit(clocksink_t* s, unsigned long long from, unsigned long long to, unsigned depth);
    void forget(clocksink_t* s);

    tavc::ilist_t<clocksink_t, 20> registry_;
    tavc::ilist_t<clocksink_t, 21> active_;
    tavc::element_t<21>* cursor_ = nullptr; // next sink of the pass in progress
    std::atomic<uint64_t> ticks_{0};
    std::atomic<uint64_t> sink_ticks_{0};
    uint64_t generation_ = 0;
    unsigned long long last_cycle_us_ = 0;
};

} // namespace tavw

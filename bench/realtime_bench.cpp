// Real-mode figures: fast-call round trips, note-to-matrix latency, and sustained throughput.
// Prints medians and tails; run it on an idle machine and again with the other cores loaded.
//   realtime_bench [notes] [seconds] [from] [repeats]
//       notes for the latency run (default 100000), seconds for each step of the throughput ramp
//       (default 2), the ramp's first load in notes/s (default 50000); with repeats, that many
//       steps at the first load instead of the ramp and the overload, then as many steps of a
//       control: the same time a tick spent on plain computation, to tell the machine's own
//       late ticks from the chain's
#include "bench_chain.h"

#include "keyglow_host/live_feeder.h"
#include "tavcross/tavc_ring.h"
#include "tavcross/tavc_thread_posix.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace {

using mode_t = tavw::runtime_t::mode_t;
using log_target_t = tavw::runtime_t::log_target_t;

struct percentiles_t {
    double p50, p99, p999, max;
};

percentiles_t percentiles(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    // Samples are in nanoseconds; the figures in microseconds.
    auto at = [&](double q) { return double(v[size_t(q * double(v.size() - 1))]) / 1000.0; };
    return {at(0.5), at(0.99), at(0.999), double(v.back()) / 1000.0};
}

// A note a host thread hands to the fast thread, with the time it did.
struct handed_note_t {
    uint64_t handed_us;
    uint8_t bytes[3];
};

// Arrival times of the matrices, written on the fast thread into space reserved before.
struct arrivals_t {
    std::vector<uint64_t> at;
    uint64_t count = 0;
    static void on_frame(void* self, uint64_t, const char*, const uint8_t*, unsigned) {
        auto* a = static_cast<arrivals_t*>(self);
        if (a->count < a->at.size())
            a->at[a->count] = tavc::monotonic_us() * 1000;
        ++a->count;
    }
};

void fastcall_round_trip() {
    bench::chain_t c(mode_t::real, log_target_t::discard, 88);
    std::vector<uint64_t> plain, setter;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        uint64_t t0 = tavc::monotonic_us();
        tavw::tsd_fastcall([](void*, void*) -> int { return 0; }, nullptr, nullptr);
        uint64_t t1 = tavc::monotonic_us();
        c.agent.set_key(1, unsigned(i & 1));
        uint64_t t2 = tavc::monotonic_us();
        plain.push_back((t1 - t0) * 1000);
        setter.push_back((t2 - t1) * 1000);
    }
    auto p = percentiles(plain), s = percentiles(setter);
    std::printf("fastcall round trip (empty call), %d calls: median %.1f us, p99 %.1f us, max %.1f "
                "us\n",
                n, p.p50, p.p99, p.max);
    std::printf("setter round trip (set_key), %d calls: median %.1f us, p99 %.1f us, max %.1f us\n",
                n, s.p50, s.p99, s.max);
}

void latency(size_t notes) {
    arrivals_t arrivals;
    arrivals.at.resize(notes);
    bench::chain_t c(bench::options(mode_t::real, log_target_t::callback), 88,
                     &arrivals_t::on_frame, &arrivals);
    struct feed_t : tavw::clocksink_t {
        feed_t(keyglow_host::host_source_t& s, size_t notes) : source(&s), handed(notes) {}
        keyglow_host::host_source_t* source;
        tavc::ring_t<handed_note_t> queue{1 << 16};
        std::vector<uint64_t> handed;
        uint64_t sent = 0;
        void clocksink_ticked(unsigned long long, unsigned long long to) override {
            handed_note_t n;
            while (queue.try_pop(n)) {
                source->send(0, to, n.bytes, 3);
                if (sent < handed.size())
                    handed[sent] = n.handed_us * 1000;
                ++sent;
            }
        }
    };
    feed_t& feed = c.session.feed_from<feed_t>("feed", c.source, notes);

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap_us(20, 180);
    for (size_t i = 0; i < notes; ++i) {
        // Each message flips key 40 (MIDI note 60), so each one changes exactly one byte.
        handed_note_t n{tavc::monotonic_us(), {uint8_t(i & 1 ? 0x80 : 0x90), 60, 100}};
        while (!feed.queue.try_push(n))
            tavc::sleep_us(50);
        tavc::sleep_us(uint64_t(gap_us(rng)));
    }
    tavc::sleep_us(5000);
    uint64_t received = 0, sent = 0;
    tavw::run_on_fast_thread([&] {
        received = arrivals.count;
        sent = feed.sent;
        feed.tick_disable();
    });
    std::vector<uint64_t> lat;
    for (size_t i = 0; i < std::min<uint64_t>(received, notes); ++i)
        lat.push_back(arrivals.at[i] - feed.handed[i]);
    auto p = percentiles(lat);
    std::printf("fast thread real-time scheduling: %s\n",
                c.rt.realtime_priority_granted() ? "granted" : "not granted");
    std::printf("latency, %zu notes handed over, %llu sent, %llu matrices: p50 %.3f ms, p99 %.3f "
                "ms, p99.9 %.3f ms, max %.3f ms; late ticks %llu\n",
                notes, (unsigned long long)sent, (unsigned long long)received, p.p50 / 1000,
                p.p99 / 1000, p.p999 / 1000, p.max / 1000,
                (unsigned long long)c.rt.stats().late_ticks);
}

// The gaps between the fast thread's ticks, as a clock sink sees them: wall time, written on the
// fast thread and read after the run.
uint64_t thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

struct tick_probe_t : tavw::clocksink_t {
    uint64_t last_us = 0;
    uint64_t worst_gap_us = 0;
    // The fast thread's own run time within the worst gap: near the gap, a tick that overran;
    // near nothing, a thread that was not run.
    uint64_t last_cpu_us = 0;
    uint64_t worst_gap_cpu_us = 0;
    // With a feeder, the notes it sent within the worst gap.
    const keyglow_host::live_feeder_t* feeder = nullptr;
    uint64_t last_sent = 0;
    uint64_t worst_gap_notes = 0;
    void clocksink_ticked(unsigned long long, unsigned long long) override {
        const uint64_t now = tavc::monotonic_us();
        const uint64_t cpu = thread_cpu_us();
        const uint64_t sent = feeder ? feeder->sent() : 0;
        if (last_us && now - last_us > worst_gap_us) {
            worst_gap_us = now - last_us;
            worst_gap_cpu_us = cpu - last_cpu_us;
            worst_gap_notes = sent - last_sent;
        }
        last_us = now;
        last_cpu_us = cpu;
        last_sent = sent;
    }
};

struct load_result_t {
    double offered = 0; // notes/s the host thread pushed
    double taken = 0;   // notes/s the fast thread took
    uint64_t pushed = 0, sent = 0, ring_dropped = 0, frames = 0, lines = 0, lines_dropped = 0;
    uint64_t late = 0, fallbacks = 0, worst_gap_us = 0, worst_gap_cpu_us = 0, held_back = 0;
    uint64_t worst_gap_notes = 0;
    uint64_t sent_in_time = 0;   // what the fast thread had taken when the host thread stopped
    double fast_us_per_note = 0; // the fast thread's run time over the measured step, a note
    unsigned in_flight_max = 0;
    // How late the latest-starting tick was: its gap to the one before, less the period.
    uint64_t worst_late_us() const { return worst_gap_us > 1000 ? worst_gap_us - 1000 : 0; }
    // A load is sustained when the fast thread kept up with it while it was offered: what waits
    // in the ring at the end is a few ticks' worth, not a backlog that grows.
    bool kept_up() const { return double(sent_in_time) >= 0.99 * double(pushed); }
    bool ok() const {
        return late == 0 && fallbacks == 0 && ring_dropped == 0 && lines_dropped == 0 &&
               frames == sent && sent == pushed && worst_late_us() <= 2000 && kept_up();
    }
    const char* first_failure() const {
        if (late || worst_late_us() > 2000)
            return "late ticks";
        if (fallbacks)
            return "allocator fallbacks";
        if (ring_dropped)
            return "input held back until the ring overflowed (counted as dropped)";
        if (lines_dropped)
            return "trace lines dropped";
        if (frames != sent || sent != pushed)
            return "notes or matrices missing";
        if (!kept_up())
            return "the fast thread fell behind the load (a backlog in the ring)";
        return "nothing";
    }
};

// A host thread offers rate notes/s through the live feeder's ring for seconds; each note flips
// one key at 88 keys, with 9 trace lines a note into the real log queue. per_tick bounds what
// the fast thread takes a tick (0: all there is), and budget_us the time a tick's notes may take.
load_result_t offered_load(double rate, double seconds, unsigned per_tick,
                           unsigned long long budget_us = 0) {
    std::atomic<uint64_t> lines{0};
    keyglow_host::session_t::options_t o = bench::options(mode_t::real, log_target_t::callback);
    o.on_log = [&lines](std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); };
    load_result_t r;
    r.offered = rate;
    {
        bench::chain_t c(o, 88, nullptr, nullptr);
        keyglow_host::live_feeder_t& feeder = c.session.feed_from<keyglow_host::live_feeder_t>(
            "live midi", c.source, 0u, size_t(1) << 16, per_tick, budget_us);
        tick_probe_t probe;
        probe.feeder = &feeder;
        c.rt.domain()->sink(&probe, "tick probe");
        probe.tick_enable(false);
        // Warm up at the same load: the pools' reserves and the agent's maps reach their steady
        // size, as in a host that has run for a while.
        uint64_t warm = 0;
        for (uint64_t w0 = tavc::monotonic_us(), now = w0; now - w0 < 500000;
             now = tavc::monotonic_us()) {
            for (const uint64_t due = uint64_t(double(now - w0) * rate / 1e6); warm < due; ++warm) {
                const uint8_t m[3] = {uint8_t(warm & 1 ? 0x80 : 0x90), 60, 100};
                feeder.push(m, 3);
            }
            tavc::sleep_us(100);
        }
        tavc::sleep_us(200000);
        c.rt.flush_log();
        uint64_t sent0 = 0, frames0 = 0, cpu0 = 0;
        tavw::run_on_fast_thread([&] {
            cpu0 = thread_cpu_us();
            sent0 = feeder.sent();
            frames0 = c.counter.frames;
            probe.worst_gap_us = 0;
        });
        const uint64_t lines0 = lines.load(), late0 = c.rt.stats().late_ticks;
        const uint64_t dropped0 = c.rt.stats().log_dropped, ring0 = feeder.dropped();
        const uint64_t fallbacks0 = tavc::nb_stats().fallbacks;

        // Pushes in steps of 100 us, catching up to the rate whenever the thread was late.
        const uint64_t t0 = tavc::monotonic_us();
        const uint64_t duration_us = uint64_t(seconds * 1e6);
        uint64_t pushed = 0;
        for (uint64_t now = t0; now - t0 < duration_us; now = tavc::monotonic_us()) {
            const uint64_t due = uint64_t(double(now - t0) * rate / 1e6);
            for (; pushed < due; ++pushed) {
                const uint8_t m[3] = {uint8_t((sent0 + pushed) & 1 ? 0x80 : 0x90), 60, 100};
                feeder.push(m, 3);
            }
            tavc::sleep_us(100);
        }
        const double elapsed = double(tavc::monotonic_us() - t0) / 1e6;
        uint64_t sent_in_time = 0;
        tavw::run_on_fast_thread([&] {
            sent_in_time = feeder.sent() - sent0;
            r.fast_us_per_note =
                double(thread_cpu_us() - cpu0) / double(std::max<uint64_t>(sent_in_time, 1));
        });
        tavc::sleep_us(200000); // what waits in the ring drains
        c.rt.flush_log();
        tavw::run_on_fast_thread([&] {
            r.sent = feeder.sent() - sent0;
            r.frames = c.counter.frames - frames0;
            r.worst_gap_us = probe.worst_gap_us;
            r.worst_gap_cpu_us = probe.worst_gap_cpu_us;
            r.worst_gap_notes = probe.worst_gap_notes;
            r.held_back = feeder.held_back();
            probe.tick_disable();
        });
        r.pushed = pushed;
        r.ring_dropped = feeder.dropped() - ring0;
        r.lines = lines.load() - lines0;
        r.lines_dropped = c.rt.stats().log_dropped - dropped0;
        r.late = c.rt.stats().late_ticks - late0;
        r.fallbacks = tavc::nb_stats().fallbacks - fallbacks0;
        r.taken = double(sent_in_time) / elapsed;
        r.sent_in_time = sent_in_time;
    }
    return r;
}

void print(const load_result_t& r, unsigned per_tick) {
    std::printf(
        "  offered %7.0f notes/s, per tick %s: taken %7.0f/s; pushed %llu sent %llu "
        "matrices %llu; ring dropped %llu; trace lines %llu (%.2f a note), dropped %llu; "
        "fast thread %.2f us a note; late ticks %llu, latest tick %.2f ms late (fast thread "
        "ran %.2f ms of that gap, %llu notes); ticks that left notes waiting %llu; fallbacks "
        "%llu -> %s\n",
        r.offered, per_tick ? std::to_string(per_tick).c_str() : "all", r.taken,
        (unsigned long long)r.pushed, (unsigned long long)r.sent, (unsigned long long)r.frames,
        (unsigned long long)r.ring_dropped, (unsigned long long)r.lines,
        double(r.lines) / double(r.sent ? r.sent : 1), (unsigned long long)r.lines_dropped,
        r.fast_us_per_note, (unsigned long long)r.late, double(r.worst_late_us()) / 1000.0,
        double(r.worst_gap_cpu_us) / 1000.0, (unsigned long long)r.worst_gap_notes,
        (unsigned long long)r.held_back, (unsigned long long)r.fallbacks,
        r.ok() ? "ok" : r.first_failure());
}

// What the feeder takes a tick during the ceiling's ramp: far above any load that passes, so it
// never sets the ceiling; and the time a tick's notes may take, so that a host thread that was
// held up and catches up in one burst is taken over a few ticks instead of stretching one past
// the period, and a tick that started late leaves room to win the delay back.
constexpr unsigned ceiling_share = 1500;
constexpr unsigned long long ceiling_budget_us = 600;

// The ceiling: the load raised in steps until one run fails, then the highest that passed.
void throughput_ceiling(double seconds, double from) {
    std::printf("throughput from a host thread through the live feeder's ring, 88 keys, trace "
                "into the log queue, %.0f s a step, at most %u notes and %llu us of notes a "
                "tick:\n",
                seconds, ceiling_share, ceiling_budget_us);
    // The machine's own noise: the same run with no notes at all.
    std::printf("  baseline, no notes offered:\n");
    print(offered_load(0, seconds, ceiling_share, ceiling_budget_us), ceiling_share);
    double best = 0;
    for (double rate = from;; rate += rate < 300000 ? 50000 : 25000) {
        const load_result_t r = offered_load(rate, seconds, ceiling_share, ceiling_budget_us);
        print(r, ceiling_share);
        if (!r.ok()) {
            std::printf("ceiling: %.0f notes/s sustained; first failure at %.0f: %s\n", best, rate,
                        r.first_failure());
            break;
        }
        best = rate;
        if (rate >= 2000000)
            break;
    }
}

// One load held for several steps: how often a step at that load fails, and how much its cost
// moves from one set of threads to the next.
// A fixed computation, the same number of rounds every tick: it slows down with the processor it
// runs on, as the chain's work does, but touches no memory and no other thread.
uint64_t spin(uint64_t rounds, uint64_t x) {
    for (uint64_t i = 0; i < rounds; ++i)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

struct fixed_work_t : tavw::clocksink_t {
    uint64_t rounds = 0;
    uint64_t state = 1;
    void clocksink_ticked(unsigned long long, unsigned long long) override {
        state = spin(rounds, state);
    }
};

// The machine's own late ticks: a real-mode runtime whose only work is about work_us of fixed
// computation a tick, with no notes, no trace lines and no host thread.
void fixed_work_control(double work_us, double seconds, unsigned steps) {
    const uint64_t t0 = tavc::monotonic_us();
    const uint64_t calibration = 20000000;
    volatile uint64_t kept = spin(calibration, 1);
    (void)kept;
    const double rounds_per_us = double(calibration) / double(tavc::monotonic_us() - t0 + 1);
    unsigned failed = 0;
    uint64_t late = 0, worst_gap_us = 0;
    tavw::runtime_t::options_t o;
    o.mode = mode_t::real;
    o.realtime_priority = true;
    for (unsigned i = 0; i < steps; ++i) {
        tavw::runtime_t rt(o);
        fixed_work_t work;
        work.rounds = uint64_t(work_us * rounds_per_us);
        tick_probe_t probe;
        rt.domain()->sink(&work, "fixed work");
        work.tick_enable(false);
        rt.domain()->sink(&probe, "tick probe");
        probe.tick_enable(false);
        tavc::sleep_us(500000);
        const uint64_t late0 = rt.stats().late_ticks;
        tavw::run_on_fast_thread([&] { probe.worst_gap_us = 0; });
        tavc::sleep_us(uint64_t(seconds * 1e6));
        uint64_t gap = 0;
        tavw::run_on_fast_thread([&] {
            gap = probe.worst_gap_us;
            work.tick_disable();
            probe.tick_disable();
        });
        const uint64_t step_late = rt.stats().late_ticks - late0;
        late += step_late;
        failed += step_late != 0 || gap > 3000;
        worst_gap_us = std::max(worst_gap_us, gap);
    }
    std::printf("control, %.0f us of fixed computation a tick and nothing else, %u steps: %u "
                "failed, %llu late ticks in all, longest gap between ticks %.2f ms\n",
                work_us, steps, failed, (unsigned long long)late, double(worst_gap_us) / 1000.0);
}

void repeated_load(double rate, double seconds, unsigned steps) {
    std::printf("%u steps of %.0f s at %.0f notes/s from a host thread, 88 keys, trace into the "
                "log queue, at most %u notes and %llu us of notes a tick:\n",
                steps, seconds, rate, ceiling_share, ceiling_budget_us);
    std::vector<double> per_note;
    unsigned failed = 0;
    uint64_t late = 0;
    for (unsigned i = 0; i < steps; ++i) {
        const load_result_t r = offered_load(rate, seconds, ceiling_share, ceiling_budget_us);
        print(r, ceiling_share);
        per_note.push_back(r.fast_us_per_note);
        failed += !r.ok();
        late += r.late;
    }
    std::sort(per_note.begin(), per_note.end());
    std::printf(
        "%u of %u steps failed, %llu late ticks in all; fast thread a note: median %.2f us, "
        "least %.2f, most %.2f\n",
        failed, steps, (unsigned long long)late, per_note[per_note.size() / 2], per_note.front(),
        per_note.back());
    // The same steps with the fast thread's median time a tick spent on plain computation.
    fixed_work_control(per_note[per_note.size() / 2] * rate / 1000.0, seconds, steps);
}

// Overload: twice what the fast thread can take, with the feeder taking at most per_tick.
void overload(double rate, unsigned per_tick, double seconds) {
    std::printf("overload, %u notes a tick at most:\n", per_tick);
    print(offered_load(rate, seconds, per_tick), per_tick);
}

} // namespace

int main(int argc, char** argv) {
    size_t notes = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 100000;
    fastcall_round_trip();
    latency(notes);
    const double step_s = argc > 2 ? std::strtod(argv[2], nullptr) : 2.0;
    const double from = argc > 3 ? std::max(1.0, std::strtod(argv[3], nullptr)) : 50000.0;
    if (const unsigned repeats = argc > 4 ? unsigned(std::strtoul(argv[4], nullptr, 10)) : 0) {
        repeated_load(from, step_s, repeats);
        return 0;
    }
    throughput_ceiling(step_s, from);
    overload(1000000, 150, step_s);
    return 0;
}

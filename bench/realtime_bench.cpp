// Real-mode figures: fast-call round trips, note-to-matrix latency, and sustained throughput.
// Prints medians and tails; run it on an idle machine and again with the other cores loaded.
//   realtime_bench [notes]   notes for the latency run (default 100000)
#include "bench_chain.h"

#include "tavcross/tavc_ring.h"
#include "tavcross/tavc_thread_posix.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
    } feed;
    feed.source = &c.source;
    feed.handed.resize(notes);
    c.feed_from(feed, "feed");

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

void throughput(unsigned per_tick, unsigned seconds) {
    std::atomic<uint64_t> lines{0};
    tavw::runtime_t::options_t o = bench::options(mode_t::real, log_target_t::callback);
    o.log_callback = [&lines](std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); };
    struct flood_t : tavw::clocksink_t {
        keyglow_host::host_source_t* source = nullptr;
        unsigned per_tick = 0;
        uint64_t sent = 0;
        bool running = true;
        void clocksink_ticked(unsigned long long, unsigned long long to) override {
            if (!running)
                return;
            for (unsigned i = 0; i < per_tick; ++i, ++sent) {
                const uint8_t m[3] = {uint8_t(sent & 1 ? 0x80 : 0x90), 60, 100};
                source->send(0, to, m, 3);
            }
        }
    };
    uint64_t sent = 0, frames = 0, dropped = 0, blobs_dropped = 0;
    uint64_t before_lines = 0;
    double elapsed = 0;
    {
        bench::chain_t c(o, 88, nullptr, nullptr);
        flood_t flood;
        flood.source = &c.source;
        flood.per_tick = per_tick;
        c.feed_from(flood, "flood");
        c.rt.flush_log();
        before_lines = lines.load();
        uint64_t t0 = tavc::monotonic_us();
        tavc::sleep_us(uint64_t(seconds) * 1000000);
        tavw::run_on_fast_thread([&] { flood.running = false; });
        elapsed = double(tavc::monotonic_us() - t0) / 1e6;
        tavc::sleep_us(5000);
        tavw::run_on_fast_thread([&] {
            sent = flood.sent;
            frames = c.counter.frames;
            flood.tick_disable();
        });
        c.rt.flush_log();
        dropped = c.rt.stats().log_dropped;
        blobs_dropped = tavw::queue_stats().dropped;
    }
    std::printf("throughput, %u notes a tick at 88 keys: %.0f notes/s for %.1f s; %llu notes, %llu "
                "matrices, %llu trace lines (%.1f a note), %llu lines dropped, %llu blobs "
                "dropped\n",
                per_tick, double(sent) / elapsed, elapsed, (unsigned long long)sent,
                (unsigned long long)frames, (unsigned long long)(lines.load() - before_lines),
                double(lines.load() - before_lines) / double(sent ? sent : 1),
                (unsigned long long)dropped, (unsigned long long)blobs_dropped);
}

} // namespace

int main(int argc, char** argv) {
    size_t notes = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 100000;
    fastcall_round_trip();
    latency(notes);
    throughput(150, 3);
    return 0;
}

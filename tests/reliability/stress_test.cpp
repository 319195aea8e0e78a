// A running fast thread under load, in real and driven mode: four host threads call random setters
// while eight upstream wires stream notes and wires open, close and reopen by path; then the facade
// is destroyed with events in progress while the notes keep coming. Every wire is destroyed exactly
// once, no trace line is lost in the log queue, and every matrix the agent sent reached the
// controller.
//
// KEYGLOW_STRESS_OPS (default 20000) and KEYGLOW_STRESS_SECONDS (default 20) bound the run,
// whichever comes first; docs/reliability.md has the long run.

#include "host_threads.h"

#include "keyglow/keyglow.h"
#include "keyglow_core/setter_call.h"

#include "flow_fixture.h"
#include "running_runtime.h"

#include "tavw/tavw_bundle.h"
#include "tavw/tavw_dataqueue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using keyglow_plg::keyglow_t;
using kgreal::on_fast;

constexpr unsigned keys = 88;
constexpr unsigned wire_count = 8;

std::string wire_path(unsigned i) {
    return std::to_string(i + 1);
}

// Arguments in ranges where they meet the notes on the wires, overloaded by setter.
struct argument_picker_t {
    std::mt19937& rng;

    unsigned pick(unsigned n) { return unsigned(rng() % n); }

    void operator()(keyglow_core::set_transpose_t& c) { c.semitones = int(pick(7)) - 3; }
    void operator()(keyglow_core::set_enable_t& c) { c.enable = pick(4) != 0; }
    void operator()(keyglow_core::set_direct_keys_prio_t& c) { c.prio = pick(5); }
    void operator()(keyglow_core::set_direct_notes_prio_t& c) { c.prio = pick(5); }
    void operator()(keyglow_core::set_midi_prio_t& c) { c.prio = pick(5); }
    void operator()(keyglow_core::set_enable_midi_for_color_t& c) {
        color_enable(c.color, c.enable);
    }
    void operator()(keyglow_core::set_enable_direct_keys_for_color_t& c) {
        color_enable(c.color, c.enable);
    }
    void operator()(keyglow_core::set_enable_direct_notes_for_color_t& c) {
        color_enable(c.color, c.enable);
    }
    void operator()(keyglow_core::set_channel_color_t& c) {
        c.channel = 1 + pick(16);
        c.color = pick(5);
    }
    void operator()(keyglow_core::set_key_t& c) {
        c.key = pick(keys + 2);
        c.color = pick(5);
    }
    void operator()(keyglow_core::set_note_t& c) {
        c.note = 55 + pick(16);
        c.color = pick(5);
    }
    void operator()(keyglow_core::set_note_for_key_t& c) {
        c.key = 1 + pick(keys);
        c.note = 55 + pick(16);
        c.refresh = pick(2) != 0;
    }
    void color_enable(unsigned& color, bool& enable) {
        color = pick(5);
        enable = pick(3) != 0;
    }
};

void random_setter(keyglow_t& agent, std::mt19937& rng, std::atomic<uint64_t>& set_keys) {
    argument_picker_t picker{rng};
    keyglow_core::setter_call_t call =
        keyglow_core::setter_call_at(picker.pick(keyglow_core::setter_count));
    std::visit(picker, call);
    if (std::holds_alternative<keyglow_core::set_key_t>(call))
        set_keys.fetch_add(1, std::memory_order_relaxed);
    keyglow_core::call_setter(call, agent);
}

class stress : public flowtest::real_and_driven_test {};
INSTANTIATE_TEST_SUITE_P(modes, stress, ::testing::ValuesIn(flowtest::running_modes),
                         flowtest::mode_case_name);

TEST_P(stress, setters_notes_and_wire_churn_then_destroy_with_events_in_progress) {
    const uint64_t max_ops = kgreal::from_env("KEYGLOW_STRESS_OPS", 20000);
    const auto max_time = std::chrono::seconds(kgreal::from_env("KEYGLOW_STRESS_SECONDS", 20));
    const uint64_t queue_drops_before = tavw::queue_stats().dropped;

    kgreal::line_counts_t lines;
    flowtest::running_runtime_t running(lines.options(mode(), 1u << 20));
    tavw::runtime_t& rt = running.rt;
    flowtest::recorder_t down(rt.domain());
    auto agent = std::make_unique<keyglow_t>(rt.domain(), down.cookie(), keys);
    auto up = std::make_unique<flowtest::upstream_t>(rt.domain(), agent->cookie());

    // The upstream and this set belong to the fast thread.
    std::set<std::string> open;
    unsigned seq = 0;
    uint64_t opened = 0; // each open, and each reopen, makes one agent wire
    auto open_wire = [&](const std::string& p) {
        up->open(p);
        up->start(p, ++seq, static_cast<long long>(tavw::tsd_time()));
        open.insert(p);
        ++opened;
    };
    on_fast([&] {
        for (unsigned i = 0; i < wire_count; ++i)
            open_wire(wire_path(i));
    });

    std::atomic<uint64_t> ops{0}, set_key_calls{0}, note_rounds{0};
    std::atomic<bool> stop_hosts{false}, stop_stream{false};
    const auto started = std::chrono::steady_clock::now();
    auto more = [&] {
        return !stop_hosts.load() && ops.load() < max_ops &&
               std::chrono::steady_clock::now() - started < max_time;
    };

    std::vector<std::thread> hosts;
    for (unsigned h = 0; h < 4; ++h)
        hosts.emplace_back([&, h] {
            tavw::runtime_t::context_t ctx(rt);
            std::mt19937 rng(h + 1);
            while (more()) {
                random_setter(*agent, rng, set_key_calls);
                ops.fetch_add(1);
            }
        });
    std::thread churn([&] {
        tavw::runtime_t::context_t ctx(rt);
        std::mt19937 rng(99);
        while (more()) {
            const std::string p = wire_path(rng() % wire_count);
            const auto what = static_cast<unsigned>(rng() % 3);
            on_fast([&] {
                if (what == 0 && open.count(p)) {
                    up->close(p);
                    open.erase(p);
                } else {
                    open_wire(p); // opens, or replaces the wire of that path
                }
            });
            ops.fetch_add(1);
            std::this_thread::sleep_for(200us);
        }
    });
    std::thread streamer([&] {
        tavw::runtime_t::context_t ctx(rt);
        std::mt19937 rng(7);
        while (!stop_stream.load()) {
            const unsigned char channel = rng() % 4, note = 54 + rng() % 16;
            const bool on = rng() % 2;
            on_fast([&] {
                const unsigned long long t = tavw::tsd_time();
                for (const std::string& p : open)
                    up->write(p, 1, t,
                              {static_cast<unsigned char>((on ? 0x90 : 0x80) | channel), note,
                               static_cast<unsigned char>(on ? 100 : 64)});
            });
            note_rounds.fetch_add(1);
            ops.fetch_add(1);
            std::this_thread::sleep_for(50us);
        }
    });

    while (more())
        std::this_thread::sleep_for(10ms);
    stop_hosts.store(true);
    for (auto& t : hosts)
        t.join();
    churn.join();
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // Destroyed with an event in progress on every open wire, while the notes keep coming.
    const uint64_t rounds_before = note_rounds.load();
    agent.reset();
    while (note_rounds.load() < rounds_before + 50)
        std::this_thread::sleep_for(1ms);
    stop_stream.store(true);
    streamer.join();
    up.reset();

    uint64_t blobs = 0, wrong_length = 0, wires_opened_down = 0, wires_closed_down = 0;
    on_fast([&] {
        for (const flowtest::record_t& r : down.log) {
            if (r.kind == flowtest::record_t::item) {
                ++blobs;
                wrong_length += r.bytes.size() != keys;
            }
            wires_opened_down += r.kind == flowtest::record_t::wire_opened;
            wires_closed_down += r.kind == flowtest::record_t::wire_closed;
        }
    });
    rt.flush_log();
    const tavw::runtime_t::stats_t stats = rt.stats();

    EXPECT_EQ(lines.wires_made.load(), opened);
    EXPECT_EQ(lines.wires_gone.load(), lines.wires_made.load()) << "every wire destroyed once";
    EXPECT_EQ(wires_opened_down, opened);
    EXPECT_EQ(wires_closed_down, opened);
    EXPECT_EQ(stats.log_dropped, 0u);
    EXPECT_EQ(lines.lines.load(), stats.log_lines);
    EXPECT_EQ(lines.set_key.load(), set_key_calls.load()) << "a set_key trace line went missing";
    EXPECT_EQ(blobs, lines.matrices_sent.load()) << "matrices sent and received differ";
    EXPECT_GT(blobs, 0u);
    EXPECT_EQ(wrong_length, 0u);
    EXPECT_EQ(tavw::queue_stats().dropped, queue_drops_before) << "a write found no queue";

    std::printf("stress, %s: %llu operations in %.1f s (%llu note rounds), %llu wires made and "
                "destroyed, %llu matrices sent and received, %llu trace lines, none dropped\n",
                GetParam().name, static_cast<unsigned long long>(ops.load()),
                std::chrono::duration<double>(elapsed).count(),
                static_cast<unsigned long long>(note_rounds.load()),
                static_cast<unsigned long long>(opened), static_cast<unsigned long long>(blobs),
                static_cast<unsigned long long>(stats.log_lines));
}

} // namespace

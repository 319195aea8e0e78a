// Teardown at any moment, on a running fast thread in real and driven mode: cycle after cycle the
// agent is built, its wires opened, events started and notes streamed, and the facade destroyed at
// a random point of that. Each cycle must leave no wire behind, and every matrix that reached the
// controller is whole.
//
// KEYGLOW_TEARDOWN_CYCLES sets the number of cycles (default 1000).

#include "host_threads.h"

#include "keyglow/keyglow.h"

#include "flow_fixture.h"
#include "running_runtime.h"

#include "tavw/tavw_bundle.h"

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

namespace {

using namespace std::chrono_literals;
using keyglow_plg::keyglow_t;
using kgreal::on_fast;

// How far a cycle gets before the facade goes.
enum stage_t { built, wires_open, events_started, streaming, stage_count };

class teardown : public flowtest::real_and_driven_test {};
INSTANTIATE_TEST_SUITE_P(modes, teardown, ::testing::ValuesIn(flowtest::running_modes),
                         flowtest::mode_case_name);

TEST_P(teardown, destroying_the_facade_at_a_random_moment_leaves_nothing_behind) {
    const uint64_t cycles = kgreal::from_env("KEYGLOW_TEARDOWN_CYCLES", 1000);
    kgreal::line_counts_t lines;
    flowtest::running_runtime_t running(lines.options(mode(), 1u << 18));
    tavw::runtime_t& rt = running.rt;
    std::mt19937 rng(2026);
    uint64_t reached[stage_count] = {};

    for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
        const auto stage = stage_t(rng() % stage_count);
        const unsigned keys = std::array{0u, 1u, 8u, 88u}[rng() % 4];
        const auto delay = std::chrono::microseconds(rng() % 2000);
        ++reached[stage];

        flowtest::recorder_t down(rt.domain());
        auto agent = std::make_unique<keyglow_t>(rt.domain(), down.cookie(), keys);
        auto up = std::make_unique<flowtest::upstream_t>(rt.domain(), agent->cookie());
        std::set<std::string> in_event; // fast thread
        if (stage >= wires_open)
            on_fast([&] {
                for (const char* p : {"1", "2", "3"})
                    up->open(p);
            });
        if (stage >= events_started) {
            on_fast([&] {
                for (const char* p : {"1", "2", "3"}) {
                    up->start(p, 1, static_cast<long long>(tavw::tsd_time()));
                    in_event.insert(p);
                }
            });
            agent->set_note_for_key(1, 61, false);
            agent->set_note_for_key(2, 62, true);
            agent->set_channel_color(1, 1);
        }

        std::atomic<bool> stop{false};
        std::thread streamer;
        if (stage == streaming)
            streamer = std::thread([&] {
                tavw::runtime_t::context_t ctx(rt);
                for (unsigned i = 0; !stop.load(); ++i) {
                    on_fast([&] {
                        const unsigned char note = 0x3c + i % 2;
                        for (const std::string& p : in_event)
                            up->write(
                                p, 1, tavw::tsd_time(),
                                {static_cast<unsigned char>(i % 4 < 2 ? 0x90 : 0x80), note, 100});
                    });
                    std::this_thread::sleep_for(20us);
                }
            });
        std::this_thread::sleep_for(delay);
        agent.reset();
        stop.store(true);
        if (streamer.joinable())
            streamer.join();
        up.reset();

        rt.flush_log();
        const uint64_t made = lines.wires_made.load(), gone = lines.wires_gone.load();
        ASSERT_EQ(made, gone) << "cycle " << cycle << ": a wire outlived its agent";
        uint64_t wrong = 0;
        on_fast([&] {
            for (const flowtest::record_t& r : down.log)
                wrong += r.kind == flowtest::record_t::item && r.bytes.size() != keys;
            EXPECT_TRUE(down.wires_.empty()) << "cycle " << cycle;
        });
        ASSERT_EQ(wrong, 0u) << "cycle " << cycle;
    }
    const tavw::runtime_t::stats_t stats = rt.stats();
    EXPECT_EQ(stats.log_dropped, 0u);
    EXPECT_EQ(lines.wires_made.load(), 3 * (cycles - reached[built]));
    std::printf("teardown, %s: %llu cycles (built %llu, wires open %llu, events started %llu, "
                "streaming %llu), %llu wires made and destroyed, %llu trace lines\n",
                GetParam().name, static_cast<unsigned long long>(cycles),
                static_cast<unsigned long long>(reached[built]),
                static_cast<unsigned long long>(reached[wires_open]),
                static_cast<unsigned long long>(reached[events_started]),
                static_cast<unsigned long long>(reached[streaming]),
                static_cast<unsigned long long>(lines.wires_made.load()),
                static_cast<unsigned long long>(stats.log_lines));
}

} // namespace

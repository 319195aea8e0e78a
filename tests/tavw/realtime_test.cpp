// The graph on a fast thread that runs beside host threads: in real mode the runtime's own timer
// thread, in driven mode a test thread standing for the host's real-time callback. The agents
// here allocate nothing from the system on the fast thread, so the rtsan build can run this
// whole file inside the fast thread's real-time section.
#include "counting_sink.h"
#include "running_runtime.h"
#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include "tavcross/tavc_fastalloc.h"
#include "tavcross/tavc_thread_posix.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using flowtest::counting_sink_t;
using flowtest::host_callback_t;
using flowtest::running_runtime_t;
using mode_t = tavw::runtime_t::mode_t;
using log_target_t = tavw::runtime_t::log_target_t;

tavw::runtime_t::options_t options_for(mode_t mode, log_target_t target) {
    tavw::runtime_t::options_t o;
    o.mode = mode;
    o.log_target = target;
    return o;
}

class real_and_driven : public flowtest::real_and_driven_test {};
INSTANTIATE_TEST_SUITE_P(modes, real_and_driven, ::testing::ValuesIn(flowtest::running_modes),
                         flowtest::mode_case_name);

struct writer_t {
    tavw::event_data_source_real_t source{tavw::makepath("1")};
    tavw::wire_ctl_t control;
    tavw::xevent_data_buffer_t buffer;
};

int write_one(void* w, void* b) {
    auto* writer = static_cast<writer_t*>(w);
    unsigned char byte = *static_cast<unsigned char*>(b);
    writer->buffer.signal(1).write_fast(tavw::makeblob_nb(tavw::tsd_time(), &byte, 1));
    return 0;
}

TEST_P(real_and_driven, events_ticks_and_fast_calls_from_three_host_threads) {
    unsigned opened, closed, starts, ends, wires_closed, off_thread;
    uint64_t items, ticks;
    unsigned long long byte_sum;
    {
        running_runtime_t running(options_for(mode(), log_target_t::discard));
        tavw::runtime_t& rt = running.rt;
        counting_sink_t sink(rt.domain());
        tavw::root_ctl_t ctl;
        ctl.connect(tavw::cookie_t(&sink));
        writer_t writer;
        ctl.connect_wire(writer.control, writer.source);
        tavw::run_on_fast_thread([&] {
            writer.buffer = tavw::xevent_data_buffer_t(1, 64);
            writer.source.event_start(1, tavw::makenull_nb(tavw::tsd_time()), writer.buffer);
        });
        std::vector<std::thread> hosts;
        for (int t = 0; t < 3; ++t)
            hosts.emplace_back([&rt, &writer] {
                tavw::runtime_t::context_t ctx(rt);
                unsigned char one = 1;
                for (int i = 0; i < 200; ++i)
                    tavw::tsd_fastcall(&write_one, &writer, &one);
            });
        for (auto& h : hosts)
            h.join();
        tavw::run_on_fast_thread([&] { writer.source.event_end(tavw::tsd_time()); });
        writer.control.disconnect();
        ctl.disconnect();
        rt.flush_log();
        EXPECT_GE(rt.stats().fastcalls, 600u);
        tavw::run_on_fast_thread([&] {
            opened = sink.opened;
            closed = sink.closed;
            starts = sink.starts;
            ends = sink.ends;
            items = sink.items;
            wires_closed = sink.wires_closed;
            off_thread = sink.off_thread;
            ticks = sink.ticks;
            byte_sum = sink.byte_sum;
        });
    }
    EXPECT_EQ(opened, 1u);
    EXPECT_EQ(closed, 1u);
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(items, 600u);
    EXPECT_EQ(byte_sum, 600u);
    EXPECT_EQ(wires_closed, 1u);
    EXPECT_EQ(off_thread, 0u);
    EXPECT_GT(ticks, 0u);
}

TEST_P(real_and_driven, trace_lines_from_every_thread_arrive_in_order_and_none_is_lost) {
    std::vector<std::string> lines;
    tavw::runtime_t::options_t o = options_for(mode(), log_target_t::callback);
    o.log_callback = [&lines](std::string_view l) { lines.emplace_back(l); };
    uint64_t dropped;
    {
        running_runtime_t running(o);
        tavw::runtime_t& rt = running.rt;
        tavc::logmsg() << "host first";
        for (int i = 0; i < 1000; ++i)
            tavw::tsd_fastcall(
                [](void* n, void*) -> int {
                    tavc::logmsg() << "fast " << *static_cast<int*>(n);
                    return 0;
                },
                &i, nullptr);
        tavc::logmsg() << "host last";
        rt.flush_log();
        dropped = rt.stats().log_dropped;
    }
    EXPECT_EQ(dropped, 0u);
    ASSERT_EQ(lines.size(), 1002u);
    EXPECT_EQ(lines.front(), "host first");
    EXPECT_EQ(lines[1], "fast 0");
    EXPECT_EQ(lines[1000], "fast 999");
    EXPECT_EQ(lines.back(), "host last");
}

int log_on_fast_thread(void* count, void*) {
    for (int i = 0; i < *static_cast<int*>(count); ++i)
        tavc::logmsg() << "fast " << i;
    tavc::log_repeat({"fast a", "fast b"}, 5);
    return 0;
}

// A discarding runtime counts what it drops: the fast thread, whichever thread it is at the
// time, with plain stores, the host threads with shared additions, one figure when read.
void count_discarded_lines(tavw::runtime_t& rt) {
    const uint64_t before = rt.stats().log_lines;
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&rt] {
            tavw::runtime_t::context_t ctx(rt);
            int lines = 20;
            for (int i = 0; i < 100; ++i) {
                tavc::logmsg() << "host " << i;
                tavw::tsd_fastcall(&log_on_fast_thread, &lines, nullptr);
            }
            tavc::log_repeat({"host a", "host b", "host c"}, 7);
        });
    for (auto& h : hosts)
        h.join();
    EXPECT_EQ(rt.stats().log_lines - before, 3u * (100u + 100u * 30u + 21u));
    EXPECT_EQ(rt.stats().log_dropped, 0u);
}

TEST_P(real_and_driven, discarded_lines_from_every_thread_are_counted) {
    running_runtime_t running(options_for(mode(), log_target_t::discard));
    count_discarded_lines(running.rt);
}

TEST(manual_mode, discarded_lines_from_every_thread_are_counted) {
    tavw::runtime_t rt(options_for(mode_t::manual, log_target_t::discard));
    std::atomic<bool> done{false};
    std::thread fast_thread_work([&] {
        count_discarded_lines(rt);
        done = true;
    });
    // The manual runtime's fast thread runs the host threads' calls when asked.
    while (!done)
        rt.run_pending();
    fast_thread_work.join();
}

// Short lines travel inside the log ring's cells and longer ones as copies: every length, on
// either side of the cell's room, arrives whole and in order.
TEST_P(real_and_driven, trace_lines_of_every_length_arrive_whole) {
    std::vector<std::string> sent;
    for (size_t length : {0u, 1u, 59u, 60u, 61u, 64u, 200u, 3000u}) {
        std::string line;
        for (size_t i = 0; i < length; ++i)
            line += char('a' + (length + i) % 26);
        sent.push_back(line);
    }
    std::vector<std::string> lines;
    tavw::runtime_t::options_t o = options_for(mode(), log_target_t::callback);
    o.log_callback = [&lines](std::string_view l) { lines.emplace_back(l); };
    {
        running_runtime_t running(o);
        for (const std::string& line : sent) {
            tavc::logmsg() << line;
            tavw::tsd_fastcall(
                [](void* l, void*) -> int {
                    tavc::logmsg() << *static_cast<const std::string*>(l);
                    return 0;
                },
                const_cast<std::string*>(&line), nullptr);
        }
        running.rt.flush_log();
    }
    ASSERT_EQ(lines.size(), 2 * sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(lines[2 * i], sent[i]) << "from the host thread, length " << sent[i].size();
        EXPECT_EQ(lines[2 * i + 1], sent[i]) << "from the fast thread, length " << sent[i].size();
    }
}

TEST_P(real_and_driven, steady_state_needs_no_system_allocator_fallback) {
    if (!tavc::nb_pools_enabled())
        GTEST_SKIP() << "pools are switched off in this build";
    running_runtime_t running(options_for(mode(), log_target_t::discard));
    tavw::runtime_t& rt = running.rt;
    counting_sink_t sink(rt.domain());
    tavw::root_ctl_t ctl;
    ctl.connect(tavw::cookie_t(&sink));
    writer_t writer;
    ctl.connect_wire(writer.control, writer.source);
    auto burst = [&] {
        tavw::run_on_fast_thread([&] {
            writer.buffer = tavw::xevent_data_buffer_t(1, 64);
            writer.source.event_start(1, tavw::makenull_nb(tavw::tsd_time()), writer.buffer);
            unsigned char b = 2;
            for (int i = 0; i < 500; ++i) {
                writer.buffer.signal(1).write_fast(tavw::makeblob_nb(tavw::tsd_time(), &b, 1));
                tavc::logmsg() << "line " << i;
            }
            writer.source.event_end(tavw::tsd_time());
        });
    };
    burst();
    const uint64_t before = tavc::nb_stats().fallbacks;
    for (int i = 0; i < 20; ++i)
        burst();
    EXPECT_EQ(tavc::nb_stats().fallbacks, before);
}

// What one fast call saw of the thread it ran on.
struct seen_t {
    std::thread::id thread;
    bool fast = false;
    unsigned long long time = 0;
    uint64_t domain_ticks = ~uint64_t(0);
};

int note_what_the_call_sees(void* s, void* r) {
    auto* seen = static_cast<seen_t*>(s);
    seen->thread = std::this_thread::get_id();
    seen->fast = tavw::on_fast_thread();
    seen->time = tavw::tsd_time();
    seen->domain_ticks = static_cast<tavw::runtime_t*>(r)->domain()->ticks();
    return 7;
}

void wait_until_a_call_waits(const tavw::runtime_t& rt) {
    while (rt.stats().fastcalls_waiting == 0)
        std::this_thread::yield();
}

TEST(driven_mode, a_control_threads_fast_call_runs_at_the_start_of_the_next_tick_and_returns) {
    tavw::runtime_t rt(options_for(mode_t::driven, log_target_t::discard));
    seen_t seen;
    std::atomic<bool> returned{false};
    int result = 0;
    std::thread control([&] {
        tavw::runtime_t::context_t ctx(rt);
        result = tavw::tsd_fastcall(&note_what_the_call_sees, &seen, &rt);
        returned = true;
    });
    wait_until_a_call_waits(rt);
    EXPECT_FALSE(returned);
    EXPECT_EQ(rt.stats().fastcalls, 0u);

    rt.tick(5000);
    control.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.fast);
    EXPECT_EQ(seen.time, 5000u);
    EXPECT_EQ(seen.domain_ticks, 0u); // before the domain's own tick
    EXPECT_FALSE(tavw::on_fast_thread());
    EXPECT_EQ(rt.stats().fastcalls, 1u);
    EXPECT_EQ(rt.stats().fastcalls_waiting, 0u);
}

TEST(driven_mode, trace_lines_from_a_tick_leave_through_the_log_thread_in_order) {
    std::vector<std::pair<std::string, std::thread::id>> lines; // log thread
    tavw::runtime_t::options_t o = options_for(mode_t::driven, log_target_t::callback);
    o.log_callback = [&lines](std::string_view l) {
        lines.emplace_back(std::string(l), std::this_thread::get_id());
    };
    std::thread::id control_id;
    {
        tavw::runtime_t rt(o);
        std::atomic<bool> done{false};
        std::thread control([&] {
            tavw::runtime_t::context_t ctx(rt);
            for (int i = 0; i < 100; ++i)
                tavw::tsd_fastcall(
                    [](void* n, void*) -> int {
                        tavc::logmsg() << "tick line " << *static_cast<int*>(n);
                        return 0;
                    },
                    &i, nullptr);
            done = true;
        });
        control_id = control.get_id();
        for (unsigned long long t = 1; !done; ++t)
            rt.tick(t);
        control.join();
        tavc::logmsg() << "host line";
        rt.flush_log();
        EXPECT_EQ(rt.stats().log_dropped, 0u);
        ASSERT_EQ(lines.size(), 101u);
    }
    for (size_t i = 0; i < 100; ++i)
        EXPECT_EQ(lines[i].first, "tick line " + std::to_string(i));
    EXPECT_EQ(lines.back().first, "host line");
    const std::thread::id log_thread = lines.front().second;
    EXPECT_NE(log_thread, std::this_thread::get_id());
    EXPECT_NE(log_thread, control_id);
    for (const auto& line : lines)
        EXPECT_EQ(line.second, log_thread) << line.first;
}

// What a thread sees of its runtime at one moment.
struct view_t {
    bool fast, in_context, realtime;
    static view_t now() {
        return {tavw::on_fast_thread(), tavw::in_runtime_context(), tavc::thread_is_realtime()};
    }
};

// Notes what the fast thread sees in each tick, in fixed storage: it runs in the real-time
// section.
struct tick_probe_t : tavw::clocksink_t {
    struct tick_t {
        unsigned long long from, to, time;
        view_t view;
    };
    void clocksink_ticked(unsigned long long from, unsigned long long to) override {
        if (recording && count < ticks.size())
            ticks[count++] = {from, to, tavw::tsd_time(), view_t::now()};
    }
    bool recording = false; // fast thread
    unsigned count = 0;
    std::array<tick_t, 8> ticks{};
};

TEST(driven_mode, tsd_time_is_the_ticks_time_and_only_the_tick_is_the_fast_thread) {
    struct case_t {
        unsigned long long tick, from, to;
    };
    constexpr case_t cases[] = {
        {1000, 0, 1000},    {2500, 1000, 2500},
        {2500, 2500, 2500}, {2000, 2500, 2500}, // a time before the last tick's counts as it
        {4000, 2500, 4000},
    };
    tavw::runtime_t rt(options_for(mode_t::driven, log_target_t::discard));
    tick_probe_t probe;
    std::atomic<bool> ready{false};
    std::array<view_t, std::size(cases)> between{};
    std::thread callback([&] {
        while (!ready)
            rt.tick(0);
        probe.recording = true;
        for (size_t i = 0; i < std::size(cases); ++i) {
            rt.tick(cases[i].tick);
            between[i] = view_t::now();
        }
    });
    rt.domain()->sink(&probe, "probe");
    probe.tick_enable(false);
    ready = true;
    callback.join();
    EXPECT_EQ(tavw::tsd_time(), 4000u);
    EXPECT_FALSE(tavw::on_fast_thread());
    rt.end_ticks(); // the probe leaves the domain through a fast call, with no tick to come

    ASSERT_EQ(probe.count, std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].tick);
        const tick_probe_t::tick_t& t = probe.ticks[i];
        EXPECT_EQ(t.from, cases[i].from);
        EXPECT_EQ(t.to, cases[i].to);
        EXPECT_EQ(t.time, cases[i].to);
        EXPECT_TRUE(t.view.fast);
        EXPECT_TRUE(t.view.in_context);
        EXPECT_TRUE(t.view.realtime); // the pools never grow inline on it
        EXPECT_FALSE(between[i].fast);
        EXPECT_FALSE(between[i].in_context);
        EXPECT_FALSE(between[i].realtime);
    }
}

// A driven cycle is timed, for sinks that fit their work to the period; a manual one is not.
TEST(driven_mode, each_cycle_is_timed_and_a_manual_one_is_not) {
    struct busy_sink_t : tavw::clocksink_t {
        void clocksink_ticked(unsigned long long, unsigned long long) override {
            for (const uint64_t start = tavc::monotonic_us();
                 tavc::monotonic_us() - start < 3000;) {
            }
        }
    };
    for (const mode_t mode : {mode_t::driven, mode_t::manual}) {
        SCOPED_TRACE(mode == mode_t::driven ? "driven" : "manual");
        tavw::runtime_t rt(options_for(mode, log_target_t::discard));
        busy_sink_t busy;
        if (mode == mode_t::manual) {
            rt.domain()->sink(&busy, "busy");
            busy.tick_enable(false);
            rt.tick(1000);
            EXPECT_EQ(rt.domain()->last_cycle_us(), 0u);
            continue;
        }
        // The sink joins through fast calls, which the host's ticks run.
        std::atomic<bool> ready{false};
        std::thread callback([&] {
            while (!ready)
                rt.tick(0);
            rt.tick(1000);
        });
        rt.domain()->sink(&busy, "busy");
        busy.tick_enable(false);
        ready = true;
        callback.join();
        EXPECT_GE(rt.domain()->last_cycle_us(), 3000u);
        EXPECT_LT(rt.domain()->last_cycle_us(), 1000000u);
        rt.end_ticks();
    }
}

TEST(driven_mode, after_end_ticks_waiting_calls_and_teardown_run_on_the_calling_thread) {
    tavw::runtime_t rt(options_for(mode_t::driven, log_target_t::discard));
    host_callback_t callback(rt);
    counting_sink_t sink(rt.domain());
    tavw::root_ctl_t ctl;
    ctl.connect(tavw::cookie_t(&sink));
    writer_t writer;
    ctl.connect_wire(writer.control, writer.source);
    unsigned char one = 1;
    tavw::run_on_fast_thread([&] {
        writer.buffer = tavw::xevent_data_buffer_t(1, 64);
        writer.source.event_start(1, tavw::makenull_nb(tavw::tsd_time()), writer.buffer);
        write_one(&writer, &one);
    });
    callback.stop();

    // A call made now waits for a tick that never comes, until the host says so.
    seen_t seen;
    std::thread::id control_id;
    std::thread control([&] {
        tavw::runtime_t::context_t ctx(rt);
        control_id = std::this_thread::get_id();
        tavw::tsd_fastcall(&note_what_the_call_sees, &seen, &rt);
    });
    wait_until_a_call_waits(rt);
    rt.end_ticks();
    control.join();
    EXPECT_EQ(seen.thread, control_id);
    EXPECT_TRUE(seen.fast);

    // The host tears the graph down on its own thread, which stands in for the fast thread.
    tavw::run_on_fast_thread([&] {
        writer.source.event_end(tavw::tsd_time());
        EXPECT_TRUE(tavw::on_fast_thread());
    });
    writer.control.disconnect();
    ctl.disconnect();
    EXPECT_FALSE(tavw::on_fast_thread());
    EXPECT_EQ(sink.opened, 1u);
    EXPECT_EQ(sink.closed, 1u);
    EXPECT_EQ(sink.starts, 1u);
    EXPECT_EQ(sink.ends, 1u);
    EXPECT_EQ(sink.items, 1u);
    EXPECT_EQ(sink.wires_closed, 1u);
    EXPECT_EQ(sink.off_thread, 0u);
}

TEST(driven_mode, destroying_the_runtime_after_the_callback_stopped_runs_the_waiting_call) {
    std::optional<tavw::runtime_t> rt(std::in_place,
                                      options_for(mode_t::driven, log_target_t::discard));
    std::optional<host_callback_t> callback(std::in_place, *rt);
    tavw::run_on_fast_thread([] {}); // the callback ticks
    callback.reset();

    // The control thread still waits in its call when the runtime goes: the destructor runs it.
    seen_t seen;
    int result = 0;
    std::thread control([&] {
        tavw::runtime_t::context_t ctx(*rt);
        result = tavw::tsd_fastcall(
            [](void* s, void*) -> int {
                auto* saw = static_cast<seen_t*>(s);
                saw->thread = std::this_thread::get_id();
                saw->fast = tavw::on_fast_thread();
                return 42;
            },
            &seen, nullptr);
    });
    wait_until_a_call_waits(*rt);
    rt.reset();
    control.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.fast);
    EXPECT_FALSE(tavw::on_fast_thread());
    EXPECT_FALSE(tavw::in_runtime_context());
}

TEST(driven_mode_death, a_host_breaking_the_tick_contract_aborts_with_a_report) {
    struct case_t {
        const char* what;
        void (*act)();
        const char* report;
    };
    const case_t cases[] = {
        {"a tick inside a tick",
         [] {
             tavw::runtime_t rt(options_for(mode_t::driven, log_target_t::discard));
             std::thread control([&rt] {
                 tavw::runtime_t::context_t ctx(rt);
                 tavw::run_on_fast_thread([&rt] { rt.tick(2); });
             });
             for (int i = 0; i < 10000; ++i) {
                 rt.tick(1);
                 tavc::sleep_us(100);
             }
             control.join();
         },
         "assertion failure: two driven ticks at once"},
        {"a second thread ticking during a tick",
         [] {
             tavw::runtime_t rt(options_for(mode_t::driven, log_target_t::discard));
             host_callback_t callback(rt);
             std::atomic<bool> inside{false}, released{false};
             std::thread control([&] {
                 tavw::runtime_t::context_t ctx(rt);
                 tavw::run_on_fast_thread([&] {
                     inside = true;
                     while (!released)
                         ;
                 });
             });
             while (!inside)
                 std::this_thread::yield();
             rt.tick(1);
             released = true;
             control.join();
         },
         "assertion failure: two driven ticks at once"},
        {"a tick after end_ticks",
         [] {
             tavw::runtime_t rt(options_for(mode_t::driven, log_target_t::discard));
             rt.end_ticks();
             rt.tick(1);
         },
         "assertion failure: driven tick after the ticks ended"},
        {"a tick on a real runtime",
         [] {
             tavw::runtime_t rt(options_for(mode_t::real, log_target_t::discard));
             rt.tick(1);
         },
         "assertion failure: tick on a runtime that ticks itself"},
        {"end_ticks on a manual runtime",
         [] {
             tavw::runtime_t rt;
             rt.end_ticks();
         },
         "assertion failure: end_ticks on a runtime that is not driven"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.act(), c.report);
    }
}

} // namespace

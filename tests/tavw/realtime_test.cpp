// The graph in real mode: a fast thread ticking every millisecond, host threads making calls.
// The agents here allocate nothing from the system on the fast thread, so the rtsan build can
// run this whole file inside the fast thread's real-time section.
#include "counting_sink.h"
#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include "tavcross/tavc_fastalloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using flowtest::counting_sink_t;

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

TEST(real_mode, events_ticks_and_fast_calls_from_three_host_threads) {
    tavw::runtime_t::options_t o;
    o.mode = tavw::runtime_t::mode_t::real;
    o.log_target = tavw::runtime_t::log_target_t::discard;
    unsigned opened, closed, starts, ends, wires_closed, off_thread;
    uint64_t items, ticks;
    unsigned long long byte_sum;
    {
        tavw::runtime_t rt(o);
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

TEST(real_mode, trace_lines_from_every_thread_arrive_in_order_and_none_is_lost) {
    std::vector<std::string> lines;
    tavw::runtime_t::options_t o;
    o.mode = tavw::runtime_t::mode_t::real;
    o.log_target = tavw::runtime_t::log_target_t::callback;
    o.log_callback = [&lines](std::string_view l) { lines.emplace_back(l); };
    uint64_t dropped;
    {
        tavw::runtime_t rt(o);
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

TEST(real_mode, steady_state_needs_no_system_allocator_fallback) {
    if (!tavc::nb_pools_enabled())
        GTEST_SKIP() << "pools are switched off in this build";
    tavw::runtime_t::options_t o;
    o.mode = tavw::runtime_t::mode_t::real;
    o.log_target = tavw::runtime_t::log_target_t::discard;
    tavw::runtime_t rt(o);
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

} // namespace

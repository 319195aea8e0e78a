#include "flow_fixture.h"

#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using flowtest::record_t;
using kinds = std::vector<record_t::kind_t>;

kinds kinds_of(const std::vector<record_t>& log) {
    kinds out;
    for (const auto& r : log)
        out.push_back(r.kind);
    return out;
}

TEST(graph, events_flow_from_source_to_sink_through_a_cookie) {
    tavw::runtime_t rt;
    flowtest::recorder_t sink(rt.domain());
    {
        flowtest::upstream_t source(rt.domain(), sink.cookie());
        source.open("1");
        source.start("1", 7, 100);
        source.write("1", 1, 110, {0x90, 0x3c, 0x64});
        source.write("1", 2, 120, {0x01});
        rt.tick(115);
        ASSERT_EQ(sink.blobs("1").size(), 1u);
        EXPECT_TRUE(source.end("1", 130));
        source.close("1");
        EXPECT_EQ(kinds_of(sink.log),
                  (kinds{record_t::opened, record_t::wire_opened, record_t::start, record_t::item,
                         record_t::item, record_t::end, record_t::wire_closed}));
        EXPECT_EQ(sink.log[2].seq, 7u);
        EXPECT_EQ(sink.log[2].time, 100u);
        EXPECT_EQ(sink.log[4].signal, 2u);
        EXPECT_EQ(sink.log[5].time, 130u);
    }
    EXPECT_EQ(sink.log.back().kind, record_t::closed);
    EXPECT_TRUE(sink.wires_.empty());
}

TEST(graph, a_sink_subscribing_during_an_event_is_pinged_with_it) {
    tavw::runtime_t rt;
    flowtest::recorder_t sink(rt.domain());
    tavw::root_ctl_t ctl;
    ctl.connect(sink.cookie());
    tavw::event_data_source_real_t source(flowtest::path("2.1"));
    tavw::xevent_data_buffer_t buffer(1, 8);
    source.event_start(3, tavw::makenull_nb(50), buffer);
    tavw::wire_ctl_t control;
    ctl.connect_wire(control, source);
    ASSERT_EQ(sink.log.size(), 3u);
    EXPECT_EQ(sink.log[2].kind, record_t::start);
    EXPECT_EQ(sink.log[2].path, "2.1");
    EXPECT_EQ(sink.log[2].time, 50u);
}

struct counting_source_t : tavw::event_data_source_real_t {
    using event_data_source_real_t::event_data_source_real_t;
    void source_ended(unsigned seq) override { ended.push_back(seq); }
    std::vector<unsigned> ended;
};

TEST(graph, a_late_end_is_reported_once_every_sink_ended) {
    tavw::runtime_t rt;
    flowtest::recorder_t sink(rt.domain());
    sink.end_result = false;
    tavw::root_ctl_t ctl;
    ctl.connect(sink.cookie());
    counting_source_t source(flowtest::path("1"));
    tavw::wire_ctl_t control;
    ctl.connect_wire(control, source);
    tavw::xevent_data_buffer_t buffer(1, 8);
    source.event_start(4, tavw::data_nb_t(), buffer);
    EXPECT_FALSE(source.event_end(10));
    EXPECT_TRUE(source.ended.empty());
    sink.wires_.at("1")->event_ended(3);
    EXPECT_TRUE(source.ended.empty());
    sink.wires_.at("1")->event_ended(4);
    EXPECT_EQ(source.ended, std::vector<unsigned>{4});
}

TEST(graph, destroying_an_open_source_ends_its_event_at_the_runtime_time) {
    tavw::runtime_t rt;
    flowtest::recorder_t sink(rt.domain());
    rt.tick(500);
    {
        flowtest::upstream_t source(rt.domain(), sink.cookie());
        source.open("1");
        source.start("1", 1, 400);
    }
    kinds k = kinds_of(sink.log);
    ASSERT_GE(k.size(), 4u);
    auto end = std::find_if(sink.log.begin(), sink.log.end(),
                            [](const record_t& r) { return r.kind == record_t::end; });
    ASSERT_NE(end, sink.log.end());
    EXPECT_EQ(end->time, 500u);
}

TEST(graph, a_reader_failing_as_an_event_ends_fails_the_end_and_leaves_the_source_whole) {
    tavw::runtime_t rt;
    flowtest::recorder_t sink(rt.domain());
    sink.end_fails = true;
    {
        flowtest::upstream_t source(rt.domain(), sink.cookie());
        source.open("1");
        source.start("1", 1, 100);
        EXPECT_THROW(source.end("1", 200), std::bad_alloc);
        source.start("1", 2, 300);
        // Destroyed with its event open: the failing end cannot escape the destructor.
    }
    EXPECT_EQ(kinds_of(sink.log),
              (kinds{record_t::opened, record_t::wire_opened, record_t::start, record_t::end,
                     record_t::start, record_t::end, record_t::wire_closed, record_t::closed}));
    EXPECT_EQ(sink.log[4].seq, 2u);
    EXPECT_TRUE(sink.wires_.empty());
}

TEST(graph, root_closing_and_cookies_of_gone_roots) {
    tavw::runtime_t rt;
    tavw::cookie_t cookie;
    {
        flowtest::recorder_t sink(rt.domain());
        cookie = sink.cookie();
        tavw::root_ctl_t ctl;
        ctl.connect(cookie);
        EXPECT_TRUE(ctl.connected());
        ctl.disconnect();
        EXPECT_FALSE(ctl.connected());
        EXPECT_EQ(kinds_of(sink.log), (kinds{record_t::opened, record_t::closed}));
    }
    EXPECT_EQ(cookie.resolve(), nullptr);
    tavw::root_ctl_t late;
    late.connect(cookie);
    EXPECT_FALSE(late.connected());
}

// A clock sink that traces its ticks, to show their order.
struct traced_sink_t : tavw::clocksink_t {
    explicit traced_sink_t(const char* n) : label(n) {}
    void clocksink_ticked(unsigned long long from, unsigned long long to) override {
        tavc::logmsg() << label << " " << from << ".." << to;
    }
    const char* label;
};

TEST(clock, upstreams_tick_first_and_suppressed_sinks_not_at_all) {
    flowtest::trace_t trace;
    tavw::runtime_t rt(trace.options());
    traced_sink_t c("c"), a("a"), b("b"), idle("idle");
    for (traced_sink_t* s : {&c, &a, &b, &idle}) {
        rt.domain()->sink(s, s->label);
        s->tick_enable(false);
    }
    c.add_upstream(&b);
    b.add_upstream(&a);
    idle.tick_suppress(true);
    rt.tick(1000);
    b.tick_disable();
    rt.tick(2000);
    b.tick_enable(false);
    idle.tick_suppress(false);
    rt.tick(3000);
    EXPECT_EQ(trace.lines,
              (std::vector<std::string>{"a 0..1000", "b 0..1000", "c 0..1000", "c 1000..2000",
                                        "a 1000..2000", "a 2000..3000", "b 2000..3000",
                                        "c 2000..3000", "idle 2000..3000"}));
    EXPECT_EQ(idle.ticks_received(), 1u);
    EXPECT_EQ(std::string(a.name()), "a");
    EXPECT_EQ(rt.domain()->sink_count(), 4u);
}

TEST(clock, a_destroyed_upstream_leaves_no_trace_behind) {
    tavw::runtime_t rt;
    traced_sink_t down("down");
    rt.domain()->sink(&down, "down");
    down.tick_enable(false);
    {
        traced_sink_t up("up");
        rt.domain()->sink(&up, "up");
        up.tick_enable(false);
        down.add_upstream(&up);
    }
    rt.tick(10);
    EXPECT_EQ(down.ticks_received(), 1u);
    EXPECT_EQ(rt.domain()->sink_count(), 1u);
}

TEST(fastcall, runs_inline_on_the_fast_thread) {
    tavw::runtime_t rt;
    std::thread::id ran_on;
    auto fn = [](void* a, void*) -> int {
        *static_cast<std::thread::id*>(a) = std::this_thread::get_id();
        return 5;
    };
    EXPECT_EQ(tavw::tsd_fastcall(fn, &ran_on, nullptr), 5);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(tavw::on_fast_thread());
}

TEST(fastcall, host_threads_wait_for_the_manual_fast_thread) {
    tavw::runtime_t rt;
    std::atomic<int> done{0};
    int counter = 0; // touched on the fast thread only
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&] {
            tavw::runtime_t::context_t ctx(rt);
            for (int i = 0; i < 100; ++i) {
                int r = tavw::tsd_fastcall(
                    [](void* c, void*) -> int { return ++*static_cast<int*>(c); }, &counter,
                    nullptr);
                EXPECT_GT(r, 0);
            }
            ++done;
        });
    while (done < 3)
        rt.run_pending();
    for (auto& h : hosts)
        h.join();
    EXPECT_EQ(counter, 300);
    EXPECT_EQ(rt.stats().fastcalls, 300u);
}

TEST(fastcall_death, outside_any_runtime_context_aborts) {
    EXPECT_DEATH(tavw::tsd_fastcall([](void*, void*) -> int { return 0; }, nullptr, nullptr),
                 "assertion failure: tsd_fastcall outside a runtime context");
}

} // namespace

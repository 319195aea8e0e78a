#include "simpleagent.h"

#include "flow_fixture.h"
#include "running_runtime.h"

#include "tavcross/tavc_thread_posix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace {

using flowtest::record_t;

struct processed_t {
    std::string path;
    unsigned signal;
    std::vector<unsigned char> bytes;
    unsigned long long time;
    bool operator==(const processed_t&) const = default;
};

class test_agent_t;

class test_wire_t : public simpleagent_wire_t {
public:
    test_wire_t(test_agent_t* root, const tavw::event_data_source_t& source);
    ~test_wire_t() override;
    void process(unsigned signal, const tavw::data_nb_t& data, unsigned long long time) override;
    test_agent_t* agent;
    std::string name;
    bool leave_on_process = false;
    std::function<void()> on_next_process; // runs once, after the next item is recorded
};

class test_agent_t : public simpleagent_impl_t {
public:
    test_agent_t(tavw::clockdomain_ctl_t* d, const tavw::cookie_t& c)
        : simpleagent_impl_t(d, c, "test agent") {}
    // The wires record into members of this class, so they go before the members do.
    ~test_agent_t() override {
        tavw::run_on_fast_thread([this] {
            last_wire_.clear();
            invalidate();
        });
    }
    simpleagent_wire_t* create_wire(const tavw::event_data_source_t& source) override {
        if (refuse.count(source.path().as_pathstr()))
            return nullptr;
        return new test_wire_t(this, source);
    }
    test_wire_t* wire(const std::string& p) {
        auto it = wires_.find(flowtest::path(p));
        return it == wires_.end() ? nullptr : static_cast<test_wire_t*>(it->second);
    }
    test_wire_t* newest() {
        auto g = last_wire_.lock();
        return static_cast<test_wire_t*>(g.get());
    }
    std::vector<std::string> registry() const {
        std::vector<std::string> out;
        for (const auto& [k, w] : wires_)
            out.push_back(k.as_pathstr());
        return out;
    }
    std::set<std::string> refuse;
    std::vector<processed_t> processed;
    std::vector<std::string> destroyed;
};

test_wire_t::test_wire_t(test_agent_t* root, const tavw::event_data_source_t& source)
    : simpleagent_wire_t(root, source, 1), agent(root), name(source.path().as_pathstr()) {}

test_wire_t::~test_wire_t() {
    agent->destroyed.push_back(name);
}

void test_wire_t::process(unsigned signal, const tavw::data_nb_t& data, unsigned long long time) {
    agent->processed.push_back(
        {name, signal, {data.as_blob(), data.as_blob() + data.as_bloblen()}, time});
    if (leave_on_process)
        root_->del_ticker(this);
    if (auto f = std::exchange(on_next_process, nullptr))
        f();
}

// upstream → agent → recorder, in manual mode, with every trace line collected.
struct chain_t {
    flowtest::trace_t trace;
    tavw::runtime_t rt{trace.options()};
    flowtest::recorder_t down{rt.domain()};
    test_agent_t* agent = new test_agent_t(rt.domain(), down.cookie());
    std::unique_ptr<flowtest::upstream_t> up =
        std::make_unique<flowtest::upstream_t>(rt.domain(), tavw::cookie_t(agent));

    ~chain_t() {
        up.reset();
        delete agent;
    }
    std::vector<processed_t> take() { return std::exchange(agent->processed, {}); }
};

struct skeleton : chain_t, testing::Test {};

TEST_F(skeleton, construction_joins_domain_and_output_and_stays_idle) {
    EXPECT_EQ(std::string(agent->name()), "test agent");
    EXPECT_EQ(agent->domain(), rt.domain());
    EXPECT_FALSE(agent->tick_active());
    rt.tick(1000);
    EXPECT_EQ(agent->ticks_received(), 0u);
    EXPECT_EQ(down.log.front().kind, record_t::opened);
    EXPECT_EQ(agent->upstream_clock_, static_cast<bct_clocksink_s*>(up.get()));
}

TEST_F(skeleton, event_is_mirrored_and_items_reach_process_at_ticks) {
    up->open("1");
    up->start("1", 5, 100);
    EXPECT_EQ(trace.lines, std::vector<std::string>{"event_start: seq=5 time: 100"});
    EXPECT_TRUE(agent->tick_active());
    up->write("1", 1, 110, {0x90, 0x3c, 0x64});
    up->write("1", 1, 300, {0x80, 0x3c, 0x40});
    EXPECT_TRUE(take().empty()) << "nothing is processed before a tick";
    rt.tick(200);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x90, 0x3c, 0x64}, 200}}));
    EXPECT_EQ(agent->wire("1")->current_time(), 200u);
    rt.tick(250);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(agent->wire("1")->current_time(), 250u) << "an empty tick still advances the time";
    EXPECT_TRUE(up->end("1", 400));
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x80, 0x3c, 0x40}, 400}}));
    EXPECT_FALSE(agent->tick_active());
    EXPECT_EQ(trace.lines.back(), "event_end: time: 400");
    const record_t& start = down.log[2];
    EXPECT_EQ(start.kind, record_t::start);
    EXPECT_EQ(start.seq, 5u);
    EXPECT_EQ(start.time, 100u);
    EXPECT_EQ(down.log.back().kind, record_t::end);
    EXPECT_EQ(down.log.back().time, 400u);
}

TEST_F(skeleton, event_without_id_starts_at_time_zero) {
    up->open("1");
    up->start("1", 9);
    EXPECT_EQ(trace.lines, std::vector<std::string>{"event_start: seq=9 time: 0"});
    EXPECT_EQ(agent->wire("1")->current_time(), 0u);
}

TEST_F(skeleton, signals_outside_the_mask_never_reach_process) {
    up->open("1");
    up->start("1", 1, 0);
    up->write("1", 2, 10, {0x01});
    up->write("1", 3, 10, {0x02});
    up->write("1", 1, 20, {0x03});
    rt.tick(100);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x03}, 100}}));
}

TEST_F(skeleton, reopening_a_path_replaces_its_wire) {
    up->open("1");
    test_wire_t* first = agent->wire("1");
    EXPECT_EQ(agent->newest(), first);
    up->open("1");
    EXPECT_EQ(agent->destroyed, std::vector<std::string>{"1"});
    EXPECT_EQ(agent->registry(), std::vector<std::string>{"1"});
    EXPECT_NE(agent->wire("1"), nullptr);
    EXPECT_EQ(agent->newest(), agent->wire("1"));
    std::vector<record_t::kind_t> kinds;
    for (const auto& r : down.log)
        kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<record_t::kind_t>{record_t::opened, record_t::wire_opened,
                                                    record_t::wire_closed, record_t::wire_opened}));
}

TEST_F(skeleton, a_refused_wire_registers_nothing_and_keeps_the_newest) {
    up->open("1");
    test_wire_t* first = agent->wire("1");
    agent->refuse.insert("2");
    up->open("2");
    EXPECT_EQ(agent->registry(), std::vector<std::string>{"1"});
    EXPECT_EQ(agent->newest(), first);
}

TEST_F(skeleton, newest_wire_reference_empties_on_every_kind_of_destruction) {
    struct destruction_case {
        const char* name;
        void (*destroy)(chain_t&);
    };
    const destruction_case cases[] = {
        {"closed by the runtime", [](chain_t& s) { s.up->close("3"); }},
        {"replaced then closed",
         [](chain_t& s) {
             s.agent->refuse.insert("3");
             s.up->open("3");
         }},
        {"root closed", [](chain_t& s) { s.up.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain_t s;
        s.up->open("3");
        ASSERT_NE(s.agent->newest(), nullptr);
        c.destroy(s);
        EXPECT_EQ(s.agent->newest(), nullptr);
        EXPECT_EQ(s.agent->destroyed, std::vector<std::string>{"3"});
    }
}

TEST_F(skeleton, overlapping_events_suppress_only_when_the_last_ends) {
    up->open("1");
    up->open("2");
    up->start("1", 1, 0);
    EXPECT_TRUE(agent->tick_active());
    up->start("2", 1, 0);
    up->end("1", 10);
    EXPECT_TRUE(agent->tick_active());
    rt.tick(20);
    EXPECT_EQ(agent->ticks_received(), 1u);
    up->end("2", 30);
    EXPECT_FALSE(agent->tick_active());
    rt.tick(40);
    EXPECT_EQ(agent->ticks_received(), 1u);
}

TEST_F(skeleton, del_ticker_on_an_empty_list_still_suppresses) {
    up->open("1");
    agent->tick_suppress(false);
    agent->del_ticker(agent->wire("1"));
    EXPECT_FALSE(agent->tick_active());
    agent->clocksink_ticked(0, 10); // nothing listed: nothing happens
    EXPECT_TRUE(take().empty());
}

TEST_F(skeleton, a_restarted_wire_moves_to_the_end_of_the_tick_order) {
    up->open("1");
    up->open("2");
    up->start("1", 1, 0);
    up->start("2", 1, 0);
    up->start("1", 2, 0);
    up->write("1", 1, 5, {0x11});
    up->write("2", 1, 5, {0x22});
    rt.tick(10);
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "2");
    EXPECT_EQ(got[1].path, "1");
}

TEST_F(skeleton, a_wire_leaving_during_its_tick_ends_the_pass) {
    up->open("1");
    up->open("2");
    up->start("1", 1, 0);
    up->start("2", 1, 0);
    agent->wire("1")->leave_on_process = true;
    up->write("1", 1, 5, {0x11});
    up->write("2", 1, 5, {0x22});
    rt.tick(10);
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "1");
    rt.tick(20);
    got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (processed_t{"2", 1, {0x22}, 20}));
}

std::vector<simpleagent_wire_t*> waiting(test_agent_t& agent) {
    std::vector<simpleagent_wire_t*> out;
    for (auto* l = agent.pending_.head()->next(); !agent.pending_.is_head(l); l = l->next())
        out.push_back(agent.pending_.item(l));
    return out;
}

TEST_F(skeleton, a_tick_reaches_only_the_wires_with_input) {
    for (const char* p : {"1", "2", "3"}) {
        up->open(p);
        up->start(p, 1, 0);
    }
    rt.tick(5);
    EXPECT_TRUE(waiting(*agent).empty()) << "open wires with nothing to read wait for nothing";
    up->write("2", 1, 10, {0x22});
    EXPECT_EQ(waiting(*agent), std::vector<simpleagent_wire_t*>{agent->wire("2")});
    rt.tick(20);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"2", 1, {0x22}, 20}}));
    EXPECT_TRUE(waiting(*agent).empty());
    EXPECT_EQ(agent->wire("1")->current_time(), 20u) << "a wire with nothing to read keeps time";
}

TEST_F(skeleton, an_item_due_after_a_tick_keeps_its_wire_waiting) {
    up->open("1");
    up->start("1", 1, 0);
    up->write("1", 1, 300, {0x01});
    rt.tick(200);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(waiting(*agent), std::vector<simpleagent_wire_t*>{agent->wire("1")});
    rt.tick(300);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x01}, 300}}));
    EXPECT_TRUE(waiting(*agent).empty());
}

// Input that a wire's tick writes onto other wires of the same root is read where a walk along
// the tick list would read it: in this pass on a wire the pass has still to reach, in the next
// on one it has passed.
TEST_F(skeleton, input_written_during_a_tick_is_read_as_a_walk_along_the_tick_list_reads_it) {
    for (const char* p : {"1", "2", "3"}) {
        up->open(p);
        up->start(p, 1, 0);
    }
    agent->wire("2")->on_next_process = [this] {
        up->write("3", 1, 10, {0x33});
        up->write("1", 1, 10, {0x11});
    };
    up->write("2", 1, 10, {0x22});
    rt.tick(10);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"2", 1, {0x22}, 10}, {"3", 1, {0x33}, 10}}));
    rt.tick(20);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x11}, 20}}));
}

TEST_F(skeleton, a_wire_restarted_during_another_wires_tick_is_read_at_the_end_of_the_pass) {
    for (const char* p : {"1", "2", "3"}) {
        up->open(p);
        up->start(p, 1, 0);
    }
    agent->wire("2")->on_next_process = [this] {
        up->start("1", 2, 10);
        up->write("1", 1, 10, {0x11});
    };
    up->write("2", 1, 10, {0x22});
    up->write("3", 1, 10, {0x33});
    rt.tick(10);
    EXPECT_EQ(take(), (std::vector<processed_t>{
                          {"2", 1, {0x22}, 10}, {"3", 1, {0x33}, 10}, {"1", 1, {0x11}, 10}}));
}

TEST_F(skeleton, a_wire_restarting_itself_during_its_tick_ends_the_pass) {
    up->open("1");
    up->open("2");
    up->start("1", 1, 0);
    up->start("2", 1, 0);
    agent->wire("1")->on_next_process = [this] { up->start("1", 2, 10); };
    up->write("1", 1, 10, {0x11});
    up->write("2", 1, 10, {0x22});
    rt.tick(10);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x11}, 10}}));
    rt.tick(20);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"2", 1, {0x22}, 20}}));
}

TEST_F(skeleton, buffer_reset_processes_the_new_queue_up_to_its_time_at_once) {
    up->open("1");
    up->start("1", 1, 0, 0x1);
    up->write("1", 1, 5, {0x01});
    tavw::dataqueue_t replacement(8);
    replacement.write_fast(tavw::makeblob_nb(3, "\x0a", 1));
    replacement.write_fast(tavw::makeblob_nb(7, "\x0b", 1));
    replacement.write_fast(tavw::makeblob_nb(50, "\x0c", 1));
    up->wire("1").source.event_buffer_reset(1, 4, replacement);
    EXPECT_EQ(take(), (std::vector<processed_t>{}));
    up->wire("1").source.event_buffer_reset(1, 7, replacement);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x0b}, 7}}));
    rt.tick(100);
    EXPECT_EQ(take(), (std::vector<processed_t>{{"1", 1, {0x0c}, 100}}));
}

TEST_F(skeleton, a_late_downstream_end_is_passed_back_upstream) {
    struct late_source_t : tavw::event_data_source_real_t {
        using event_data_source_real_t::event_data_source_real_t;
        void source_ended(unsigned seq) override { ended.push_back(seq); }
        std::vector<unsigned> ended;
    };
    down.end_result = false;
    late_source_t source(flowtest::path("4"));
    tavw::wire_ctl_t control;
    up->connect_wire(control, source);
    tavw::xevent_data_buffer_t buffer(1, 8);
    source.event_start(6, tavw::makenull_nb(0), buffer);
    EXPECT_FALSE(source.event_end(10)) << "event_end returns the output side's result";
    EXPECT_TRUE(source.ended.empty());
    down.wires_.at("4")->event_ended(6);
    EXPECT_EQ(source.ended, std::vector<unsigned>{6});
}

TEST_F(skeleton, root_closing_destroys_every_wire_in_path_order_and_disables_ticking) {
    for (const char* p : {"2", "10", "1.5", "1"})
        up->open(p);
    up->start("2", 1, 0);
    up->disconnect();
    EXPECT_EQ(agent->destroyed, (std::vector<std::string>{"1", "1.5", "2", "10"}));
    EXPECT_TRUE(agent->wires_.empty());
    EXPECT_EQ(agent->newest(), nullptr);
    EXPECT_FALSE(agent->tick_active());
    EXPECT_TRUE(down.wires_.empty());
}

TEST_F(skeleton, a_second_invalidate_leaves_the_registry_alone) {
    up->open("1");
    test_wire_t* w = agent->wire("1");
    w->invalidate();
    EXPECT_EQ(w->root_, nullptr);
    EXPECT_TRUE(agent->wires_.empty());
    // Another wire takes the path while the first still exists.
    tavw::event_data_source_real_t other(flowtest::path("1"));
    tavw::wire_ctl_t control;
    up->connect_wire(control, other);
    ASSERT_NE(agent->wire("1"), w);
    w->invalidate();
    EXPECT_EQ(agent->registry(), std::vector<std::string>{"1"});
    delete w;
}

TEST_F(skeleton, root_clock_without_an_upstream_clock_drops_the_old_one) {
    up->set_clock(nullptr);
    EXPECT_EQ(agent->upstream_clock_, nullptr);
}

TEST(skeleton_lifetime, destroying_the_root_destroys_each_live_wire_once) {
    tavw::runtime_t rt;
    flowtest::recorder_t down(rt.domain());
    const auto before = tavc::nb_stats().allocations;
    auto* agent = new test_agent_t(rt.domain(), down.cookie());
    EXPECT_GT(tavc::nb_stats().allocations, before) << "roots come from the non-blocking pools";
    flowtest::upstream_t up(rt.domain(), tavw::cookie_t(agent));
    up.open("1");
    up.open("2");
    up.start("1", 1, 0);
    std::vector<std::string> destroyed;
    agent->refuse.clear();
    delete agent;
    EXPECT_TRUE(down.wires_.empty());
    EXPECT_EQ(down.log.back().kind, record_t::closed);
}

class skeleton_running : public flowtest::real_and_driven_test {};
INSTANTIATE_TEST_SUITE_P(modes, skeleton_running, ::testing::ValuesIn(flowtest::running_modes),
                         flowtest::mode_case_name);

TEST_P(skeleton_running, events_in_progress_while_host_threads_make_fast_calls) {
    tavw::runtime_t::options_t o;
    o.mode = mode();
    o.log_target = tavw::runtime_t::log_target_t::discard;
    flowtest::running_runtime_t running(o);
    tavw::runtime_t& rt = running.rt;
    flowtest::recorder_t down(rt.domain());
    test_agent_t* agent = new test_agent_t(rt.domain(), down.cookie());
    auto up = std::make_unique<flowtest::upstream_t>(rt.domain(), tavw::cookie_t(agent));
    tavw::run_on_fast_thread([&] {
        up->open("1");
        up->open("2");
        up->start("1", 1, tavw::tsd_time());
        up->start("2", 1, tavw::tsd_time());
    });
    std::atomic<int> written{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&, t] {
            tavw::runtime_t::context_t ctx(rt);
            const std::vector<unsigned char> bytes{static_cast<unsigned char>(t)};
            const std::string path = t % 2 ? "1" : "2";
            for (int i = 0; i < 100; ++i) {
                tavw::run_on_fast_thread([&] { up->write(path, 1, tavw::tsd_time(), bytes); });
                ++written;
            }
        });
    for (auto& h : hosts)
        h.join();
    size_t processed = 0;
    while (processed < 300) {
        tavc::sleep_us(1000);
        tavw::run_on_fast_thread([&] { processed = agent->processed.size(); });
    }
    // Destroy with both events still in progress.
    up.reset();
    delete agent;
    EXPECT_EQ(processed, 300u);
    EXPECT_EQ(written.load(), 300);
}

} // namespace

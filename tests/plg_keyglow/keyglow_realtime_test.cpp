// The agent under a running fast thread, in real and driven mode: host threads change settings
// while notes stream, and the agent is destroyed in the middle of events. Meant to run under the
// thread and address sanitizers as well.

#include "keyglow_fixture.h"

#include "fast_bookkeeping.h"
#include "running_runtime.h"
#include "tavcross/tavc_realtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using namespace kgtest;
using keyglow_plg::keyglow_t;
using namespace std::chrono_literals;

using flowtest::on_fast;

tavw::runtime_t::options_t options_for(tavw::runtime_t::mode_t mode, flowtest::trace_t* trace) {
    tavw::runtime_t::options_t o;
    if (trace)
        o = trace->options(mode);
    else
        o.log_target = tavw::runtime_t::log_target_t::discard;
    o.mode = mode;
    o.log_capacity = 1u << 18;
    return o;
}

class keyglow_realtime : public flowtest::real_and_driven_test {
protected:
    tavw::runtime_t::options_t options(flowtest::trace_t* trace) const {
        return options_for(mode(), trace);
    }
};
INSTANTIATE_TEST_SUITE_P(modes, keyglow_realtime, ::testing::ValuesIn(flowtest::running_modes),
                         flowtest::mode_case_name);

// Keys 1..8 play notes 61..68; wires "1" and "2" have an event in progress.
void setup(keyglow_t& agent, flowtest::upstream_t& up) {
    on_fast([&] {
        up.open("1");
        up.open("2");
        up.start("1", 1, 0);
        up.start("2", 2, 0);
    });
    for (unsigned key = 1; key <= 8; ++key)
        agent.set_note_for_key(key, 60 + key, key == 8);
    agent.set_channel_color(1, green);
    agent.set_channel_color(2, red);
}

// Writes the i-th note message of a run on both wires, channel 1 on "1" and 2 on "2"; every note
// struck in one round is released in the next.
void stream(flowtest::upstream_t& up, unsigned i) {
    const unsigned note = 61 + i % 8;
    const bool on = (i / 8) % 2 == 0;
    on_fast([&] {
        const unsigned long long t = tavw::tsd_time();
        up.write("1", 1, t, on ? note_on(note, 1) : note_off(note, 1));
        up.write("2", 1, t, on ? note_on(note, 2) : note_off(note, 2));
    });
}

TEST_P(keyglow_realtime, setters_from_host_threads_while_notes_stream_on_two_wires) {
    flowtest::running_runtime_t running(options(nullptr));
    tavw::runtime_t& rt = running.rt;
    flowtest::recorder_t down(rt.domain());
    auto agent = std::make_unique<keyglow_t>(rt.domain(), down.cookie(), 8);
    auto up = std::make_unique<flowtest::upstream_t>(rt.domain(), agent->cookie());
    setup(*agent, *up);

    std::thread streamer([&] {
        tavw::runtime_t::context_t ctx(rt);
        for (unsigned i = 0; i < 320; ++i) { // ends on a round of releases
            stream(*up, i);
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<std::thread> hosts;
    for (unsigned h = 0; h < 3; ++h)
        hosts.emplace_back([&, h] {
            tavw::runtime_t::context_t ctx(rt);
            for (unsigned i = 0; i < 240; ++i) {
                const unsigned v = (i + h) % 5;
                switch ((i + 4 * h) % 12) {
                case 0:
                    agent->set_transpose(int(v) - 2);
                    break;
                case 1:
                    agent->set_enable(v != 0);
                    break;
                case 2:
                    agent->set_direct_keys_prio(v);
                    break;
                case 3:
                    agent->set_direct_notes_prio(v);
                    break;
                case 4:
                    agent->set_midi_prio(v);
                    break;
                case 5:
                    agent->set_enable_midi_for_color(1 + v % 3, v != 1);
                    break;
                case 6:
                    agent->set_channel_color(1 + v % 2, 1 + v % 3);
                    break;
                case 7:
                    agent->set_enable_direct_keys_for_color(1 + v % 3, v != 2);
                    break;
                case 8:
                    agent->set_enable_direct_notes_for_color(1 + v % 3, v != 3);
                    break;
                case 9:
                    agent->set_key(1 + v, v % 4);
                    break;
                case 10:
                    agent->set_note(61 + v, v % 4);
                    break;
                case 11:
                    agent->set_note_for_key(1 + v, 61 + v, v % 2 == 0);
                    break;
                }
            }
        });
    for (auto& t : hosts)
        t.join();
    streamer.join();

    // Every note is released by now; settle on known settings and strike one note on wire 1.
    agent->set_enable(true);
    agent->set_midi_prio(1);
    agent->set_direct_notes_prio(4);
    agent->set_direct_keys_prio(4);
    agent->set_enable_midi_for_color(green, true);
    agent->set_channel_color(1, green);
    agent->set_transpose(0);
    on_fast([&] { up->write("1", 1, tavw::tsd_time(), note_on(61, 1)); });

    // The recorder is read on the fast thread only; wait until it has seen the last matrix.
    const bytes_t expected = {green, 0, 0, 0, 0, 0, 0, 0};
    std::vector<flowtest::record_t> log;
    bytes_t last_on_1;
    for (int tries = 0; tries < 2000 && last_on_1 != expected; ++tries) {
        std::this_thread::sleep_for(1ms);
        on_fast([&] { log = down.log; });
        for (const auto& r : log)
            if (r.kind == flowtest::record_t::item && r.path == "1")
                last_on_1 = r.bytes;
    }
    unsigned on_wire[2] = {0, 0};
    for (const auto& r : log) {
        if (r.kind != flowtest::record_t::item)
            continue;
        EXPECT_EQ(r.bytes.size(), 8u);
        ++on_wire[r.path == "2"];
    }
    EXPECT_GT(on_wire[0], 0u);
    EXPECT_GT(on_wire[1], 0u);
    EXPECT_EQ(last_on_1, expected);
    up.reset();
    agent.reset();
}

// Writes rounds of notes from a host thread of its own until destroyed.
class streamer_t {
public:
    streamer_t(tavw::runtime_t& rt, flowtest::upstream_t& up)
        : thread_([this, &rt, &up] {
              tavw::runtime_t::context_t ctx(rt);
              for (unsigned i = 0; !stop_.load(); ++i) {
                  stream(up, i);
                  written_.fetch_add(1);
                  std::this_thread::sleep_for(200us);
              }
          }) {}
    ~streamer_t() {
        stop_.store(true);
        thread_.join();
    }
    // Returns once count more rounds are written.
    void wait_for_more(unsigned count) {
        const unsigned target = written_.load() + count;
        while (written_.load() < target)
            std::this_thread::sleep_for(1ms);
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> written_{0};
    std::thread thread_;
};

// The trace of an agent destroyed while it processed events on its two wires: both wires go
// after its destructor began, and nothing of the agent runs after the last of them.
void expect_destroyed_mid_stream(const lines_t& lines) {
    auto destructor = std::find(lines.begin(), lines.end(), "enter keyglow_t destructor");
    ASSERT_NE(destructor, lines.end());
    EXPECT_NE(std::find(lines.begin(), destructor, "enter keyglow_wire_t process"), destructor)
        << "events were being processed when the agent went";
    EXPECT_EQ(std::count(lines.begin(), destructor, "enter keyglow_wire_t destructor"), 0);
    EXPECT_EQ(std::count(destructor, lines.end(), "enter keyglow_wire_t destructor"), 2);
    auto last_wire = lines.end();
    for (auto it = lines.begin(); it != lines.end(); ++it)
        if (*it == "enter keyglow_wire_t destructor")
            last_wire = it;
    ASSERT_NE(last_wire, lines.end());
    for (auto it = last_wire + 1; it != lines.end(); ++it)
        ADD_FAILURE() << "after the wires were closed: " << *it;
}

// An agent of 8 keys between a recorder and a source, set up for streaming; either end may be
// destroyed early.
struct streamed_agent_t {
    explicit streamed_agent_t(tavw::runtime_t& rt)
        : down(rt.domain()), agent(std::make_unique<keyglow_t>(rt.domain(), down.cookie(), 8)),
          up(std::make_unique<flowtest::upstream_t>(rt.domain(), agent->cookie())) {
        setup(*agent, *up);
    }
    flowtest::recorder_t down;
    std::unique_ptr<keyglow_t> agent;
    std::unique_ptr<flowtest::upstream_t> up;
};

TEST_P(keyglow_realtime, destroying_the_agent_while_events_stream_leaves_no_agent_work_behind) {
    flowtest::trace_t trace;
    {
        flowtest::running_runtime_t running(options(&trace));
        tavw::runtime_t& rt = running.rt;
        streamed_agent_t chain(rt);
        {
            streamer_t streamer(rt, *chain.up);
            streamer.wait_for_more(40);
            chain.agent.reset();
            streamer.wait_for_more(40);
        }
        chain.up.reset();
    }
    expect_destroyed_mid_stream(trace.lines);
}

// A driven host's end: its callback stops with notes still coming, it ends the ticks and destroys
// the agent on its own thread, while the streamer's calls run on the streamer's.
TEST(keyglow_driven, destroying_the_agent_after_the_ticks_ended_mid_stream_leaves_no_agent_work) {
    flowtest::trace_t trace;
    {
        tavw::runtime_t rt(options_for(tavw::runtime_t::mode_t::driven, &trace));
        std::optional<flowtest::host_callback_t> callback(std::in_place, rt);
        streamed_agent_t chain(rt);
        {
            streamer_t streamer(rt, *chain.up);
            streamer.wait_for_more(40);
            callback.reset();
            rt.end_ticks();
            const uint64_t ticks = rt.stats().ticks;
            chain.agent.reset();
            streamer.wait_for_more(40);
            EXPECT_EQ(rt.stats().ticks, ticks);
        }
        chain.up.reset();
    }
    expect_destroyed_mid_stream(trace.lines);
}

} // namespace

// The session as hosts use it: events renewed without being asked, and a driven host's life
// (setup before its callback ticks, matrices on the fast thread, a sink ahead of the source, the
// end without a tick).
#include "keyglow_core/output/led_output.h"
#include "keyglow_host/session.h"
#include "tavcross/tavc_fastalloc.h"
#include "tavcross/tavc_thread_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyglow_host {
namespace {

namespace kc = keyglow_core;
using bytes_t = std::vector<std::uint8_t>;

kc::lighting_settings_t eight_keys() {
    kc::lighting_settings_t s;
    s.keys = 8;
    s.layout = kc::linear_layout_t{60};
    return s;
}

constexpr uint64_t long_run_notes = 40000;

struct long_run_t {
    std::string lines;       // every matrix, as JSON lines
    uint64_t renewals = 0;   // the source's
    int64_t kept_blocks = 0; // blocks still in use at the end, over those after the first tenth
};

// 40,000 notes flipping keys on two wires, a tick every three messages, a note held throughout;
// with renew, the source renews as told, else as it does unasked.
long_run_t long_run(std::optional<uint64_t> renew) {
    long_run_t run;
    session_t session(
        tavw::runtime_t::mode_t::manual,
        [&run](const kc::led_frame_t& f) { run.lines += kc::jsonl_line(f); }, nullptr);
    session.begin(eight_keys(), 2);
    if (renew)
        session.source().renew_after(*renew);
    const auto in_use = [] {
        const tavc::nb_stats_t s = tavc::nb_stats();
        return int64_t(s.allocations - s.frees);
    };
    const uint8_t drone[3] = {0x91, 67, 100};
    session.source().send(1, 0, drone, 3);
    int64_t warm = 0;
    uint64_t t = 0;
    for (uint64_t i = 0; i < long_run_notes; ++i) {
        const uint8_t m[3] = {uint8_t(i % 2 ? 0x80 : 0x90), uint8_t(60 + i / 2 % 7), 100};
        session.source().send(unsigned(i / 2 % 2), t, m, 3);
        if (i % 3 == 2)
            session.runtime().tick(t += 100);
        if (i == long_run_notes / 10)
            warm = in_use();
    }
    session.runtime().tick(t += 100);
    run.kept_blocks = in_use() - warm;
    run.renewals = session.source().renewals();
    EXPECT_EQ(session.source().notes_on(), 1u) << "the drone is held across every renewal";
    session.finish();
    session.runtime().tick(t + 100);
    return run;
}

// A session that is never told about renewal (learn's, a plug-in's) once kept every message and
// every matrix of its run.
TEST(session, renews_its_events_unasked_and_shows_exactly_what_one_long_event_shows) {
    const long_run_t unasked = long_run(std::nullopt);
    const long_run_t never = long_run(0);
    EXPECT_EQ(never.renewals, 0u);
    // Each wire takes half the notes; both renew once either's event is full.
    EXPECT_GE(unasked.renewals, long_run_notes / (2 * host_source_t::default_renewal));
    EXPECT_EQ(unasked.lines, never.lines);
    EXPECT_GT(std::count(never.lines.begin(), never.lines.end(), '\n'), 30000);
    EXPECT_GT(never.kept_blocks, 30000) << "one long event keeps what it was given";
    EXPECT_LT(unasked.kept_blocks, 4 * int64_t(host_source_t::default_renewal));
}

// A sink ahead of the source, as a driven host's per-cycle input: what it sends in a tick
// reaches the keys in that tick.
class input_sink_t : public tavw::clocksink_t {
public:
    explicit input_sink_t(host_source_t& source) : source_(source) {}
    std::atomic<int> note{-1};
    void clocksink_ticked(unsigned long long, unsigned long long to) override {
        const int n = note.exchange(-1);
        if (n < 0)
            return;
        const uint8_t m[3] = {uint8_t(n & 0x80 ? 0x80 : 0x90), uint8_t(n & 0x7f), 100};
        source_.send(0, to, m, 3);
    }

private:
    host_source_t& source_;
};

// A real-mode host on a loaded machine: every tick comes late. Notes held on three wires; finish
// lets them go and waits for the ticks that read the note-offs, and the keys end dark.
class slow_tick_sink_t : public tavw::clocksink_t {
public:
    explicit slow_tick_sink_t(host_source_t& source) : source_(source) {}
    std::atomic<bool> strike{false};
    std::atomic<bool> struck{false};
    void clocksink_ticked(unsigned long long, unsigned long long to) override {
        // Busy, not asleep: the fast thread may not sleep, and a loaded core does not either.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (!strike.exchange(false))
            return;
        for (unsigned wire = 0; wire < 3; ++wire)
            for (uint8_t n = 60; n < 68; ++n) {
                const uint8_t m[3] = {uint8_t(0x90 | wire), n, 100};
                source_.send(wire, to, m, 3);
            }
        struck = true;
    }

private:
    host_source_t& source_;
};

TEST(session, finish_in_real_mode_ends_with_every_key_dark_when_ticks_come_late) {
    std::vector<kc::led_frame_t> shown;
    session_t session(
        tavw::runtime_t::mode_t::real, [&shown](const kc::led_frame_t& f) { shown.push_back(f); },
        nullptr);
    session.begin(eight_keys(), 3);
    slow_tick_sink_t& input = session.feed_from<slow_tick_sink_t>("input", session.source());
    input.strike = true;
    while (!input.struck)
        tavc::sleep_us(1000);
    session.take_frames();
    unsigned on = 0;
    tavw::run_on_fast_thread([&] { on = session.source().notes_on(); });
    ASSERT_EQ(on, 24u);
    session.finish();
    // The agent's state is one for all wires: the last matrix, whichever wire it came on, shows
    // every key.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().bytes, bytes_t(8, 0)) << "every key let go";
    tavw::run_on_fast_thread([&] { on = session.source().notes_on(); });
    EXPECT_EQ(on, 0u);
    EXPECT_EQ(session.frames_dropped(), 0u);
}

struct fast_frame_t {
    uint64_t time;
    std::thread::id thread;
    bytes_t bytes;
};

// What the fast thread hands over, on whichever thread that is, into room made before (the fast
// thread takes no memory); read once that thread is done.
struct fast_frames_t {
    static constexpr size_t room = 64;
    fast_frames_t() : frames(room, {0, {}, bytes_t(8)}) {}
    std::vector<fast_frame_t> frames;
    size_t count = 0;
    const fast_frame_t& last() const { return frames.at(count - 1); }
    static void arrived(void* self, uint64_t time, const char*, const uint8_t* bytes,
                        unsigned length) {
        auto* s = static_cast<fast_frames_t*>(self);
        if (s->count == room || length != 8)
            return;
        fast_frame_t& f = s->frames[s->count++];
        f.time = time;
        f.thread = std::this_thread::get_id();
        std::copy_n(bytes, 8, f.bytes.begin());
    }
};

class driven_session : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(runtime_thread, driven_session, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& runtime_case) {
                             return runtime_case.param ? "its_own" : "the_callers";
                         });

TEST_P(driven_session, sets_up_before_the_host_ticks_and_ends_after_it_stops) {
    fast_frames_t fast;
    std::vector<kc::led_frame_t> shown;
    session_t::options_t o;
    o.mode = tavw::runtime_t::mode_t::driven;
    o.on_fast_frame = &fast_frames_t::arrived;
    o.fast_context = &fast;
    o.on_frame = [&shown](const kc::led_frame_t& f) { shown.push_back(f); };
    o.own_runtime_thread = GetParam();
    session_t session(std::move(o));
    EXPECT_EQ(tavw::in_runtime_context(), !GetParam()) << "a plug-in's thread stays out";

    // Nobody ticks yet: the session hosts the ticks that setup needs, on a thread of its own.
    kc::lighting_settings_t settings = eight_keys();
    settings.direct_keys = {{8, 2}};
    session.begin(settings, 1);
    input_sink_t& input = session.feed_from<input_sink_t>("input", session.source());
    EXPECT_EQ(tavw::in_runtime_context(), !GetParam());
    ASSERT_GT(fast.count, 0u) << "the settings light a key from the start";
    EXPECT_NE(fast.last().thread, std::this_thread::get_id());
    EXPECT_EQ(fast.last().bytes, (bytes_t{0, 0, 0, 0, 0, 0, 0, 2}));

    // The host's callback, on a thread of the host's: a note sent by the sink ahead of the
    // source lights its key in the tick that sent it.
    const size_t before = fast.count;
    std::thread callback([&] {
        input.note = 61;
        session.runtime().tick(1000);
        session.runtime().tick(2000);
    });
    const std::thread::id callback_id = callback.get_id();
    callback.join();
    ASSERT_EQ(fast.count, before + 1);
    EXPECT_EQ(fast.last().time, 1000u);
    EXPECT_EQ(fast.last().thread, callback_id);
    EXPECT_EQ(fast.last().bytes, (bytes_t{0, 1, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(session.take_frames(), before + 1) << "the same matrices reach the host's thread";
    EXPECT_EQ(shown.back().bytes, fast.last().bytes);

    // The callback ticks no more: the end runs on this thread, without a tick.
    session.end_ticks();
    session.finish();
    EXPECT_EQ(fast.last().bytes, (bytes_t{0, 0, 0, 0, 0, 0, 0, 2})) << "the note let go";
    EXPECT_EQ(fast.last().thread, std::this_thread::get_id());
    EXPECT_EQ(shown.back().bytes, fast.last().bytes);
    EXPECT_EQ(session.frames_dropped(), 0u);
}

} // namespace
} // namespace keyglow_host

// keyglow live inside JACK's cycle: a reply leaves in its note's cycle, and a setter called from
// another thread reaches the keys within two. Frames, not clocks: each client reads the frame
// its cycle started at. Needs a JACK server (scripts/ci_live.sh starts one).
#include "jack_peer.h"
#include "keyglow_live/live_session.h"
#include "live_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace livetest {
namespace {

using namespace std::chrono_literals;

// A note on and off at varying points of the cycle; each reply is compared with the cycle that
// sent its note.
struct cycle_offsets_t {
    std::vector<std::int64_t> cycles; // the reply's cycle less the note's, in frames
    std::vector<std::int64_t> behind; // the reply's frame less the note's
    std::vector<bool> xrun;           // the server had an xrun meanwhile: no promise holds
    int lost = 0;
    int lost_across_xrun = 0; // a server that skips a cycle loses what it carried
};

cycle_offsets_t exchange_notes(jack_peer_t& player, jack_peer_t& lights, int notes) {
    cycle_offsets_t out;
    const std::uint32_t period = player.period();
    for (int i = 0; i < notes; ++i) {
        const std::uint8_t note = std::uint8_t(21 + i % 88);
        for (std::uint8_t velocity : {std::uint8_t(100), std::uint8_t(0)}) {
            const std::uint32_t offset = std::uint32_t(i * 37) % period;
            const std::uint64_t xruns = player.xruns() + lights.xruns();
            player.send({0x90, note, velocity}, offset);
            std::vector<received_t> got = lights.take(1, 3s);
            std::vector<std::uint32_t> sent = player.sent_frames();
            if (got.size() != 1 || sent.size() != 1 ||
                got[0].bytes != bytes_t{0x90, note, std::uint8_t(velocity ? 1 : 0)}) {
                ++(player.xruns() + lights.xruns() != xruns ? out.lost_across_xrun : out.lost);
                continue;
            }
            out.cycles.push_back(std::int64_t(got[0].cycle - sent[0]));
            out.behind.push_back(std::int64_t(got[0].frame - (sent[0] + offset)));
            out.xrun.push_back(player.xruns() + lights.xruns() != xruns);
        }
    }
    return out;
}

// What a server lost at its xruns is shown; more than a tenth of the messages would leave
// too little for a check.
void expect_few_lost_across_xruns(const cycle_offsets_t& o) {
    ::testing::Test::RecordProperty("lost_across_xruns", o.lost_across_xrun);
    EXPECT_LT(o.lost_across_xrun * 10, std::int64_t(o.cycles.size()) + o.lost_across_xrun);
}

// Across a server xrun nothing is promised (a late cycle is dropped or run late), so each check
// of a cycle skips the messages that met one.

// A player feeds us and a lights client reads us: no loop, so JACK runs player, then keyglow,
// then lights in every cycle, and the reply is in the lights' buffer of the note's own cycle.
TEST(live_cycle, a_reply_leaves_in_the_cycle_of_its_note) {
    REQUIRE_JACK();
    jack_peer_t player(unique("player")), lights(unique("lights"));
    const std::string name = unique("kg");
    live_process_t process({"--name", name, "--in", player.out_port(), "--out", lights.in_port()});
    ASSERT_TRUE(player.wait_connected(10s, true, false)) << process.err();
    ASSERT_TRUE(lights.wait_connected(10s, false, true)) << process.err();
    const cycle_offsets_t o = exchange_notes(player, lights, 50);
    EXPECT_EQ(o.lost, 0);
    expect_few_lost_across_xruns(o);
    for (size_t i = 0; i < o.cycles.size(); ++i) {
        SCOPED_TRACE(i);
        if (o.xrun[i])
            continue;
        EXPECT_EQ(o.cycles[i], 0);
        // At the frame of its note: never before it, and no later within the cycle.
        EXPECT_EQ(o.behind[i], 0);
    }
    process.signal(SIGINT);
    EXPECT_EQ(process.wait(10s), 130) << process.err();
    EXPECT_EQ(process.err(), start_note(name, false, "live"));
}

// One client both sending and listening closes a loop: JACK orders the graph by the connection
// made first (keyglow connects its input first, so the sender runs before it) and carries the
// connection that closes the loop one cycle late. The reply still leaves in the note's cycle and
// arrives at the start of the next, at the same frame offset.
TEST(live_cycle, through_a_loop_the_reply_arrives_one_cycle_later) {
    REQUIRE_JACK();
    jack_peer_t peer(unique("peer"));
    live_process_t process(
        {"--name", unique("kg"), "--in", peer.out_port(), "--out", peer.in_port()});
    ASSERT_TRUE(peer.wait_connected(10s)) << process.err();
    const cycle_offsets_t o = exchange_notes(peer, peer, 25);
    EXPECT_EQ(o.lost, 0);
    expect_few_lost_across_xruns(o);
    for (size_t i = 0; i < o.cycles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(o.cycles[i], std::int64_t(peer.period())); // never sooner, xrun or not
        if (o.xrun[i])
            continue;
        EXPECT_EQ(o.cycles[i], std::int64_t(peer.period()));
        EXPECT_EQ(o.behind[i], std::int64_t(peer.period()));
    }
    process.signal(SIGINT);
    EXPECT_EQ(process.wait(10s), 130) << process.err();
}

// keyglow live in this process, so the test's own thread can call a setter while it runs.
struct in_process_live_t {
    explicit in_process_live_t(keyglow_live::live_options_t o) : options(std::move(o)) {
        options.control = &control;
        thread = std::thread([this] {
            status = keyglow_live::run_live(options, {}, stop,
                                            [this](std::string_view what) { err << what << '\n'; });
        });
    }
    ~in_process_live_t() { end(); }
    int end() {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        return status;
    }

    keyglow_live::live_options_t options;
    keyglow_live::live_control_t control;
    std::atomic<bool> stop{false};
    std::ostringstream err;
    int status = -1;
    std::thread thread;
};

// A queued setter runs at the start of the next cycle's tick, and what it lights goes out in
// that cycle: the rest of the cycle it was called in, and the next. The caller reads the frame
// from JACK's estimate of now, which can be off by a cycle either way under load, so the check
// allows the cycle before and two after.
TEST(live_cycle, a_setter_from_another_thread_reaches_the_keys_within_two_cycles) {
    REQUIRE_JACK();
    jack_peer_t player(unique("player")), lights(unique("lights"));
    keyglow_live::live_options_t options;
    options.name = unique("kg");
    options.in_port = player.out_port();
    options.out_port = lights.in_port();
    in_process_live_t live(options);
    ASSERT_TRUE(player.wait_connected(10s, true, false)) << live.err.str();
    ASSERT_TRUE(lights.wait_connected(10s, false, true)) << live.err.str();
    // Channel 1's colour shows on a held note; another note comes and goes every cycle.
    player.send({0x90, 60, 100});
    std::vector<received_t> held = lights.take(1, 3s);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(held[0].bytes, (bytes_t{0x90, 60, 1}));
    const std::uint32_t period = player.period(), origin = held[0].cycle;
    std::atomic<bool> streaming{true};
    player.set_one_a_cycle(true);
    std::thread stream([&] {
        for (int i = 0; streaming.load(); ++i) {
            player.send({0x90, 72, std::uint8_t(i % 2 ? 0 : 100)}, std::uint32_t(i * 13) % period);
            std::this_thread::sleep_for(std::chrono::microseconds(1000 * period / player.rate()));
        }
    });
    // Real-time like the callback, where permitted, so that other load cannot put a delay
    // between reading the frame and making the call.
    sched_param fifo{};
    fifo.sched_priority = 1;
    const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    std::array<int, 5> later{}; // cycles after the call: -1, 0, 1, 2, more
    for (unsigned trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const unsigned color = trial % 2 ? keyglow_core::color_green : keyglow_core::color_red;
        const std::uint64_t xruns = lights.xruns();
        const std::uint32_t called = lights.frame_now();
        ASSERT_TRUE(live.control.call(keyglow_core::set_channel_color_t{1, color}));
        std::optional<received_t> change;
        for (const auto until = std::chrono::steady_clock::now() + 3s;
             !change && std::chrono::steady_clock::now() < until;)
            for (const received_t& r : lights.take(1, 100ms))
                if (r.bytes[1] == 60)
                    change = r;
        ASSERT_TRUE(change);
        EXPECT_EQ(change->bytes, (bytes_t{0x90, 60, std::uint8_t(color)}));
        // JACK's estimate of the frame now runs ahead into the next period while a late cycle
        // is still being processed, so a change can show in the cycle before the estimate's.
        if (lights.xruns() != xruns)
            continue; // a late cycle is dropped or delayed: no promise holds across it
        const std::uint32_t call_cycle = called - (called - origin) % period;
        const std::int64_t cycles_later =
            std::int32_t(change->cycle - call_cycle) / std::int64_t(period);
        EXPECT_GE(cycles_later, -1) << "called at frame " << called;
        ++later[std::size_t(std::clamp<std::int64_t>(cycles_later + 1, 0, 4))];
        EXPECT_LE(cycles_later, 2) << "called at frame " << called
                                   << (realtime ? "" : " (no real-time priority for the caller)");
    }
    if (realtime) {
        fifo.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &fifo);
    }
    streaming.store(false);
    stream.join();
    std::string shown;
    for (int n : later)
        shown += std::to_string(n) + " ";
    RecordProperty("cycles_after_the_call_-1_0_1_2_more", shown);
    EXPECT_EQ(live.end(), 0) << live.err.str();
    EXPECT_EQ(live.err.str(), start_note(options.name));
    EXPECT_FALSE(live.control.call(keyglow_core::set_channel_color_t{1, 1}));
}

// SIGHUP reads the settings file again: what it leaves out goes, what it adds lights.
TEST(live_cycle, sighup_reloads_the_settings_file) {
    REQUIRE_JACK();
    const std::string settings = testing::TempDir() + unique("settings") + ".json";
    std::ofstream(settings) << R"({"direct_keys": {"1": "red"}})";
    jack_peer_t peer(unique("peer"));
    const std::string name = unique("kg");
    live_process_t process(
        {"--name", name, "--in", peer.out_port(), "--out", peer.in_port(), "--settings", settings});
    ASSERT_TRUE(peer.wait_connected(10s)) << process.err();
    auto bytes = [&](size_t n) {
        std::vector<bytes_t> out;
        for (const received_t& r : peer.take(n, 3s))
            out.push_back(r.bytes);
        return out;
    };
    EXPECT_EQ(bytes(1), (std::vector<bytes_t>{{0x90, 21, 3}}));
    std::ofstream(settings) << R"({"direct_keys": {"88": "orange"}})";
    process.signal(SIGHUP);
    EXPECT_EQ(bytes(2), (std::vector<bytes_t>{{0x90, 21, 0}, {0x90, 108, 2}}));
    // A file the run cannot take leaves the keys as they are and the run going.
    std::ofstream(settings) << R"({"keys": 61})";
    process.signal(SIGHUP);
    EXPECT_TRUE(peer.take(1, 300ms).empty());
    EXPECT_TRUE(process.running());
    process.signal(SIGINT);
    EXPECT_EQ(bytes(1), (std::vector<bytes_t>{{0x90, 108, 0}}));
    EXPECT_EQ(process.wait(10s), 130) << process.err();
    EXPECT_EQ(process.err(),
              start_note(name, false, "live") +
                  "keyglow: live: settings reloaded\n"
                  "keyglow: live: the key count and the layout stay as they were at the "
                  "start; the settings stay as they were\n");
    std::remove(settings.c_str());
}

// A reload never waits on what it opens: a FIFO put in the settings' place is refused, the
// keys stay as they are, and the run ends at the first SIGTERM.
TEST(live_cycle, a_fifo_in_place_of_the_settings_is_refused_without_waiting) {
    REQUIRE_JACK();
    const std::string settings = testing::TempDir() + unique("fifo") + ".json";
    std::ofstream(settings) << R"({"direct_keys": {"1": "red"}})";
    jack_peer_t peer(unique("peer"));
    const std::string name = unique("kg");
    live_process_t process(
        {"--name", name, "--in", peer.out_port(), "--out", peer.in_port(), "--settings", settings});
    ASSERT_TRUE(peer.wait_connected(10s)) << process.err();
    ASSERT_EQ(peer.take(1, 3s).size(), 1u);
    std::remove(settings.c_str());
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
    process.signal(SIGHUP);
    const std::string said = start_note(name, false, "live") + "keyglow: live: " + settings +
                             ": expected a regular file; the settings stay as they were\n";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (process.err() != said && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process.err(), said);
    EXPECT_TRUE(peer.take(1, 300ms).empty()) << "the keys stay as they were";
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(10s), 0) << process.err();
    std::remove(settings.c_str());
}

} // namespace
} // namespace livetest

// keyglow learn played live over JACK: a test client plays the song's part into its input port
// and reads the keys at its output port; the summary comes on standard output at the end.
#include "jack_peer.h"
#include "keyglow_core/midi/midifile.h"
#include "live_process.h"
#include "song_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace livetest {
namespace {

using namespace std::chrono_literals;
namespace kc = keyglow_core;
using songtest::message;
using songtest::write_song;

constexpr auto reply_timeout = 3s;
constexpr auto exit_timeout = 10s;

// C4 then E4 half a second later, on channel 1.
std::string tiny_song() {
    const std::filesystem::path p =
        std::filesystem::path(testing::TempDir()) / (unique("song") + ".mid");
    write_song(p,
               {message(0, 0x90, 60, 90), message(400'000, 0x80, 60, 0),
                message(500'000, 0x90, 64, 90), message(900'000, 0x80, 64, 0)},
               1'000'000);
    return p.string();
}

// One peer client playing into keyglow learn and reading its LEDs.
struct rig_t {
    explicit rig_t(std::vector<std::string> args = {})
        : peer(unique("peer")), name(unique("kg")), song(tiny_song()) {
        std::vector<std::string> all = {song,    "--name",      name, "--in", peer.out_port(),
                                        "--out", peer.in_port()};
        all.insert(all.end(), args.begin(), args.end());
        process = std::make_unique<live_process_t>(all, std::vector<std::string>{}, "learn");
    }
    ~rig_t() { std::filesystem::remove(song); }
    bool ready() { return peer.ok() && process->started() && peer.wait_connected(10s); }
    std::vector<bytes_t> take(size_t count) { return bytes_of(peer.take(count, reply_timeout)); }
    std::vector<bytes_t> exchange(const bytes_t& message, size_t replies) {
        peer.send(message);
        return take(replies);
    }
    bool quiet() { return peer.take(1, 300ms).empty(); }
    // All it said: nothing but what it says at the start on this server.
    std::string said_nothing() const { return start_note(name, true, "learn"); }

    jack_peer_t peer;
    std::string name;
    std::string song;
    std::unique_ptr<live_process_t> process;
};

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Piano layout: the note's own number. Colors: now 4, coming orange 2, right green 1, wrong red 3.
TEST(live_learn, the_keys_show_what_to_play_and_how_it_was_played_until_the_part_is_done) {
    REQUIRE_JACK();
    rig_t rig;
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    // At the start C4 is due now and E4 is coming.
    EXPECT_THAT(rig.take(2), UnorderedElementsAre(bytes_t{0x90, 60, 4}, bytes_t{0x90, 64, 2}));
    struct step_t {
        const char* what;
        bytes_t send;
        std::vector<bytes_t> expected;
    };
    const step_t steps[] = {
        {"a wrong note is red and moves nothing on", {0x90, 62, 100}, {{0x90, 62, 3}}},
        {"its key goes dark when let go", {0x80, 62, 0}, {{0x90, 62, 0}}},
        // Green straight from "now", then the next chord is due.
        {"the right note is green", {0x90, 60, 100}, {{0x90, 60, 1}, {0x90, 64, 4}}},
        {"its key goes dark when let go", {0x80, 60, 0}, {{0x90, 60, 0}}},
        {"the last right note is green", {0x90, 64, 100}, {{0x90, 64, 1}}},
    };
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(rig.exchange(s.send, s.expected.size()), s.expected);
    }
    // The part is complete: the run ends of itself, the held key dark, and sums up.
    EXPECT_EQ(rig.take(1), (std::vector<bytes_t>{{0x90, 64, 0}}));
    EXPECT_EQ(rig.process->wait(exit_timeout), 0) << rig.process->err();
    EXPECT_THAT(rig.process->out(), HasSubstr("notes asked 2, right 2, wrong 1, missed 0\n"));
    EXPECT_EQ(rig.process->err(), rig.said_nothing());
}

// The song of tiny_song with a bass C3 on channel 2 under it, from the start to 900 ms.
std::string song_with_bass() {
    const std::filesystem::path p =
        std::filesystem::path(testing::TempDir()) / (unique("bass") + ".mid");
    write_song(p,
               {message(0, 0x91, 48, 70), message(0, 0x90, 60, 90), message(400'000, 0x80, 60, 0),
                message(500'000, 0x90, 64, 90), message(900'000, 0x80, 64, 0),
                message(900'000, 0x81, 48, 0)},
               1'000'000);
    return p.string();
}

TEST(live_learn, the_rest_of_the_song_plays_out_of_its_own_port_and_ends_with_the_run) {
    REQUIRE_JACK();
    jack_peer_t band(unique("band"), "", reads_t::midi);
    jack_peer_t player(unique("player"));
    const std::string name = unique("kg"), song = song_with_bass();
    live_process_t process({song, "--channels", "1", "--name", name, "--in", player.out_port(),
                            "--out", player.in_port(), "--play-out", band.in_port()},
                           {}, "learn");
    ASSERT_TRUE(band.ok() && player.ok() && process.started());
    ASSERT_TRUE(player.wait_connected(10s)) << process.err();
    ASSERT_TRUE(band.wait_connected(10s, false, true)) << process.err();
    // The bass is not the player's part: it plays as the song reaches it.
    EXPECT_EQ(bytes_of(band.take(1, reply_timeout)), (std::vector<bytes_t>{{0x91, 48, 70}}));
    player.send({0x90, 60, 100});
    player.send({0x90, 64, 100});
    // The part is done: the run ends, and the bass still sounding is let go.
    EXPECT_EQ(bytes_of(band.take(1, reply_timeout)), (std::vector<bytes_t>{{0x81, 48, 0}}));
    EXPECT_EQ(process.wait(exit_timeout), 0) << process.err();
    EXPECT_THAT(process.out(), HasSubstr("notes asked 2, right 2, wrong 0, missed 0\n"));
    std::filesystem::remove(song);
}

TEST(live_learn, ctrl_c_darkens_every_key_then_sums_up_and_reports) {
    REQUIRE_JACK();
    const std::string report =
        (std::filesystem::path(testing::TempDir()) / (unique("report") + ".json")).string();
    rig_t rig({"--report", report});
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    EXPECT_THAT(rig.take(2), UnorderedElementsAre(bytes_t{0x90, 60, 4}, bytes_t{0x90, 64, 2}));
    EXPECT_EQ(rig.exchange({0x90, 60, 100}, 2),
              (std::vector<bytes_t>{{0x90, 60, 1}, {0x90, 64, 4}}));
    // C4 still held, E4 due: both go dark.
    rig.process->signal(SIGINT);
    EXPECT_THAT(rig.take(2), UnorderedElementsAre(bytes_t{0x90, 60, 0}, bytes_t{0x90, 64, 0}));
    EXPECT_EQ(rig.process->wait(exit_timeout), 130) << rig.process->err();
    EXPECT_TRUE(rig.quiet());
    EXPECT_THAT(rig.process->out(), HasSubstr("notes asked 2, right 1, wrong 0, missed 1\n"));
    std::ifstream in(report);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(json, HasSubstr(R"("total":{"asked":2,"right":1,"wrong":0,"missed":1})"));
    std::filesystem::remove(report);
}

TEST(live_learn, follow_mode_ends_when_the_part_has_passed_and_a_loop_runs_until_stopped) {
    REQUIRE_JACK();
    struct case_t {
        const char* what;
        std::vector<std::string> args;
        bool stopped; // still running after a few passes, until Ctrl-C
        int status;
        std::vector<std::string> said;
        std::string never_said;
    };
    // Nothing is played. The first bar of the song is shorter than a second.
    const case_t cases[] = {
        {"once through",
         {"--mode", "follow"},
         false,
         0,
         {"notes asked 2, right 0, wrong 0, missed 2\n"},
         "  loop "},
        {"two passes",
         {"--mode", "follow", "--from", "1", "--to", "1", "--loops", "2"},
         false,
         0,
         {"  loop 1: ", "  loop 2: "},
         "  loop 3: "},
        {"for ever",
         {"--mode", "follow", "--from", "1", "--to", "1", "--loops", "0"},
         true,
         130,
         {"  loop 1: ", "  loop 2: ", "  loop 3: "},
         "right 1"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        rig_t rig(c.args);
        ASSERT_TRUE(rig.ready()) << rig.process->err();
        if (c.stopped) {
            std::this_thread::sleep_for(2500ms);
            EXPECT_TRUE(rig.process->running());
            rig.process->signal(SIGINT);
        }
        EXPECT_EQ(rig.process->wait(exit_timeout), c.status) << rig.process->err();
        for (const std::string& s : c.said)
            EXPECT_THAT(rig.process->out(), HasSubstr(s));
        EXPECT_THAT(rig.process->out(), Not(HasSubstr(c.never_said)));
        EXPECT_EQ(rig.process->err(), rig.said_nothing());
    }
}

TEST(live_learn, without_a_server_it_says_so) {
    if (jack_peer_t::server_running())
        GTEST_SKIP() << "a JACK server is running";
    const std::string song = tiny_song();
    live_process_t process({song}, {}, "learn");
    EXPECT_EQ(process.wait(exit_timeout), 2);
    EXPECT_EQ(process.err(), "keyglow: learn: no JACK server is running\n");
    EXPECT_EQ(process.out(), "");
    std::filesystem::remove(song);
}

} // namespace
} // namespace livetest

// learn played live with --web: a JACK peer plays the part, the page's WebSocket shows the
// practice as it goes.
#include "jack_peer.h"
#include "live_process.h"
#include "song_fixture.h"
#include "web_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;
using livetest::jack_peer_t;
using livetest::live_process_t;
using livetest::unique;

// C4 then E4 half a second later, on channel 1, in one 4/4 bar at 120 bpm.
std::string tiny_song() {
    const std::filesystem::path p =
        std::filesystem::path(testing::TempDir()) / (unique("song") + ".mid");
    // Times are in microseconds: C4 sounds from 0 to 400'000 and E4 from 500'000 to 900'000, so a
    // gap of 100'000 keeps the two notes from overlapping.
    songtest::write_song(
        p,
        {songtest::message(0, 0x90, 60, 90), songtest::message(400'000, 0x80, 60, 0),
         songtest::message(500'000, 0x90, 64, 90), songtest::message(900'000, 0x80, 64, 0)},
        1'000'000);
    // The path outlives this call because the learn process opens the file; each test removes it
    // after that process has ended.
    return p.string();
}

std::uint16_t port_of(live_process_t& process) {
    for (auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
        const std::string err = process.err();
        // The line counts only once its newline is there; a half-written address could otherwise
        // give a port with digits missing.
        if (const auto end = err.find('\n'); end != std::string::npos) {
            const std::string line = err.substr(0, end);
            if (line.rfind("http://", 0) == 0)
                return std::uint16_t(std::stoul(line.substr(line.rfind(':') + 1)));
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Walks the two-note song through one wrong and two right notes, and after each key press or
// release waits for the practice message that must follow. The steps build on each other, since
// the song and the score carry over.
TEST(web_learn, the_practice_state_follows_the_player) {
    REQUIRE_JACK();
    jack_peer_t peer(unique("peer"));
    const std::string song = tiny_song();
    // The peer's output feeds learn's input and the reverse, so what the test sends is heard as
    // playing. Port 0 leaves the choice to the system, which is why the port has to be read back
    // from the output.
    live_process_t process({song, "--name", unique("kg"), "--in", peer.out_port(), "--out",
                            peer.in_port(), "--web", "0"},
                           {}, "learn");
    const std::uint16_t port = port_of(process);
    ASSERT_NE(port, 0) << process.err();
    // The JACK connections must stand before the first send, or the note would reach nobody.
    ASSERT_TRUE(peer.ok() && peer.wait_connected(10s)) << process.err();
    webtest::ws_client_t client(port);
    ASSERT_EQ(client.status(), 101u);

    // The note of each key in key order, as the last keyboard message gave it; until fills it and
    // key searches it.
    std::vector<json> keyboard_notes;
    std::optional<json> practice;
    // Reads until a practice message for which done holds.
    const auto until = [&](auto done) {
        // The message kept from an earlier call is tried first: the wanted state may have been
        // read already, and no further message need come to repeat it.
        if (practice && done(*practice))
            return true;
        for (auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            const std::optional<std::string> text = client.read(100ms);
            if (!text)
                continue;
            const json m = json::parse(*text);
            if (m.value("type", "") == "keyboard")
                keyboard_notes = m["notes"];
            if (m.value("type", "") == "practice") {
                // Kept even when done refuses it, so that a failing check can print the last state
                // seen.
                practice = m;
                if (done(m))
                    return true;
            }
        }
        return false;
    };
    // Turns a MIDI note into the page's key number, its position counted from 1. Where the
    // keyboard begins 21, 22 and so on, note 60 sits at index 39 and is key 40. A note without a
    // key gives null.
    const auto key = [&](int note) {
        for (std::size_t i = 0; i < keyboard_notes.size(); ++i)
            if (keyboard_notes[i] == note)
                return json(i + 1);
        return json(nullptr);
    };

    // One MIDI message to send and the state it must lead to. The four lists hold MIDI notes,
    // turned into key numbers only in the loop, once the keyboard is known.
    struct step_t {
        const char* what;
        std::vector<std::uint8_t> send; // empty: the start
        std::vector<int> coming, now, right, wrong;
        json score;
    };
    const auto score = [](int asked, int right, int wrong) {
        return json{{"asked", asked}, {"right", right}, {"wrong", wrong}, {"missed", 0}};
    };
    // The predicate ignores the practice message it gets and looks at what until stored on the
    // way, so this returns at the first practice message after a keyboard with notes. Without it,
    // key would answer null for each note.
    ASSERT_TRUE(until([&](const json&) { return !keyboard_notes.empty(); }));
    // The score adds up over the rows: asked goes from 1 to 2 only when C4 is let go and E4 comes
    // due, and the wrong D4 stays counted after its release.
    const step_t steps[] = {
        {"C4 is due, E4 coming", {}, {64}, {60}, {}, {}, score(1, 0, 0)},
        {"a wrong note", {0x90, 62, 100}, {64}, {60}, {}, {62}, score(1, 0, 1)},
        {"let go", {0x80, 62, 0}, {64}, {60}, {}, {}, score(1, 0, 1)},
        {"the right note", {0x90, 60, 100}, {64}, {}, {60}, {}, score(1, 1, 1)},
        {"let go, E4 comes due", {0x80, 60, 0}, {}, {64}, {}, {}, score(2, 1, 1)},
        {"the last right note", {0x90, 64, 100}, {}, {}, {64}, {}, score(2, 2, 1)},
    };
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.send.empty())
            peer.send(s.send);
        // Begun as arrays, because a default json is null and would not equal the empty list in
        // the message.
        json coming = json::array(), now = json::array(), right = json::array(),
             wrong = json::array();
        for (int n : s.coming)
            coming.push_back(key(n));
        for (int n : s.now)
            now.push_back(key(n));
        for (int n : s.right)
            right.push_back(key(n));
        for (int n : s.wrong)
            wrong.push_back(key(n));
        const json expected = {
            {"coming", coming}, {"now", now}, {"right", right}, {"wrong", wrong}};
        // States in between are read past, so the expected one has to turn up within 10 s but need
        // not be the very next message. The keys are compared whole: an extra key in one of the
        // four lists is a mismatch.
        EXPECT_TRUE(until([&](const json& m) {
            return m["keys"] == expected && m["score"] == s.score;
        })) << (practice ? practice->dump() : "no practice message");
    }
    ASSERT_TRUE(practice);
    EXPECT_GE((*practice)["bar"], 1);
    EXPECT_EQ((*practice)["pass"], 1);
    EXPECT_EQ((*practice)["speed"], 1.0);
    EXPECT_EQ((*practice)["mode"], "wait");
    EXPECT_EQ((*practice)["hand"], "both");
    EXPECT_EQ((*practice)["colors"], json::parse(R"({"coming":2,"now":4,"right":1,"wrong":3})"));

    // Nothing stops learn here: with the last note played it must end by itself with status 0.
    EXPECT_EQ(process.wait(10s), 0) << process.err();
    std::filesystem::remove(song);
}

// The page's controls: each change starts the part over, shows in the practice message, and
// leaves nothing lit from before it; a bad value is refused and changes nothing.
TEST(web_learn, the_page_restarts_and_changes_speed_and_mode) {
    REQUIRE_JACK();
    jack_peer_t peer(unique("peer"));
    const std::string song = tiny_song();
    live_process_t process({song, "--name", unique("kg"), "--in", peer.out_port(), "--out",
                            peer.in_port(), "--web", "0"},
                           {}, "learn");
    const std::uint16_t port = port_of(process);
    ASSERT_NE(port, 0) << process.err();
    ASSERT_TRUE(peer.ok() && peer.wait_connected(10s)) << process.err();
    webtest::ws_client_t client(port);
    ASSERT_EQ(client.status(), 101u);

    std::vector<json> keyboard_notes;
    std::optional<json> practice;
    std::optional<json> hello;
    // Works as in the test above and also keeps the hello, whose list of controls is checked
    // below.
    const auto until = [&](auto done) {
        if (practice && done(*practice))
            return true;
        for (auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            const std::optional<std::string> text = client.read(100ms);
            if (!text)
                continue;
            const json m = json::parse(*text);
            if (m.value("type", "") == "hello")
                hello = m;
            if (m.value("type", "") == "keyboard")
                keyboard_notes = m["notes"];
            if (m.value("type", "") == "practice") {
                practice = m;
                if (done(m))
                    return true;
            }
        }
        return false;
    };
    const auto key = [&](int note) {
        for (std::size_t i = 0; i < keyboard_notes.size(); ++i)
            if (keyboard_notes[i] == note)
                return json(i + 1);
        return json(nullptr);
    };
    // Each command goes over an HTTP connection of its own; the reply tells whether it was taken,
    // while its effect is seen on the WebSocket.
    const auto control = [&](const json& command) {
        return webtest::http_request(port, "POST", "/control", {}, command.dump());
    };
    const auto score = [](int asked, int right, int wrong) {
        return json{{"asked", asked}, {"right", right}, {"wrong", wrong}, {"missed", 0}};
    };
    // As until tries the last message first, each predicate has to be false for the state before
    // the change, or it would pass without waiting for anything. A failure is recorded and the
    // test goes on.
    const auto shows = [&](const char* what, auto done) {
        EXPECT_TRUE(until(done)) << what << ": "
                                 << (practice ? practice->dump() : "no practice message");
    };

    ASSERT_TRUE(until([&](const json&) { return !keyboard_notes.empty(); }));
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["controls"], json::parse(R"(["restart","speed","mode"])"));
    shows("the start", [&](const json& m) {
        return m["keys"]["now"] == json::array({key(60)}) && m["score"] == score(1, 0, 0);
    });

    peer.send({0x90, 62, 100});
    shows("a wrong note held", [&](const json& m) {
        return m["keys"]["wrong"] == json::array({key(62)}) && m["score"] == score(1, 0, 1);
    });
    // D4 is still held down here and is let go only after the check, so it must be the restart,
    // not a release, that darkens the wrong key.
    EXPECT_EQ(control({{"command", "restart"}}).status, 200u);
    shows("restarted: the score afresh, the wrong key dark", [&](const json& m) {
        return m["keys"]["wrong"].empty() && m["keys"]["now"] == json::array({key(60)}) &&
               m["keys"]["coming"] == json::array({key(64)}) && m["score"] == score(1, 0, 0);
    });
    peer.send({0x80, 62, 0});

    peer.send({0x90, 60, 100});
    shows("the right note", [&](const json& m) {
        return m["keys"]["right"] == json::array({key(60)}) && m["score"] == score(1, 1, 0);
    });
    // C4 is held across this change in the same way: the new run must show it as due again, not as
    // already right, with the score back at its start.
    EXPECT_EQ(control({{"command", "speed"}, {"speed", 1.5}}).status, 200u);
    shows("a new speed, from the start", [&](const json& m) {
        return m["speed"] == 1.5 && m["mode"] == "wait" && m["keys"]["right"].empty() &&
               m["keys"]["now"] == json::array({key(60)}) && m["score"] == score(1, 0, 0);
    });
    peer.send({0x80, 60, 0});

    // Two speeds out of range, a speed that is text, a mode that is not offered, and a restart
    // with a field it does not take.
    const json refused[] = {
        {{"command", "speed"}, {"speed", 0}},      {{"command", "speed"}, {"speed", 21}},
        {{"command", "speed"}, {"speed", "fast"}}, {{"command", "mode"}, {"mode", "listen"}},
        {{"command", "restart"}, {"bars", 2}},
    };
    for (const json& command : refused) {
        const webtest::http_reply_t reply = control(command);
        EXPECT_EQ(reply.status, 400u) << command;
        EXPECT_FALSE(reply.body.empty()) << command;
        // The first newline must be the last character, so the reply is exactly one line: in
        // "no\n" both sides are 2. For an empty body both sides would be npos, which is why
        // emptiness is checked separately above.
        EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << reply.body;
    }
    // Still as it was: a right note now counts in the same practice.
    peer.send({0x90, 60, 100});
    shows("the run after refusals", [&](const json& m) {
        return m["speed"] == 1.5 && m["mode"] == "wait" && m["score"] == score(1, 1, 0);
    });
    peer.send({0x80, 60, 0});

    EXPECT_EQ(control({{"command", "mode"}, {"mode", "follow"}}).status, 200u);
    shows("follow mode", [&](const json& m) {
        return m["mode"] == "follow" && m["speed"] == 1.5 && m["keys"]["right"].empty();
    });

    // No key is played after the change to follow, yet the run must reach its end; in wait mode it
    // would stand at C4.
    EXPECT_EQ(process.wait(10s), 0) << process.err();
    std::filesystem::remove(song);
}

} // namespace

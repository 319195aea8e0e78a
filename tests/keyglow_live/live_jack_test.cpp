// keyglow live against a JACK server: a test client sends notes into its input port and reads
// the LED messages at its output port. Without a server (scripts/ci_live.sh starts one on the
// dummy driver) the tests that need one are skipped.
#include "jack_peer.h"
#include "keyglow_core/output/led_protocol.h"
#include "live_process.h"
#include "strip_receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

namespace livetest {
namespace {

using namespace std::chrono_literals;
using keyglow_core::decode_sysex_leds;

constexpr auto reply_timeout = 3s;
constexpr auto exit_timeout = 10s;

// One peer client both feeding keyglow live and reading its LEDs.
struct rig_t {
    explicit rig_t(std::vector<std::string> args = {}) : peer(unique("peer")), name(unique("kg")) {
        std::vector<std::string> all = {"--name",        name,    "--in",
                                        peer.out_port(), "--out", peer.in_port()};
        all.insert(all.end(), args.begin(), args.end());
        process = std::make_unique<live_process_t>(all);
    }
    bool ready() { return peer.ok() && process->started() && peer.wait_connected(10s); }
    std::vector<bytes_t> exchange(const bytes_t& message, size_t replies) {
        peer.send(message);
        return bytes_of(peer.take(replies, reply_timeout));
    }
    // Nothing more arrives within a few of the server's periods.
    bool quiet() { return peer.take(1, 300ms).empty(); }
    // All it said: nothing but what it says at the start on this server.
    std::string said_nothing() const { return start_note(name, false, "live"); }

    jack_peer_t peer;
    std::string name;
    std::unique_ptr<live_process_t> process;
};

TEST(live_jack, led_notes_follow_each_message_in_order) {
    REQUIRE_JACK();
    rig_t rig;
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    struct step_t {
        const char* what;
        bytes_t send;
        std::vector<bytes_t> expected;
    };
    // Piano layout; channel 1 lights green (1), channel 2 red (3).
    const step_t steps[] = {
        {"note-on", {0x90, 60, 100}, {{0x90, 60, 1}}},
        {"another channel", {0x91, 64, 100}, {{0x90, 64, 3}}},
        {"note-off", {0x80, 60, 0}, {{0x90, 60, 0}}},
        {"note-on again", {0x90, 62, 100}, {{0x90, 62, 1}}},
        {"running status", {65, 100}, {{0x90, 65, 1}}},
        {"velocity 0 ends a note", {0x90, 62, 0}, {{0x90, 62, 0}}},
        {"the lowest key", {0x90, 21, 1}, {{0x90, 21, 1}}},
    };
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(rig.exchange(s.send, s.expected.size()), s.expected);
    }
    // What lights nothing sends nothing: the next reply is the next note's.
    rig.peer.send({0xF8});
    rig.peer.send({0xF0, 0x7D, 0x01, 0x3C, 0x64, 0xF7});
    rig.peer.send({0x3E, 0x64}); // stray data after SysEx
    rig.peer.send({0xB0, 0x07, 0x40});
    EXPECT_TRUE(rig.quiet());
    EXPECT_EQ(rig.exchange({0x90, 108, 100}, 1), (std::vector<bytes_t>{{0x90, 108, 1}}));

    // Held: 64 (channel 2), 65, 21 and 108. Ctrl-C lets go of them channel by channel, notes
    // ascending, each note-off a matrix of its own.
    rig.process->signal(SIGINT);
    EXPECT_EQ(bytes_of(rig.peer.take(4, reply_timeout)),
              (std::vector<bytes_t>{{0x90, 21, 0}, {0x90, 65, 0}, {0x90, 108, 0}, {0x90, 64, 0}}));
    EXPECT_EQ(rig.process->wait(exit_timeout), 130) << rig.process->err();
    EXPECT_TRUE(rig.quiet());
    EXPECT_EQ(rig.process->err(), rig.said_nothing());
}

TEST(live_jack, a_chord_lights_every_key) {
    REQUIRE_JACK();
    rig_t rig;
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    const std::uint8_t chord[] = {72, 48, 60};
    for (std::uint8_t note : chord)
        rig.peer.send({0x90, note, 100});
    std::vector<bytes_t> got = bytes_of(rig.peer.take(3, reply_timeout));
    // One matrix or several, depending on the ticks they fall in: each key once.
    EXPECT_THAT(got, ::testing::UnorderedElementsAre(bytes_t{0x90, 48, 1}, bytes_t{0x90, 60, 1},
                                                     bytes_t{0x90, 72, 1}));
    rig.process->signal(SIGTERM);
    EXPECT_EQ(bytes_of(rig.peer.take(3, reply_timeout)),
              (std::vector<bytes_t>{{0x90, 48, 0}, {0x90, 60, 0}, {0x90, 72, 0}}));
    EXPECT_EQ(rig.process->wait(exit_timeout), 0) << rig.process->err();
}

TEST(live_jack, settings_light_keys_at_start_and_they_go_dark_at_the_end) {
    REQUIRE_JACK();
    const std::string settings = testing::TempDir() + unique("settings") + ".json";
    std::ofstream(settings) << R"({"direct_keys": {"1": "red", "88": "orange"}})";
    rig_t rig({"--settings", settings});
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    EXPECT_EQ(bytes_of(rig.peer.take(2, reply_timeout)),
              (std::vector<bytes_t>{{0x90, 21, 3}, {0x90, 108, 2}}));
    // A note over a direct key wins while it is held (MIDI has the first priority).
    EXPECT_EQ(rig.exchange({0x90, 21, 100}, 1), (std::vector<bytes_t>{{0x90, 21, 1}}));
    rig.process->signal(SIGINT);
    EXPECT_EQ(bytes_of(rig.peer.take(3, reply_timeout)),
              (std::vector<bytes_t>{{0x90, 21, 3}, {0x90, 21, 0}, {0x90, 108, 0}}));
    EXPECT_EQ(rig.process->wait(exit_timeout), 130) << rig.process->err();
    std::remove(settings.c_str());
}

TEST(live_jack, sysex_carries_the_whole_matrix) {
    REQUIRE_JACK();
    rig_t rig({"--led-protocol", "sysex", "--keys", "61", "--first-note", "36"});
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    std::vector<bytes_t> got = rig.exchange({0x90, 60, 100}, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 8u + 61 + 9);
    std::vector<std::uint8_t> expected(61, 0);
    expected[60 - 36] = 1;
    EXPECT_EQ(decode_sysex_leds(got[0]), expected);
    rig.process->signal(SIGINT);
    // The release, then dark keys: both an all-dark matrix.
    got = bytes_of(rig.peer.take(2, reply_timeout));
    ASSERT_EQ(got.size(), 2u);
    for (const bytes_t& m : got)
        EXPECT_EQ(decode_sysex_leds(m), std::vector<std::uint8_t>(61, 0));
    EXPECT_EQ(rig.process->wait(exit_timeout), 130) << rig.process->err();
}

// More matrices in one cycle than the output port's buffer holds: what does not fit goes out in
// a later cycle, so the controller ends on the newest matrix, and nothing is lost.
TEST(live_jack, a_burst_too_big_for_the_port_buffer_ends_on_the_newest_matrix) {
    REQUIRE_JACK();
    // From note 0 on 1024 keys: SysEx matrices of 1179 bytes, a few dozen to a cycle's buffer.
    constexpr unsigned keys = 1024, notes = 100;
    rig_t rig({"--led-protocol", "sysex", "--keys", std::to_string(keys), "--first-note", "0"});
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    const auto until_quiet = [&rig] {
        std::vector<bytes_t> got;
        for (std::vector<received_t> r; !(r = rig.peer.take(1, 500ms)).empty();)
            got.push_back(r[0].bytes);
        return got;
    };
    // The peer keeps the first bytes of a message: enough for the keys played.
    const auto head = [](const bytes_t& m) { return bytes_t(m.begin(), m.begin() + 200); };
    auto sysex = keyglow_core::make_led_encoder(keyglow_core::led_protocol_t::sysex, {}, keys);
    for (unsigned n = 0; n < notes; ++n)
        rig.peer.send({0x90, std::uint8_t(n), 100});
    std::vector<bytes_t> got = until_quiet();
    ASSERT_FALSE(got.empty());
    std::vector<std::uint8_t> chord(keys, 0);
    std::fill_n(chord.begin(), notes, 1);
    EXPECT_EQ(head(got.back()), head(sysex->encode(chord).at(0)));
    rig.process->signal(SIGINT);
    got = until_quiet();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(head(got.back()), head(sysex->dark().at(0)));
    EXPECT_EQ(rig.process->wait(exit_timeout), 130) << rig.process->err();
    EXPECT_EQ(rig.process->err(), rig.said_nothing());
}

// Waits until the port exists, or 10 s.
bool wait_for_port(const jack_peer_t& peer, const std::string& port) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!peer.port_exists(port) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return peer.port_exists(port);
}

// The client's own port names exist on every server; the aliases on a server that keeps them
// (jackd), and a run on one that keeps none (PipeWire) says so once, at its start.
TEST(live_jack, our_ports_wait_for_others_to_connect) {
    REQUIRE_JACK();
    struct naming_t {
        const char* what;
        std::string in, out; // after NAME
    };
    std::vector<naming_t> namings = {{"the ports' own names", ":in", ":out"}};
    if (!jack_peer_t::pipewire())
        namings.push_back({"the aliases", "-in:midi", "-out:midi"});
    for (const naming_t& n : namings) {
        SCOPED_TRACE(n.what);
        jack_peer_t peer(unique("peer"));
        const std::string name = unique("kg");
        live_process_t process({"--name", name});
        ASSERT_TRUE(peer.ok());
        // A port takes connections once its client is active, a moment after it shows.
        const auto until = std::chrono::steady_clock::now() + 10s;
        const auto connect = [&](const std::string& from, const std::string& to) {
            bool done = false;
            while (!(done = peer.connect(from, to)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            return done;
        };
        ASSERT_TRUE(connect(peer.out_port(), name + n.in)) << process.err();
        ASSERT_TRUE(connect(name + n.out, peer.in_port())) << process.err();
        ASSERT_TRUE(peer.wait_connected(1s)) << process.err();
        peer.send({0x90, 60, 100});
        EXPECT_EQ(bytes_of(peer.take(1, reply_timeout)), (std::vector<bytes_t>{{0x90, 60, 1}}));
        process.signal(SIGINT);
        EXPECT_EQ(bytes_of(peer.take(1, reply_timeout)), (std::vector<bytes_t>{{0x90, 60, 0}}));
        EXPECT_EQ(process.wait(exit_timeout), 130) << process.err();
        EXPECT_EQ(process.err(), start_note(name, false, "live"));
    }
}

TEST(live_jack, input_port_going_away_ends_cleanly_with_the_keys_dark) {
    REQUIRE_JACK();
    jack_peer_t player(unique("player")), lights(unique("lights"));
    live_process_t process(
        {"--name", unique("kg"), "--in", player.out_port(), "--out", lights.in_port()});
    ASSERT_TRUE(player.wait_connected(10s, true, false)) << process.err();
    ASSERT_TRUE(lights.wait_connected(10s, false, true)) << process.err();
    player.send({0x90, 60, 100});
    player.send({0x90, 67, 100});
    std::vector<bytes_t> lit = bytes_of(lights.take(2, reply_timeout));
    EXPECT_THAT(lit, ::testing::UnorderedElementsAre(bytes_t{0x90, 60, 1}, bytes_t{0x90, 67, 1}));
    player.close();
    EXPECT_EQ(process.wait(exit_timeout), 0) << process.err();
    EXPECT_EQ(bytes_of(lights.take(2, reply_timeout)),
              (std::vector<bytes_t>{{0x90, 60, 0}, {0x90, 67, 0}}));
    EXPECT_NE(process.err().find("input port " + player.out_port() + " went away"),
              std::string::npos)
        << process.err();
}

TEST(live_jack, output_port_going_away_ends_cleanly) {
    REQUIRE_JACK();
    jack_peer_t player(unique("player")), lights(unique("lights"));
    live_process_t process(
        {"--name", unique("kg"), "--in", player.out_port(), "--out", lights.in_port()});
    ASSERT_TRUE(player.wait_connected(10s, true, false)) << process.err();
    ASSERT_TRUE(lights.wait_connected(10s, false, true)) << process.err();
    player.send({0x90, 60, 100});
    EXPECT_EQ(bytes_of(lights.take(1, reply_timeout)), (std::vector<bytes_t>{{0x90, 60, 1}}));
    lights.close();
    EXPECT_EQ(process.wait(exit_timeout), 0) << process.err();
    EXPECT_NE(process.err().find("output port " + lights.in_port() + " went away"),
              std::string::npos)
        << process.err();
}

// A server of the test's own, of the kind the tests run on: jackd on the dummy driver at 256
// frames a period, or PipeWire (its own driver, 1024 frames unless asked); stopped when it goes.
class private_server_t {
public:
    explicit private_server_t(const std::string& name) : name_(name) { start(); }
    // After the clients of the test, declared after it, have gone.
    ~private_server_t() {
        stop();
        // jackd writes to its clients as it stops, and one that has just closed kills it with
        // SIGPIPE (jackd resets the signal itself) before it leaves the machine's registry of
        // servers, which holds eight. A server of the same name takes the entry back as it
        // starts, and leaves it as it stops without clients.
        if (killed_) {
            start();
            stop();
        }
    }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int raw;
        waitpid(pid_, &raw, 0);
        pid_ = -1;
        killed_ = !pipewire_ && WIFSIGNALED(raw);
    }

private:
    void start() {
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies without its destructors (a sanitizer's abort) takes its server
            // along, rather than leaving it running and holding one of jackd's server slots.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            if (pipewire_) {
                setenv("PIPEWIRE_CORE", name_.c_str(), 1);
                execlp("pipewire", "pipewire", static_cast<char*>(nullptr));
            } else {
                execlp("jackd", "jackd", "-n", name_.c_str(), "-r", "-d", "dummy", "-p", "256",
                       static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (pid_ > 0 && !jack_peer_t::server_running(name_) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }

    std::string name_;
    bool pipewire_ = jack_peer_t::pipewire();
    bool killed_ = false;
    pid_t pid_ = -1;
};

// Stopping a server of its own touches no other test. What happened is said once, without the
// library's lines about it.
TEST(live_jack, server_stopping_ends_cleanly) {
    REQUIRE_JACK();
    const std::string server = unique("server");
    private_server_t jackd(server);
    jack_peer_t peer(unique("peer"), server);
    ASSERT_TRUE(peer.ok()) << "server " << server << " did not start";
    const std::string name = unique("kg");
    live_process_t process({"--name", name, "--in", peer.out_port(), "--out", peer.in_port()},
                           server_env(server));
    ASSERT_TRUE(peer.wait_connected(10s)) << process.err();
    peer.send({0x90, 60, 100});
    EXPECT_EQ(bytes_of(peer.take(1, reply_timeout)), (std::vector<bytes_t>{{0x90, 60, 1}}));
    jackd.stop();
    EXPECT_EQ(process.wait(exit_timeout), 0) << process.err();
    EXPECT_EQ(process.err(),
              start_note(name, false, "live") + "keyglow: live: the JACK server stopped; ending\n");
}

// The server stopping while the run ends (SIGTERM, then the server within a cycle or a few):
// every wait of the ending comes to an end, and the run exits.
TEST(live_jack, the_server_stopping_just_after_sigterm_still_ends_the_run) {
    REQUIRE_JACK();
    for (const auto delay : {0ms, 5ms, 15ms, 30ms, 50ms}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms after SIGTERM");
        const std::string server = unique("server");
        private_server_t jackd(server);
        jack_peer_t peer(unique("peer"), server);
        ASSERT_TRUE(peer.ok()) << "server " << server << " did not start";
        const std::string name = unique("kg");
        live_process_t process({"--name", name, "--in", peer.out_port(), "--out", peer.in_port()},
                               server_env(server));
        ASSERT_TRUE(peer.wait_connected(10s)) << process.err();
        peer.send({0x90, 60, 100});
        EXPECT_EQ(bytes_of(peer.take(1, reply_timeout)), (std::vector<bytes_t>{{0x90, 60, 1}}));
        process.signal(SIGTERM);
        std::this_thread::sleep_for(delay);
        jackd.stop();
        EXPECT_EQ(process.wait(exit_timeout), 0) << process.err();
        // At most, that the keys may not have gone dark.
        const std::string note = start_note(name, false, "live");
        EXPECT_THAT(process.err(),
                    ::testing::AnyOf(note, note + "keyglow: live: the JACK server stopped before "
                                                  "the keys went dark\n"));
    }
}

// --latency asks the server for that many frames a cycle: PipeWire runs them while we run;
// jackd's period is its own, and the run says it runs another.
TEST(live_jack, latency_asks_pipewire_for_its_quantum) {
    REQUIRE_JACK();
    const std::string server = unique("server");
    private_server_t own(server);
    jack_peer_t peer(unique("peer"), server);
    ASSERT_TRUE(peer.ok()) << "server " << server << " did not start";
    const std::uint32_t period = peer.period();
    const auto period_becomes = [&peer](std::uint32_t frames) {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (peer.period() != frames && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return peer.period();
    };
    for (const std::uint32_t asked : {period, 64u}) {
        SCOPED_TRACE("--latency " + std::to_string(asked));
        const bool granted = asked == period || jack_peer_t::pipewire();
        const std::string name = unique("kg");
        live_process_t process({"--name", name, "--in", peer.out_port(), "--out", peer.in_port(),
                                "--latency", std::to_string(asked)},
                               server_env(server));
        ASSERT_TRUE(peer.wait_connected(10s)) << process.err();
        EXPECT_EQ(period_becomes(granted ? asked : period), granted ? asked : period);
        peer.send({0x90, 60, 100});
        EXPECT_EQ(bytes_of(peer.take(1, reply_timeout)), (std::vector<bytes_t>{{0x90, 60, 1}}));
        process.signal(SIGINT);
        EXPECT_EQ(bytes_of(peer.take(1, reply_timeout)), (std::vector<bytes_t>{{0x90, 60, 0}}));
        EXPECT_EQ(process.wait(exit_timeout), 130) << process.err();
        EXPECT_EQ(process.err(),
                  start_note(name, false, "live") +
                      (granted ? ""
                               : "keyglow: live: the JACK server runs " + std::to_string(period) +
                                     " frames a cycle, not the " + std::to_string(asked) +
                                     " of --latency\n"));
        period_becomes(period); // PipeWire goes back to its own once we are gone
    }
}

TEST(live_jack, bad_ports_and_names_are_errors) {
    REQUIRE_JACK();
    jack_peer_t peer(unique("peer"));
    ASSERT_TRUE(peer.ok());
    {
        // Settings that light keys: a run that never went live shows none of their matrices.
        const std::string settings = testing::TempDir() + unique("lit") + ".json";
        std::ofstream(settings) << R"({"direct_keys": {"1": "red", "2": "green"}})";
        live_process_t process(
            {"--name", unique("kg"), "--in", "no-such-port", "--settings", settings});
        EXPECT_EQ(process.wait(exit_timeout), 2);
        EXPECT_NE(process.err().find("input port: no port named \"no-such-port\"; ports:"),
                  std::string::npos)
            << process.err();
        EXPECT_NE(process.err().find("\"" + peer.out_port() + "\""), std::string::npos)
            << process.err();
        EXPECT_EQ(process.err().find('\n'), process.err().size() - 1) << "one line";
        EXPECT_EQ(process.out(), "");
        std::remove(settings.c_str());
    }
    {
        const std::string common = unique("twin");
        jack_peer_t a(common + "-a"), b(common + "-b");
        live_process_t process({"--name", unique("kg"), "--out", common});
        EXPECT_EQ(process.wait(exit_timeout), 2);
        EXPECT_NE(process.err().find("output port: \"" + common + "\" names several ports:"),
                  std::string::npos)
            << process.err();
    }
    {
        // Refused on every server, whether it refuses the client (jackd) or opens it under
        // another name (PipeWire).
        const std::string name = unique("kg");
        live_process_t first({"--name", name});
        ASSERT_TRUE(wait_for_port(peer, name + ":in")) << first.err();
        live_process_t second({"--name", name});
        EXPECT_EQ(second.wait(exit_timeout), 2);
        EXPECT_EQ(second.err(), "keyglow: live: a JACK client named " + name +
                                    " exists already; choose another --name\n");
        EXPECT_TRUE(first.running());
        first.signal(SIGINT);
        EXPECT_EQ(first.wait(exit_timeout), 130) << first.err();
    }
}

// A unix socket listening at path, as a sound server's is, while it lives.
class listening_socket_t {
public:
    explicit listening_socket_t(const std::string& path) : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ||
            listen(fd_, 1))
            ADD_FAILURE() << "no socket at " << path;
    }
    ~listening_socket_t() {
        if (fd_ >= 0)
            ::close(fd_);
        std::remove(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Needs no server: the point is that there is none. Where jackd's libjack is in use and a
// PipeWire server's socket is there all the same (a desktop without the switch to PipeWire's
// libjack), the line says so: a user unit would otherwise fail start after start on it.
TEST(live_jack, no_server_is_an_error) {
    const std::string runtime = testing::TempDir() + unique("run");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string socket = runtime + "/pw-0";
    const std::string plain = "keyglow: live: no JACK server is running\n";
    enum class beside_t { nothing, a_file, a_listening_socket };
    const struct {
        const char* what;
        beside_t beside;
        std::string said;
    } cases[] = {
        {"nothing where PipeWire's socket would be", beside_t::nothing, plain},
        {"a file in its place", beside_t::a_file, plain},
        {"PipeWire's socket", beside_t::a_listening_socket,
         "keyglow: live: no JACK server is running; PipeWire listens at " + socket +
             ", which keyglow reaches only through PipeWire's libjack (pw-jack, or the system's "
             "switch to it)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // PipeWire's libjack would try to talk to a socket that never answers.
        if (c.beside == beside_t::a_listening_socket && jack_peer_t::pipewire())
            continue;
        std::optional<listening_socket_t> listening;
        if (c.beside == beside_t::a_file)
            std::ofstream(socket) << "not a socket";
        else if (c.beside == beside_t::a_listening_socket)
            listening.emplace(socket);
        live_process_t process({"--name", unique("kg")},
                               {"JACK_DEFAULT_SERVER=" + unique("none"), "PIPEWIRE_REMOTE=pw-0",
                                "PIPEWIRE_RUNTIME_DIR=" + runtime, "XDG_RUNTIME_DIR=" + runtime});
        EXPECT_EQ(process.wait(exit_timeout), 2);
        EXPECT_EQ(process.err(), c.said);
        listening.reset();
        std::remove(socket.c_str());
    }
    rmdir(runtime.c_str());
}

using striptest::bytes_t;

// The DDP frames that arrive until one shows lit pixels matching want, or the time runs out.
bool strip_shows(striptest::udp_receiver_t& receiver, const bytes_t& want) {
    const auto end = std::chrono::steady_clock::now() + reply_timeout;
    while (std::chrono::steady_clock::now() < end)
        if (auto p = receiver.next(100ms))
            for (const bytes_t& frame : striptest::ddp_frames({*p}))
                if (frame == want)
                    return true;
    return false;
}

TEST(live_jack, a_strip_follows_the_live_input_and_goes_dark_at_the_end) {
    REQUIRE_JACK();
    striptest::udp_receiver_t receiver;
    const std::string settings = testing::TempDir() + unique("strip") + ".json";
    std::ofstream(settings) << R"({"keys": 4, "layout": {"first_note": 60}})";
    rig_t rig(
        {"--settings", settings, "--strip", "ddp://127.0.0.1:" + std::to_string(receiver.port())});
    ASSERT_TRUE(rig.ready()) << rig.process->err();
    bytes_t pixels(4 * 3, 0);
    pixels[1 * 3 + 1] = 255; // key 2, MIDI 61 on channel 1: green
    rig.peer.send({0x90, 61, 100});
    EXPECT_TRUE(strip_shows(receiver, pixels));
    rig.process->signal(SIGINT);
    EXPECT_TRUE(strip_shows(receiver, bytes_t(4 * 3, 0)));
    EXPECT_EQ(rig.process->wait(exit_timeout), 130) << rig.process->err();
    EXPECT_EQ(rig.process->err(), rig.said_nothing());
    std::remove(settings.c_str());
}

} // namespace
} // namespace livetest

// The plug-in in jalv, a host we did not write, against a JACK server: a test client sends notes
// into jalv's MIDI input and reads the LED messages at its output. Controls are set on jalv's
// command line and through its console; a state saved through lilv is loaded with jalv -l; the
// LED reader connects late, as a controller after a reload does.
// Without a server (scripts/ci_lv2.sh starts one on the dummy driver) the tests skip.
#include "jack_peer.h"
#include "lilv_host.h"
#include "scratch_dir.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace lv2test {
namespace {

using namespace std::chrono_literals;
using livetest::bytes_t;
using livetest::jack_peer_t;
using livetest::unique;

// jalv as a child: commands on its standard input, its output in a file for failures.
class jalv_t {
public:
    jalv_t(const std::string& name, const std::vector<std::string>& args) {
        log_ = scratchtest::scratch() / (name + ".log");
        int in[2];
        if (pipe(in) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> all = {JALV, "-n", name, "-x"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("urn:keyglow:lv2:keyglow");
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {
            "LV2_PATH=" + std::filesystem::path(KEYGLOW_LV2_BUNDLE).parent_path().string()};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LV2_PATH=", 9) != 0)
                env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, JALV, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        stdin_ = in[1];
    }
    ~jalv_t() {
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(20ms);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    bool started() const { return pid_ > 0; }
    void command(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(write(stdin_, l.data(), l.size()), ssize_t(l.size()));
    }
    // What jalv printed, and how it ended if it did.
    std::string log() {
        std::ifstream f(log_);
        std::string text(std::istreambuf_iterator<char>(f), {});
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            text += WIFSIGNALED(status)
                        ? "\n[jalv killed by signal " + std::to_string(WTERMSIG(status)) + "]"
                        : "\n[jalv exited with " + std::to_string(WEXITSTATUS(status)) + "]";
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::filesystem::path log_;
};

// What a controller on the LED output shows, from every message it was sent.
struct shown_t {
    std::map<unsigned, unsigned> velocity;
    void take(const bytes_t& m) {
        if (m.size() == 3 && m[0] == 0x90)
            velocity[m[1]] = m[2];
    }
    std::map<unsigned, unsigned> lit() const {
        std::map<unsigned, unsigned> out;
        for (const auto& [note, v] : velocity)
            if (v)
                out[note] = v;
        return out;
    }
};

// jalv with the plug-in, its ports connected to a test client of our own. The plug-in sends its
// whole picture again after a second with nothing sent, so the checks look at what the
// controller shows rather than at each message.
struct rig_t {
    explicit rig_t(const std::vector<std::string>& args = {}, bool connect_leds = true)
        : peer(unique("peer")), name(unique("jalv")), jalv(name, args) {
        if (connect_leds)
            leds_wanted = true;
    }

    bool ready() {
        if (!peer.ok() || !jalv.started())
            return false;
        // jalv's ports take connections once its client is active, a while after they appear.
        bool in = false, out = !leds_wanted;
        for (int i = 0; i < 200 && !(in && out); ++i) {
            in = in || peer.connect(peer.out_port(), name + ":midi_in");
            out = out || peer.connect(name + ":led_out", peer.in_port());
            if (!(in && out))
                std::this_thread::sleep_for(50ms);
        }
        return in && out && peer.wait_connected(5s, true, leds_wanted);
    }
    bool connect_leds() {
        for (int i = 0; i < 100; ++i) {
            if (peer.connect(name + ":led_out", peer.in_port()))
                return peer.wait_connected(5s, false, true);
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Takes what arrives until the controller shows want, or the time is up; whether it did.
    bool until_lit(const std::map<unsigned, unsigned>& want, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (shown.lit() != want && std::chrono::steady_clock::now() < end)
            for (const auto& r : peer.take(1, 50ms)) {
                shown.take(r.bytes);
                notes_seen.insert(r.bytes.size() > 1 ? r.bytes[1] : 0);
            }
        return shown.lit() == want;
    }
    // Takes what arrives for a while.
    void listen(std::chrono::milliseconds time) { until_lit({{999, 0}}, time); }

    jack_peer_t peer;
    std::string name;
    jalv_t jalv;
    bool leds_wanted = false;
    shown_t shown;
    std::set<unsigned> notes_seen;
};

std::map<unsigned, unsigned> white_keys(unsigned color) {
    std::map<unsigned, unsigned> out;
    for (unsigned note = 21; note <= 108; ++note)
        if (std::set<unsigned>{0, 2, 4, 5, 7, 9, 11}.count(note % 12))
            out[note] = color;
    return out;
}

TEST(jalv, notes_light_the_keys_in_their_channels_colours) {
    REQUIRE_JACK();
    rig_t rig;
    ASSERT_TRUE(rig.ready()) << rig.jalv.log();
    rig.peer.send({0x90, 60, 100});
    EXPECT_TRUE(rig.until_lit({{60, 1}}, 5s)) << rig.jalv.log();
    rig.peer.send({0x91, 64, 100});
    EXPECT_TRUE(rig.until_lit({{60, 1}, {64, 3}}, 5s));
    rig.peer.send({0x80, 60, 0});
    EXPECT_TRUE(rig.until_lit({{64, 3}}, 5s));
}

TEST(jalv, controls_from_the_command_line_and_the_console_reach_the_output) {
    REQUIRE_JACK();
    rig_t rig({"-c", "transpose=12", "-c", "channel_1=2"});
    ASSERT_TRUE(rig.ready()) << rig.jalv.log();
    rig.peer.send({0x90, 48, 100});
    EXPECT_TRUE(rig.until_lit({{60, 2}}, 5s)) << rig.jalv.log();
    // MIDI behind direct notes; a scale (C major, red) then covers the held note.
    rig.jalv.command("scale_color = 3");
    rig.jalv.command("midi_prio = 3");
    rig.jalv.command("scale_mode = 1");
    EXPECT_TRUE(rig.until_lit(white_keys(3), 5s)) << rig.jalv.log();
    // A colour above red, and the enables as controls.
    rig.jalv.command("scale_color = 9");
    EXPECT_TRUE(rig.until_lit(white_keys(9), 5s));
    rig.jalv.command("midi_prio = 1");
    rig.jalv.command("direct_notes_green = 0");
    rig.jalv.command("scale_color = 1");
    EXPECT_TRUE(rig.until_lit({{60, 2}}, 5s)) << "green scale notes are off";
}

// A controller connected after the plug-in lit its keys, as after a session reload or when its
// reader starts late: the plug-in's whole picture reaches it within a second or so.
TEST(jalv, a_controller_connected_late_is_lit_without_a_control_change) {
    REQUIRE_JACK();
    rig_t rig({"-c", "scale_mode=1", "-c", "scale_color=3"}, false);
    ASSERT_TRUE(rig.ready()) << rig.jalv.log();
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(rig.connect_leds());
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.until_lit(white_keys(3), 5s)) << rig.jalv.log();
    const auto waited = std::chrono::steady_clock::now() - connected;
    ::testing::Test::RecordProperty(
        "waited_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    // A second of quiet, a cycle, and room for a loaded machine.
    EXPECT_LT(waited, 2500ms);
    EXPECT_EQ(rig.notes_seen.size(), 88u) << "the dark keys too";
}

// A state as a session keeps it: an instance in this process takes settings beyond the
// controls, and its own save goes into a state directory through lilv.
std::filesystem::path save_state_dir() {
    world_t world;
    const auto dir = scratchtest::scratch() / "state";
    plugin_t p(world);
    if (!p.ok())
        return dir;
    p.set("keys", 4);
    p.set("layout", 2);
    p.run({});
    p.restore_settings(R"({"layout": [60, 62, null, 64], "direct_keys": {"3": "red"},
                           "direct_notes": {"64": "orange"}, "channel_colors": {"5": "red"}})");
    if (LilvState* state = p.save_state()) {
        lilv_state_save(world.get(), &world.urids().map_feature, &world.urids().unmap_feature,
                        state, nullptr, dir.c_str(), "state.ttl");
        lilv_state_free(state);
    }
    return dir;
}

TEST(jalv, a_saved_state_loads_into_a_new_instance_and_lights_the_same) {
    REQUIRE_JACK();
    const auto dir = save_state_dir();
    ASSERT_TRUE(std::filesystem::exists(dir / "state.ttl"));
    rig_t rig({"-l", dir.string()});
    ASSERT_TRUE(rig.ready()) << rig.jalv.log();
    // What lit before the ports were connected went nowhere; the picture comes again by itself.
    // Key 4 (note 64) is orange; key 3 is red but has no note to be sent on.
    EXPECT_TRUE(rig.until_lit({{64, 2}}, 5s)) << rig.jalv.log();
    // Channel 5 red on key 2 (note 62).
    rig.peer.send({0x94, 62, 100});
    EXPECT_TRUE(rig.until_lit({{62, 3}, {64, 2}}, 5s));
    rig.peer.send({0x94, 61, 100});
    rig.listen(1500ms);
    EXPECT_EQ(rig.notes_seen.count(61), 0u) << "no key for note 61";
    EXPECT_EQ(rig.shown.lit(), (std::map<unsigned, unsigned>{{62, 3}, {64, 2}}));
}

} // namespace
} // namespace lv2test

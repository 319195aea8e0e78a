// The plug-in in jalv, a host we did not write, against a JACK server: a test client sends notes
// into jalv's MIDI input and reads the LED messages at its output. Controls are set on jalv's
// command line and through its console; a state saved through lilv is loaded with jalv -l.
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

// jalv with the plug-in, its ports connected to a test client of our own.
struct rig_t {
    explicit rig_t(const std::vector<std::string>& args = {})
        : peer(unique("peer")), name(unique("jalv")), jalv(name, args) {}

    bool ready() {
        if (!peer.ok() || !jalv.started())
            return false;
        // jalv's ports take connections once its client is active, a while after they appear.
        bool in = false, out = false;
        for (int i = 0; i < 200 && !(in && out); ++i) {
            in = in || peer.connect(peer.out_port(), name + ":midi_in");
            out = out || peer.connect(name + ":led_out", peer.in_port());
            if (!(in && out))
                std::this_thread::sleep_for(50ms);
        }
        return in && out && peer.wait_connected(5s);
    }
    std::vector<bytes_t> exchange(const bytes_t& message, size_t replies) {
        peer.send(message);
        std::vector<bytes_t> out;
        for (const auto& r : peer.take(replies, 5s))
            out.push_back(r.bytes);
        return out;
    }
    bool quiet() { return peer.take(1, 300ms).empty(); }

    jack_peer_t peer;
    std::string name;
    jalv_t jalv;
};

bytes_t led(unsigned note, unsigned color) {
    return {0x90, std::uint8_t(note), std::uint8_t(color)};
}

TEST(jalv, notes_light_the_keys_in_their_channels_colours) {
    REQUIRE_JACK();
    rig_t rig;
    ASSERT_TRUE(rig.ready()) << rig.jalv.log();
    EXPECT_EQ(rig.exchange({0x90, 60, 100}, 1), std::vector<bytes_t>{led(60, 1)}) << rig.jalv.log();
    EXPECT_EQ(rig.exchange({0x91, 64, 100}, 1), std::vector<bytes_t>{led(64, 3)});
    EXPECT_EQ(rig.exchange({0x80, 60, 0}, 1), std::vector<bytes_t>{led(60, 0)});
    EXPECT_TRUE(rig.quiet());
}

TEST(jalv, controls_from_the_command_line_and_the_console_reach_the_output) {
    REQUIRE_JACK();
    rig_t rig({"-c", "transpose=12", "-c", "channel_1=2"});
    ASSERT_TRUE(rig.ready()) << rig.jalv.log();
    EXPECT_EQ(rig.exchange({0x90, 48, 100}, 1), std::vector<bytes_t>{led(60, 2)}) << rig.jalv.log();
    // MIDI behind direct notes; a scale (C major, red) then covers the held note.
    rig.jalv.command("scale_color = 3");
    rig.jalv.command("midi_prio = 3");
    rig.jalv.command("scale_mode = 1");
    std::vector<bytes_t> got;
    for (const auto& r : rig.peer.take(52, 5s))
        got.push_back(r.bytes);
    // C major over 88 keys: 52 white keys, C4 among them turning from orange to red.
    ASSERT_EQ(got.size(), 52u) << rig.jalv.log();
    EXPECT_NE(std::find(got.begin(), got.end(), led(60, 3)), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), led(61, 3)), got.end());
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
    {
        rig_t rig({"-l", dir.string()});
        ASSERT_TRUE(rig.ready()) << rig.jalv.log();
        // jalv restores the controls a cycle or more after the state, so the lighting may pass
        // through the piano layout first; it settles.
        while (!rig.quiet()) {
        }
        // What lit before the ports were connected went nowhere: the master switch shows it
        // again. Key 4 (note 64) is orange; key 3 is red but has no note to be sent on.
        rig.jalv.command("enable = 0");
        std::vector<bytes_t> dark, lit;
        for (const auto& r : rig.peer.take(1, 5s))
            dark.push_back(r.bytes);
        rig.jalv.command("enable = 1");
        for (const auto& r : rig.peer.take(1, 5s))
            lit.push_back(r.bytes);
        EXPECT_EQ(dark, std::vector<bytes_t>{led(64, 0)}) << rig.jalv.log();
        EXPECT_EQ(lit, std::vector<bytes_t>{led(64, 2)});
        // Channel 5 red on key 2 (note 62).
        EXPECT_EQ(rig.exchange({0x94, 62, 100}, 1), std::vector<bytes_t>{led(62, 3)});
        rig.peer.send({0x94, 61, 100});
        EXPECT_TRUE(rig.quiet()) << "no key for note 61";
    }
}

} // namespace
} // namespace lv2test

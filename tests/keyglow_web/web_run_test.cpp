// The web view of a real run: the keyglow binary with --web, watched through its WebSocket and
// its endpoints on the loopback address.
#include "web_client.h"

#include "tool_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;
using tooltest::run_tool;
using tooltest::slurp;
using webtest::http_request;
using webtest::ws_client_t;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The demo's matrices as render writes them, one JSON line each without its newline.
std::vector<std::string> rendered_demo(const std::string& speed) {
    const tooltest::tool_result_t r = run_tool({"demo", "--speed", speed, "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A matrix of the run shows what a line of render does, whatever its time.
bool same_keys(const std::string& rendered, const json& matrix) {
    const json line = json::parse(rendered);
    return matrix.size() == 3 && line["wire"] == matrix["wire"] && line["leds"] == matrix["leds"];
}

// Render's lines as (time, line) pairs, parsed once.
struct rendered_t {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> times;
    explicit rendered_t(std::vector<std::string> all) : lines(std::move(all)) {
        for (const std::string& line : lines)
            times.push_back(json::parse(line)["t"].get<std::uint64_t>());
    }
};

// The same keys come again and again (the scale alone between notes), and a client may be sent
// only the newest of several: of render's matrices with the keys of matrix, the one nearest to
// it in time, and how far it is; nothing when none has its keys.
std::optional<std::pair<std::size_t, double>> nearest_rendered(const rendered_t& rendered,
                                                               const json& matrix) {
    const double t = double(matrix["t"].get<std::uint64_t>());
    std::optional<std::pair<std::size_t, double>> nearest;
    for (std::size_t j = 0; j < rendered.lines.size(); ++j)
        if (same_keys(rendered.lines[j], matrix)) {
            const double gap = std::abs(t - double(rendered.times[j]));
            if (!nearest || gap < nearest->second)
                nearest = {j, gap};
        }
    return nearest;
}

// keyglow started with args, standard output and error in files, stopped at the end.
class running_t {
public:
    explicit running_t(std::vector<std::string> args)
        : scratch_("keyglow_web_run"), out_(scratch_.path() / "out"),
          err_(scratch_.path() / "err") {
        pid_ = tooltest::spawn_tool(args, {"/dev/null", out_.string(), err_.string()});
    }
    ~running_t() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            tooltest::wait_tool(pid_, 10s);
        }
    }
    running_t(const running_t&) = delete;
    running_t& operator=(const running_t&) = delete;

    // The address line keyglow says it serves on, once it has said it.
    std::string url() {
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            const std::string err = slurp(err_);
            if (err.find('\n') != std::string::npos)
                return err.substr(0, err.find('\n'));
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }
    std::uint16_t port() {
        const std::string line = url();
        const auto colon = line.rfind(':');
        return colon == std::string::npos ? 0 : std::uint16_t(std::stoul(line.substr(colon + 1)));
    }
    // The exit status once keyglow ends by itself, -1 if it did not within timeout.
    int wait(std::chrono::milliseconds timeout = 60s) {
        const std::optional<int> raw = tooltest::wait_tool(pid_, timeout);
        status_ = raw && WIFEXITED(*raw) ? WEXITSTATUS(*raw) : -1;
        return *status_;
    }
    void interrupt() const { kill(pid_, SIGINT); }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    pid_t pid() const { return pid_; }

private:
    scratchtest::scratch_dir_t scratch_;
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// What one client got over a whole run, in order.
std::vector<std::string> read_all(ws_client_t& client, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> got;
    const auto deadline = clock_type::now() + limit;
    while (clock_type::now() < deadline) {
        const std::optional<std::string> message = client.read(100ms);
        if (message)
            got.push_back(*message);
        else if (!client.open())
            break;
    }
    return got;
}

std::size_t resident_kib(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

TEST(WebRun, DemoShowsRendersMatricesWithEachNoteFallingBeforeItsKeyLights) {
    constexpr std::uint64_t late_us = 500'000;
    const std::vector<std::string> rendered = rendered_demo("4");
    ASSERT_GT(rendered.size(), 100u);
    running_t run({"demo", "--speed", "4", "--web", "0"});
    const std::string url = run.url();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.back(), '/');
    EXPECT_EQ(url.find("token"), std::string::npos);
    ws_client_t client(run.port());
    ASSERT_EQ(client.status(), 101u);
    const std::vector<std::string> got = read_all(client);
    EXPECT_EQ(run.wait(), 0) << run.err();

    ASSERT_FALSE(got.empty());
    EXPECT_EQ(json::parse(got.front()),
              json::parse(R"({"type":"hello","controls":["pause","resume"]})"));
    const rendered_t by_time(rendered);
    std::size_t matrices = 0, lit = 0;
    std::vector<std::string> unmatched;
    std::optional<json> keyboard, notes;
    std::vector<int> shown;
    std::string last_matrix = "{}";
    const std::vector<int> resting = json::parse(rendered.back())["leds"];
    for (const std::string& text : got) {
        const json message = json::parse(text);
        if (message.value("type", "") == "keyboard")
            keyboard = message;
        if (message.value("type", "") == "notes")
            notes = message;
        if (message.contains("type"))
            continue;
        ++matrices;
        last_matrix = text;
        // Render's matrices, those the client skipped only missing; the run
        // stamps them with its own clock, near render's song positions. A loaded machine may
        // run a tick late, and that tick then takes in notes render ticked apart: a picture
        // render never showed, which is counted, not matched.
        if (const auto match = nearest_rendered(by_time, message)) {
            EXPECT_LE(match->second, 1e6) << text;
        } else {
            unmatched.push_back(text);
        }
        ASSERT_TRUE(keyboard && notes) << "a matrix before the keyboard and the notes";
        const auto t = message["t"].get<std::uint64_t>();
        const std::vector<int> leds = message["leds"];
        shown.resize(leds.size());
        for (std::size_t i = 0; i < leds.size(); ++i) {
            // The demo's scale lights keys of its own from the start; a note lights a key in
            // another color than the scale's, or a key off the scale.
            if (leds[i] != 0 && leds[i] != shown[i] && leds[i] != resting[i]) {
                ++lit;
                // A loaded machine's run may light a key late, even past its note's end.
                bool falling = false;
                for (const json& n : (*notes)["notes"])
                    falling |= n["key"] == i + 1 && n["from"].get<std::uint64_t>() <= t + 1000 &&
                               t < n["to"].get<std::uint64_t>() + late_us;
                EXPECT_TRUE(falling)
                    << "key " << i + 1 << " lit at " << t
                    << " with no note falling onto it in the notes of " << (*notes)["t"] << ": "
                    << (*notes)["notes"].dump().substr(0, 400);
            }
            shown[i] = leds[i];
        }
    }
    EXPECT_GT(matrices, 20u);
    EXPECT_GT(lit, 20u);
    EXPECT_LE(unmatched.size() * 4, matrices)
        << "most matrices are render's; not: " << (unmatched.empty() ? "" : unmatched.front());
    EXPECT_TRUE(same_keys(rendered.back(), json::parse(last_matrix)))
        << "the run ends on render's last matrix: " << last_matrix;
    ASSERT_TRUE(keyboard);
    EXPECT_EQ((*keyboard)["keys"], 88);
    EXPECT_EQ((*keyboard)["drawing"], "piano");
}

TEST(WebRun, SettingsAreShownAndANewOneOrACommandIsRefusedWhereTheRunTakesNone) {
    const scratchtest::scratch_dir_t scratch("keyglow_web_settings");
    const std::string settings = (scratch.path() / "s.json").string();
    const std::string text =
        "// ours\n{\"keys\": 61, \"strip\": {\"palette\": {\"green\": \"#123456\"}}}\n";
    std::ofstream(settings) << text;
    running_t run({"demo", "--settings", settings, "--web", "127.0.0.1:0"});
    const std::uint16_t port = run.port();
    ASSERT_NE(port, 0) << run.err();

    const webtest::http_reply_t got = http_request(port, "GET", "/settings");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, text);
    const webtest::http_reply_t put = http_request(port, "PUT", "/settings", {}, "{}");
    EXPECT_EQ(put.status, 400u);
    EXPECT_EQ(put.body, "demo: this run keeps the settings it began with (live and learn take "
                        "new ones)\n");
    for (const json& command :
         {json{{"command", "restart"}}, json{{"command", "mode"}, {"mode", "wait"}},
          json{{"command", "loop"}, {"bars", nullptr}}}) {
        const webtest::http_reply_t control =
            http_request(port, "POST", "/control", {}, command.dump());
        EXPECT_EQ(control.status, 400u) << command;
        EXPECT_EQ(control.body, "control: command: '" + command["command"].get<std::string>() +
                                    "' is not offered in this run\n")
            << control.body;
    }
    ws_client_t client(port);
    std::optional<json> keyboard;
    for (auto deadline = clock_type::now() + 5s; !keyboard && clock_type::now() < deadline;)
        if (const auto message = client.read(100ms))
            if (json::parse(*message).value("type", "") == "keyboard")
                keyboard = json::parse(*message);
    ASSERT_TRUE(keyboard);
    EXPECT_EQ((*keyboard)["keys"], 61);
    EXPECT_EQ((*keyboard)["palette"]["1"], "#123456");

    run.interrupt();
    EXPECT_EQ(run.wait(), 130) << run.err();
}

// The run's messages as they come, a matrix being one without a type.
class watched_t {
public:
    explicit watched_t(std::uint16_t port) : client_(port) {}
    // Reads until a message for which done(message) holds; false if the run ended or 20 s went
    // by first. Every message read is kept.
    template <class Done> bool until(Done done) {
        for (auto deadline = clock_type::now() + 20s; clock_type::now() < deadline;) {
            const std::optional<std::string> text = client_.read(100ms);
            if (!text) {
                if (!client_.open())
                    return false;
                continue;
            }
            got.push_back(json::parse(*text));
            if (done(got.back()))
                return true;
        }
        return false;
    }
    void rest() {
        for (const std::string& text : read_all(client_))
            got.push_back(json::parse(text));
    }
    std::vector<json> got;

private:
    ws_client_t client_;
};

bool is_matrix(const json& message) {
    return !message.contains("type");
}
bool is_notes(const json& message) {
    return message.value("type", "") == "notes";
}

webtest::http_reply_t command(std::uint16_t port, const char* name) {
    return http_request(port, "POST", "/control", {}, json{{"command", name}}.dump());
}

TEST(WebRun, APausedSongStandsStillAndGoesOnWhereItStopped) {
    const std::vector<std::string> rendered = rendered_demo("2");
    running_t run({"demo", "--speed", "2", "--every-matrix", "--web", "0"});
    const std::uint16_t port = run.port();
    ASSERT_NE(port, 0) << run.err();
    watched_t watched(port);
    std::size_t matrices = 0;
    ASSERT_TRUE(watched.until([&](const json& m) { return is_matrix(m) && ++matrices == 20; }));

    const webtest::http_reply_t paused = command(port, "pause");
    EXPECT_EQ(paused.status, 200u);
    EXPECT_EQ(paused.body, "ok\n");
    EXPECT_EQ(command(port, "pause").status, 200u) << "pausing twice is pausing";
    ASSERT_TRUE(watched.until(
        [](const json& m) { return m.value("type", "") == "transport" && m["paused"] == true; }));
    // Matrices already on their way as the run paused may still come while the run's host thread,
    // on a loaded machine, takes a while to come to the pause.
    std::size_t standing = 0;
    ASSERT_TRUE(watched.until(
        [&](const json& m) { return is_notes(m) && m["rate"] == 0 && ++standing == 5; }));
    const json stood = watched.got.back();
    const std::size_t still_from = watched.got.size();
    // Long enough that a run whose clock went on would be far from render's song positions.
    ASSERT_TRUE(watched.until([&](const json& m) { return is_notes(m) && ++standing == 30; }));
    for (std::size_t i = still_from; i < watched.got.size(); ++i) {
        const json& m = watched.got[i];
        ASSERT_FALSE(is_matrix(m)) << "a matrix while paused: " << m.dump();
        if (is_notes(m)) {
            EXPECT_EQ(m["rate"], 0);
            EXPECT_EQ(m["t"], stood["t"]);
            EXPECT_EQ(m["notes"], stood["notes"]);
        }
    }

    EXPECT_EQ(command(port, "resume").status, 200u);
    watched.rest();
    EXPECT_EQ(run.wait(), 0) << run.err();
    // Nothing lost: every matrix reached standard output.
    EXPECT_EQ(lines_of(run.out()).size(), rendered.size());

    const rendered_t by_time(rendered);
    std::size_t after = 0, unmatched = 0;
    bool resumed = false, moved = false;
    json last;
    for (std::size_t i = still_from; i < watched.got.size(); ++i) {
        const json& m = watched.got[i];
        if (m.value("type", "") == "transport")
            resumed |= m["paused"] == false;
        if (is_notes(m) && resumed && m["rate"] == 1) {
            // The clock goes on from where it stood.
            if (!moved) {
                EXPECT_LT(m["t"].get<std::uint64_t>(), stood["t"].get<std::uint64_t>() + 1'000'000);
            }
            moved = true;
        }
        if (!is_matrix(m))
            continue;
        ASSERT_TRUE(resumed) << "a matrix before the resume: " << m.dump();
        last = m;
        ++after;
        // A late tick's picture render never showed is counted, as above.
        if (const auto match = nearest_rendered(by_time, m)) {
            // The matrices' times leave the pause out, as the notes' do.
            EXPECT_LE(match->second, 1e6) << m;
        } else {
            ++unmatched;
        }
    }
    EXPECT_LE(unmatched * 4, after) << "most matrices after the resume are render's";
    EXPECT_TRUE(moved);
    EXPECT_TRUE(same_keys(rendered.back(), last))
        << "the run ends on render's last matrix: " << last;
}

TEST(WebRun, CtrlCWhilePausedEndsDark) {
    // Dark but for the demo's own scale, as every run of it ends.
    const std::vector<std::string> rendered = rendered_demo("1");
    running_t run({"demo", "--every-matrix", "--web", "0"});
    const std::uint16_t port = run.port();
    ASSERT_NE(port, 0) << run.err();
    watched_t watched(port);
    std::size_t matrices = 0;
    ASSERT_TRUE(watched.until([&](const json& m) { return is_matrix(m) && ++matrices == 10; }));
    ASSERT_EQ(command(port, "pause").status, 200u);
    std::size_t standing = 0;
    ASSERT_TRUE(watched.until(
        [&](const json& m) { return is_notes(m) && m["rate"] == 0 && ++standing == 3; }));
    run.interrupt();
    watched.rest();
    EXPECT_EQ(run.wait(), 130) << run.err();
    json last;
    for (const json& m : watched.got)
        if (is_matrix(m))
            last = m;
    EXPECT_TRUE(same_keys(rendered.back(), last)) << "the run ends dark: " << last;
}

TEST(WebRun, ABadAddressIsRefusedBeforeTheRun) {
    struct bad_t {
        std::vector<std::string> args;
        std::string said;
    };
    const bad_t cases[] = {
        {{"demo", "--web", "x"}, "--web"},
        {{"demo", "--web", "127.0.0.1:65536"}, "--web"},
        {{"demo", "--web", "localhost:80"}, "--web"},
        {{"play", "song.mid", "--web", ""}, "--web"},
        {{"demo", "--web", "0", "-o", "x.jsonl"}, "--web"},
        {{"learn", "song.mid", "--take", "take.mid", "--web", "0"}, "--web"},
        // The address of no interface here.
        {{"demo", "--web", "192.0.2.1:0"}, "keyglow: demo: --web: "},
    };
    const scratchtest::scratch_dir_t scratch("keyglow_web_bad");
    for (const char* name : {"song.mid", "take.mid"})
        std::ofstream(scratch.path() / name) << "";
    for (bad_t c : cases) {
        for (std::string& arg : c.args)
            if (arg.ends_with(".mid"))
                arg = (scratch.path() / arg).string();
        const tooltest::tool_result_t r = run_tool(c.args, {}, 20s);
        EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("http://"), std::string::npos) << r.err;
    }
}

TEST(WebRun, FiftyClientsOneStalledLeaveTheSongOnTimeAndMemoryFlat) {
    const std::vector<std::string> rendered = rendered_demo("3");
    running_t run({"demo", "--speed", "3", "--every-matrix", "--web", "0"});
    const std::uint16_t port = run.port();
    ASSERT_NE(port, 0) << run.err();
    // The stalled one never reads, through a small receive buffer, so its socket fills at once.
    ws_client_t stalled(port, {}, 4096);
    ASSERT_EQ(stalled.status(), 101u);
    constexpr std::size_t readers = 49;
    std::vector<std::string> last(readers);
    std::vector<std::size_t> counts(readers);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
            ws_client_t client(port);
            for (const std::string& text : read_all(client))
                if (text.find("\"type\"") == std::string::npos) {
                    last[i] = text;
                    ++counts[i];
                }
        });
    std::vector<std::size_t> resident;
    while (kill(run.pid(), 0) == 0 && resident.size() < 400) {
        const std::size_t kib = resident_kib(run.pid());
        if (kib == 0)
            break;
        resident.push_back(kib);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(run.wait(), 0) << run.err();
    for (std::thread& t : threads)
        t.join();

    // Played through: every matrix reached standard output, the last one the song's end.
    EXPECT_EQ(lines_of(run.out()).size(), rendered.size());
    for (std::size_t i = 0; i < readers; ++i) {
        EXPECT_TRUE(!last[i].empty() && same_keys(rendered.back(), json::parse(last[i])))
            << "client " << i << " ended on " << last[i];
        EXPECT_GT(counts[i], 1u) << "client " << i;
    }
    ASSERT_GT(resident.size(), 20u);
    if (sanitized)
        return; // the sanitizer holds freed memory back for a while: resident memory grows
    // From a quarter of the run to its end, with every client connected, memory stays put.
    const std::size_t at_quarter = resident[resident.size() / 4];
    const std::size_t most =
        *std::max_element(resident.begin() + std::ptrdiff_t(resident.size() / 4), resident.end());
    EXPECT_LT(most, at_quarter + 8 * 1024) << "resident KiB from " << at_quarter << " to " << most;
}

} // namespace

// What README.md shows a new user holds: its settings example lights every key it names, and
// the quick start's demo says what it played when its output is not a terminal.
#include "keyglow_core/settings/settings.h"
#include "keyglow_host/song_run.h"
#include "pickup_piece.h"
#include "render_fixture.h"
#include "scratch_dir.h"
#include "song_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace kc = keyglow_core;
using songtest::message;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first JSON block after the heading.
std::string json_block_after(const std::string& text, const std::string& heading) {
    const size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos)
        return {};
    const size_t open = text.find("```json\n", at);
    const size_t close = text.find("\n```", open + 8);
    if (open == std::string::npos || close == std::string::npos)
        return {};
    return text.substr(open + 8, close - open - 8);
}

TEST(readme, the_settings_example_shows_every_entry) {
    const std::string json = json_block_after(slurp(README), "### Settings");
    ASSERT_FALSE(json.empty()) << "README.md has a JSON block after ### Settings";
    EXPECT_EQ(slurp(LIVE_SETTINGS), json + "\n") << "the user service's example settings are these";
    keyglow_host::play_options_t options;
    options.settings = kc::parse_settings(json, "README.md");
    ASSERT_EQ(options.settings.keys, 61u);

    // Key k is MIDI note 35 + k. Notes held on channels 1, 2, 3 and 10 from 1 ms to 100 ms.
    kc::midi_song_t song;
    song.tracks.emplace_back();
    const struct {
        uint8_t channel;
        uint8_t note;
    } held[] = {{1, 40}, {2, 41}, {3, 42}, {10, 44}};
    for (const auto& h : held)
        song.tracks[0].push_back(message(1000, uint8_t(0x90 | (h.channel - 1)), h.note, 100));
    for (const auto& h : held)
        song.tracks[0].push_back(message(100000, uint8_t(0x80 | (h.channel - 1)), h.note, 0));
    song.duration_us = 200000;
    const std::vector<kc::led_frame_t> frames =
        songtest::rendered_frames(kc::streamed_song_t::from_song(song), options);
    ASSERT_FALSE(frames.empty());

    auto shown_at = [&frames](uint64_t t) {
        std::vector<uint8_t> leds(61, 0);
        for (const kc::led_frame_t& f : frames)
            if (f.time_us <= t)
                leds = f.bytes;
        return leds;
    };
    const struct {
        const char* what;
        unsigned key;
        uint8_t while_held; // at 50 ms
        uint8_t after;      // at the end
    } cases[] = {
        {"direct key 1 over the scale's C", 1, 3, 3},
        {"direct key 61 over the scale's C", 61, 3, 3},
        {"direct note 60 over the scale's C", 25, 3, 3},
        {"the scale: D", 3, 2, 2},
        {"not in the scale: C#", 2, 0, 0},
        {"channel 1 green over the scale's E", 5, 1, 2},
        {"channel 2 red over the scale's F", 6, 3, 2},
        {"channel 3 in colour 4, enabled for MIDI", 7, 4, 0},
        {"channel 10 off", 9, 0, 0},
    };
    const std::vector<uint8_t> held_leds = shown_at(50000);
    const std::vector<uint8_t> end_leds = shown_at(song.duration_us);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(held_leds[c.key - 1], c.while_held) << "key " << c.key << " while held";
        EXPECT_EQ(end_leds[c.key - 1], c.after) << "key " << c.key << " at the end";
    }
}

struct run_result_t {
    int status;
    std::string out;
};

run_result_t run(const std::string& args) {
    const fs::path out = scratchtest::scratch() / "out";
    const std::string cmd =
        std::string(KEYGLOW_BINARY) + " " + args + " </dev/null >" + out.string() + " 2>/dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out)};
}

size_t lines_of(const std::string& text, const std::string& prefix = "") {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

TEST(readme, the_demo_into_a_pipe_prints_a_summary_and_every_matrix_on_request) {
    const run_result_t summary = run("demo --speed 40");
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(lines_of(summary.out), 2u) << summary.out;
    EXPECT_EQ(summary.out.rfind("keyglow demo: ", 0), 0u) << summary.out;
    EXPECT_NE(summary.out.find(" LED matrices "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("--every-matrix"), std::string::npos) << summary.out;

    const run_result_t every = run("demo --speed 40 --every-matrix");
    EXPECT_EQ(every.status, 0);
    const size_t matrices = lines_of(every.out, "t=");
    EXPECT_GT(matrices, 100u);
    EXPECT_EQ(matrices, lines_of(every.out)) << "nothing but matrices";
    std::string counted = " ";
    counted += std::to_string(matrices);
    counted += " LED matrices ";
    EXPECT_NE(summary.out.find(counted), std::string::npos)
        << "the summary counts the matrices that --every-matrix prints\n"
        << summary.out;
}

// The practice walk-through's commands, each followed by the lines it prints ("#   " each), run
// on the minuet and the take it describes: what README shows is what a run prints.
TEST(readme, the_practice_walk_through_shows_what_its_runs_print) {
    const std::string text = slurp(README);
    const size_t from = text.find("\n### Practice\n"), to = text.find("\n### Settings\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const fs::path dir = scratchtest::scratch();
    smftest::pickup_piece(dir / "minuet.mid");
    smftest::pickup_take(dir / "me.mid");
    std::istringstream in(text.substr(from, to - from));
    std::vector<std::pair<std::string, std::string>> runs; // the command's arguments, its output
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("keyglow ", 0) == 0 && line.find("minuet.mid") != std::string::npos)
            runs.push_back({line.substr(8), ""});
        else if (line.rfind("#   ", 0) == 0 && !runs.empty())
            runs.back().second += line.substr(4) + "\n";
    }
    ASSERT_EQ(runs.size(), 3u) << "info, learn in wait mode, learn in follow mode";
    for (const auto& [args, shown] : runs) {
        SCOPED_TRACE(args);
        const std::string cmd = "cd '" + dir.string() + "' && " + KEYGLOW_BINARY + " " + args +
                                " </dev/null >out 2>/dev/null";
        const int raw = std::system(cmd.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
        EXPECT_EQ(slurp(dir / "out"), shown);
    }
}

} // namespace

// keyglow learn against recorded takes, through the binary: the keys shown, the summary, and bad
// choices refused.
#include "keyglow_core/midi/midifile.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "song_fixture.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace kc = keyglow_core;
using songtest::message;
using tooltest::run_tool;
using tooltest::slurp;

using scratchtest::scratch;

fs::path write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::path p = scratch() / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

fs::path song_file(const std::string& name, std::vector<kc::timed_message_t> messages,
                   std::uint64_t duration) {
    const fs::path p = scratch() / name;
    songtest::write_song(p, std::move(messages), duration);
    return p;
}

// Melody C4 then E4 on channel 1, a bass C3 on channel 2.
fs::path two_notes() {
    return song_file("song.mid",
                     {message(0, 0x91, 48, 90), message(0, 0x90, 60, 90),
                      message(400'000, 0x80, 60, 0), message(500'000, 0x90, 64, 90),
                      message(900'000, 0x80, 64, 0), message(900'000, 0x81, 48, 0)},
                     1'000'000);
}

// C4 right, D4 wrong, E4 right.
fs::path take_file() {
    return song_file("take.mid",
                     {message(100'000, 0x90, 60, 80), message(300'000, 0x80, 60, 0),
                      message(400'000, 0x90, 62, 80), message(450'000, 0x80, 62, 0),
                      message(700'000, 0x90, 64, 80), message(900'000, 0x80, 64, 0)},
                     1'000'000);
}

// The LED byte of a key on every line of a JSON lines file.
std::vector<int> key_over_time(const fs::path& jsonl, unsigned key) {
    std::vector<int> colors;
    std::istringstream lines(slurp(jsonl));
    std::string line;
    while (std::getline(lines, line)) {
        const std::string leds = line.substr(line.find("\"leds\":[") + 8);
        std::istringstream bytes(leds);
        int value = 0;
        char comma = 0;
        for (unsigned k = 1; k <= key && bytes >> value; ++k)
            bytes >> comma;
        colors.push_back(value);
    }
    return colors;
}

// Each value once, in the order it first came: what the key went through.
std::vector<int> changes(const std::vector<int>& colors) {
    std::vector<int> out;
    for (int c : colors)
        if (out.empty() || out.back() != c)
            out.push_back(c);
    return out;
}

TEST(learn, a_take_lights_what_to_play_and_how_it_was_played_and_sums_it_up) {
    const fs::path out = scratch() / "out.jsonl", report = scratch() / "report.json";
    const auto r = run_tool({"learn", two_notes().string(), "--take", take_file().string(),
                             "--channels", "1", "-o", out.string(), "--report", report.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "notes asked 2, right 2, wrong 1, missed 0\n");
    EXPECT_EQ(slurp(report), R"({"mode":"wait","total":{"asked":2,"right":2,"wrong":1,"missed":0},)"
                             R"("loops":[{"asked":2,"right":2,"wrong":1,"missed":0}]})"
                             "\n");
    // Piano keys: C4 is key 40, D4 key 42, E4 key 44. Now 4, coming orange 2, right green 1,
    // wrong red 3; the bass on channel 2 is not the player's part and never shows.
    EXPECT_EQ(changes(key_over_time(out, 40)), (std::vector<int>{4, 1, 0}));
    EXPECT_EQ(changes(key_over_time(out, 42)), (std::vector<int>{0, 3, 0}));
    EXPECT_EQ(changes(key_over_time(out, 44)), (std::vector<int>{0, 2, 4, 1, 0}));
    EXPECT_EQ(changes(key_over_time(out, 28)), (std::vector<int>{0}));
}

TEST(learn, the_left_hand_below_the_split_and_follow_mode_timing) {
    const fs::path report = scratch() / "left.json";
    auto r = run_tool({"learn", two_notes().string(), "--take", take_file().string(), "--hand",
                       "left", "--split", "60", "--report", report.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "notes asked 1, right 0, wrong 3, missed 1\n");

    r = run_tool({"learn", two_notes().string(), "--take", take_file().string(), "--channels", "1",
                  "--mode", "follow"});
    ASSERT_EQ(r.status, 0) << r.err;
    // C4 comes 100 ms after it is due, E4 200 ms: 150 ms late on average, 50 ms either side.
    EXPECT_EQ(r.out,
              "notes asked 2, right 2, wrong 1, missed 0, timing +150.0 ms (spread 50.0 ms)\n");
}

// Division 96 at 500000 µs a quarter: two bars of 4/4, 2 s each, a note in each.
fs::path two_bars() {
    using namespace smftest;
    return write_file("bars.mid", header(0, 1, 96) + track(bytes_t{0x00, 0x90, 60, 90} +
                                                           var_length(384) + bytes_t{0x90, 67, 90} +
                                                           var_length(384) + bytes_t{0x80, 67, 0}));
}

TEST(learn, a_loop_over_bars_counts_each_pass) {
    const fs::path take =
        song_file("loop_take.mid",
                  {message(100'000, 0x90, 67, 80), message(200'000, 0x80, 67, 0),
                   message(2'300'000, 0x90, 67, 80), message(2'400'000, 0x80, 67, 0)},
                  4'500'000);
    // Until the take ends (0): its last half second of silence starts no pass of its own.
    for (const char* loops : {"2", "0"}) {
        const auto r = run_tool({"learn", two_bars().string(), "--take", take.string(), "--from",
                                 "2", "--to", "2", "--loops", loops});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "notes asked 2, right 2, wrong 0, missed 0\n"
                         "  loop 1: notes asked 1, right 1, wrong 0, missed 0\n"
                         "  loop 2: notes asked 1, right 1, wrong 0, missed 0\n")
            << "--loops " << loops;
    }
}

// At the slowest tempo a file can hold, one tick a quarter, the longest delta is 142 years.
fs::path gap_file(const std::string& name, std::uint8_t first, std::uint8_t second) {
    using namespace smftest;
    return write_file(name,
                      header(0, 1, 1) + track(bytes_t{0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF,
                                                      0x00, 0x90, first, 80, 0x01, 0x80, first, 0} +
                                              var_length(0x0FFFFFFF) +
                                              bytes_t{0x90, second, 80, 0x01, 0x80, second, 0}));
}

TEST(learn, silence_is_jumped_over_however_long) {
    const fs::path song = gap_file("gap_song.mid", 60, 64);
    const fs::path take = gap_file("gap_take.mid", 60, 64);
    // Played on the second note of the song after 142 years of silence in the take too.
    const fs::path late_take = gap_file("late_take.mid", 64, 60);
    struct row_t {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<row_t> rows = {
        {{song.string(), "--take", take.string()}, "notes asked 2, right 2, wrong 0, missed 0\n"},
        {{song.string(), "--take", take.string(), "--mode", "follow"},
         "notes asked 2, right 2, wrong 0, missed 0, timing +0.0 ms (spread 0.0 ms)\n"},
        {{song.string(), "--take", late_take.string()},
         "notes asked 1, right 1, wrong 1, missed 0\n"},
        {{two_notes().string(), "--take", take.string(), "--channels", "1"},
         "notes asked 2, right 2, wrong 0, missed 0\n"},
    };
    for (const row_t& row : rows) {
        std::vector<std::string> args = {"learn"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(row.args[2] + (row.args.size() > 3 ? " " + row.args[3] : ""));
        // A millisecond a tick would take days here.
        const auto r = run_tool(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
}

TEST(learn, render_with_sustain_keeps_a_key_lit_until_the_pedal_comes_up) {
    const fs::path song = song_file("pedal.mid",
                                    {message(0, 0xB0, 64, 127), message(0, 0x90, 60, 90),
                                     message(100'000, 0x80, 60, 0), message(500'000, 0xB0, 64, 0)},
                                    600'000);
    // The time of the line on which C4 (key 40) goes dark.
    auto dark_at = [&](std::vector<std::string> extra) {
        const fs::path out = scratch() / "pedal.jsonl";
        std::vector<std::string> args = {"render", song.string(), "-o", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream lines(slurp(out));
        std::string line, last;
        const std::vector<int> key = key_over_time(out, 40);
        for (std::size_t i = 0; std::getline(lines, line); ++i)
            if (i > 0 && key[i] == 0 && key[i - 1] != 0)
                last = line.substr(5, line.find(',') - 5);
        return last;
    };
    EXPECT_EQ(dark_at({}), "100000");
    EXPECT_EQ(dark_at({"--sustain"}), "500000");
}

TEST(learn, bad_choices_are_refused_with_status_2) {
    struct row_t {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<row_t> rows = {
        {{"--channels", "5"},
         "keyglow: learn: the chosen part has no notes to play there; the song's tracks: track 1: "
         "channel 1, 2 notes, C4..G4 (keyglow info "},
        {{"--from", "3", "--to", "9"},
         "keyglow: learn: bars 3..9 are not within the song's bars 1..2\n"},
        {{"--tracks", "4"},
         "keyglow: learn: track 4 is not in the song (1 track); the song's tracks: track 1: "
         "channel 1, 2 notes, C4..G4 (keyglow info "},
        {{"--mode", "sideways"}, "sideways"},
        {{"--split", "200"}, "200"},
    };
    for (const row_t& row : rows) {
        std::vector<std::string> args = {"learn", two_bars().string(), "--take",
                                         take_file().string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = run_tool(args);
        SCOPED_TRACE(row.args[0]);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
}

} // namespace

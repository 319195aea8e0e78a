// keyglow learn against recorded takes, through the binary: the keys shown, the summary, and bad
// choices refused.
#include "keyglow_cli/commands/practice_report.h"
#include "keyglow_core/midi/midifile.h"
#include "pickup_piece.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "song_fixture.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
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

// The file is complete once this returns, because the temporary stream closes at the end of its
// statement. The cast is there because the stream writes char, not uint8_t.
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

// The file's hash as coreutils computes it, apart from keyglow's own.
std::string sha256_of(const fs::path& file) {
    // The single quotes keep a path with spaces in it as one shell argument.
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char hex[65] = "";
    if (pipe) {
        // The command prints the hash, blanks and the file name; %64s stops after the 64 hex
        // digits and leaves room in the 65 bytes for the closing zero. If the command cannot be
        // started or prints nothing, the result is an empty string.
        if (std::fscanf(pipe, "%64s", hex) != 1)
            hex[0] = 0;
        pclose(pipe);
    }
    return hex;
}

// Melody C4 then E4 on channel 1, a bass C3 on channel 2.
fs::path two_notes() {
    // Each call writes song.mid again with the same bytes, so a test may call this several times,
    // even just to hash the file. C4 is due at 0 and E4 at 500 ms; the bass sounds from 0 to 900
    // ms.
    return song_file("song.mid",
                     {message(0, 0x91, 48, 90), message(0, 0x90, 60, 90),
                      message(400'000, 0x80, 60, 0), message(500'000, 0x90, 64, 90),
                      message(900'000, 0x80, 64, 0), message(900'000, 0x81, 48, 0)},
                     1'000'000);
}

// C4 right, D4 wrong, E4 right.
fs::path take_file() {
    // C4 comes 100 ms after it is due in two_notes and E4 200 ms after. D4 at 400 ms is not in
    // that song at all. The expected bars and timings of the tests below rest on these distances.
    return song_file("take.mid",
                     {message(100'000, 0x90, 60, 80), message(300'000, 0x80, 60, 0),
                      message(400'000, 0x90, 62, 80), message(450'000, 0x80, 62, 0),
                      message(700'000, 0x90, 64, 80), message(900'000, 0x80, 64, 0)},
                     1'000'000);
}

// The LED byte of a key on every line of a JSON lines file.
std::vector<int> key_over_time(const fs::path& jsonl, unsigned key) {
    // The result has one entry for each line of the file, so index i is the state at line i. Keys
    // count from 1, the lowest key of the piano, which makes a key its MIDI note less 20: note 60
    // is key 40.
    std::vector<int> colors;
    std::istringstream lines(slurp(jsonl));
    std::string line;
    while (std::getline(lines, line)) {
        // The 8 skips the marker itself, so that the text starts at the first number of the array.
        const std::string leds = line.substr(line.find("\"leds\":[") + 8);
        std::istringstream bytes(leds);
        int value = 0;
        char comma = 0;
        // Each turn reads one number and then the separator behind it, so after k turns value
        // holds the byte of key k. For key 40 the first 39 numbers are read and dropped.
        for (unsigned k = 1; k <= key && bytes >> value; ++k)
            bytes >> comma;
        colors.push_back(value);
    }
    return colors;
}

// Each value once, in the order it first came: what the key went through.
std::vector<int> changes(const std::vector<int>& colors) {
    // Only neighbours are compared, so a value that comes back later is listed again: 0, 0, 3, 3,
    // 0 gives 0, 3, 0. The number of lines a state lasted is lost, which lets the tests ignore how
    // often the tool writes a line.
    std::vector<int> out;
    for (int c : colors)
        if (out.empty() || out.back() != c)
            out.push_back(c);
    return out;
}

TEST(learn, a_take_lights_what_to_play_and_how_it_was_played_and_sums_it_up) {
    const fs::path out = scratch() / "out.jsonl", report = scratch() / "report.json";
    // Choosing channel 1 takes the bass out of the part, so two notes are asked. In wait mode the
    // song stands still until the due note is played. C4 comes 100 ms late, so D4, played at 400
    // ms of the take, falls at 300 ms of the song: 300 / 4 is 75 full bars, hence bar 76. E4 is
    // due at 500 ms, after 125 full bars, hence bar 126.
    const auto r = run_tool({"learn", two_notes().string(), "--take", take_file().string(),
                             "--channels", "1", "-o", out.string(), "--report", report.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The song's bars are 4 ms long (a tick a microsecond, 1000 µs a quarter).
    EXPECT_EQ(r.out, "notes asked 2, right 2, wrong 1, missed 0\n"
                     "the part: 2 notes, 2 reached\n"
                     "bar 1: right 1, wrong 0, missed 0\n"
                     "bar 76: right 0, wrong 1, missed 0\n"
                     "bar 126: right 1, wrong 0, missed 0\n"
                     "worst bars: 76 (1 wrong, 0 missed)\n"
                     "wrong: 76.1 D4\n");
    // The date is the one field that differs from run to run. Its form is checked and it is then
    // removed, so that the rest can be compared as a whole and an unexpected field fails the test.
    nlohmann::json j = nlohmann::json::parse(slurp(report));
    EXPECT_TRUE(std::regex_match(j["date"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << j["date"];
    j.erase("date");
    // The time of the wrong note is song time, 300000, not the 400000 at which the take plays it.
    // The options not given on the command line are listed with the values the run used.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"mode":"wait",
        "total":{"asked":2,"right":2,"wrong":1,"missed":0},
        "loops":[{"asked":2,"right":2,"wrong":1,"missed":0}],
        "part_notes":2,"reached":2,"pickup":false,
        "bars":[{"bar":1,"right":1,"wrong":0,"missed":0},{"bar":76,"right":0,"wrong":1,"missed":0},
                {"bar":126,"right":1,"wrong":0,"missed":0}],
        "worst_bars":[76],
        "wrong":[{"at":"76.1","bar":76,"beat":1,"time_us":300000,"loop":1,"note":"D4"}],
        "missed":[],"stalls":[],
        "song":{"name":"song.mid","sha256":")" +
                                       sha256_of(two_notes()) + R"("},
        "part":{"tracks":[],"channels":[1],"hand":"both","split":"C4","from":null,"to":null},
        "options":{"mode":"wait","speed":1.0,"lead_ms":1000,"window_ms":250,"loops":null}})"));
    // Piano keys: C4 is key 40, D4 key 42, E4 key 44. Now 4, coming orange 2, right green 1,
    // wrong red 3; the bass on channel 2 is not the player's part and never shows.
    EXPECT_EQ(changes(key_over_time(out, 40)), (std::vector<int>{4, 1, 0}));
    // D4 is dark until it is played wrongly, turns red and goes dark again; it is never announced,
    // as the song does not ask for it.
    EXPECT_EQ(changes(key_over_time(out, 42)), (std::vector<int>{0, 3, 0}));
    // E4 passes through the full course: dark, coming, due now, right, dark. C4 above starts at
    // "now" because it is due at time 0.
    EXPECT_EQ(changes(key_over_time(out, 44)), (std::vector<int>{0, 2, 4, 1, 0}));
    // C3 is note 48, key 28.
    EXPECT_EQ(changes(key_over_time(out, 28)), (std::vector<int>{0}));
}

TEST(learn, the_left_hand_below_the_split_and_follow_mode_timing) {
    const fs::path report = scratch() / "left.json";
    // No channel is chosen here, so the split alone picks the part: of C3, C4 and E4 only C3 lies
    // below note 60. The take never plays C3, so the song stands at 1.1 for the whole 1.0 s of the
    // take. Its three notes are all judged there, as wrong, and C3 ends as missed.
    auto r = run_tool({"learn", two_notes().string(), "--take", take_file().string(), "--hand",
                       "left", "--split", "60", "--report", report.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "notes asked 1, right 0, wrong 3, missed 1\n"
                     "the part: 1 note, 1 reached\n"
                     "bar 1: right 0, wrong 3, missed 1\n"
                     "worst bars: 1 (3 wrong, 1 missed)\n"
                     "wrong: 1.1 C4, 1.1 D4, 1.1 E4\n"
                     "missed: 1.1 C3\n"
                     "stood at 1.1 C3 for 1.0 s\n");

    // In follow mode the song runs on without waiting, so D4 at 400 ms of the take is also at 400
    // ms of the song: 100 full bars of 4 ms have passed, which puts it in bar 101, not in bar 76
    // as in wait mode. E4 still counts for its own bar, 126, though it is played 200 ms late. A
    // bar with one right note has a spread of 0.
    r = run_tool({"learn", two_notes().string(), "--take", take_file().string(), "--channels", "1",
                  "--mode", "follow"});
    ASSERT_EQ(r.status, 0) << r.err;
    // C4 comes 100 ms after it is due, E4 200 ms: 150 ms late on average, 50 ms either side.
    EXPECT_EQ(r.out,
              "notes asked 2, right 2, wrong 1, missed 0, timing +150.0 ms (spread 50.0 ms)\n"
              "the part: 2 notes, 2 reached\n"
              "bar 1: right 1, wrong 0, missed 0, timing +100.0 ms (spread 0.0 ms)\n"
              "bar 101: right 0, wrong 1, missed 0\n"
              "bar 126: right 1, wrong 0, missed 0, timing +200.0 ms (spread 0.0 ms)\n"
              "worst bars: 101 (1 wrong, 0 missed)\n"
              "wrong: 101.1 D4\n");
}

// Division 96 at 500000 µs a quarter: two bars of 4/4, 2 s each, a note in each.
fs::path two_bars() {
    using namespace smftest;
    // 384 ticks are four quarters of 96, one bar. The file carries no tempo and no time signature,
    // so the MIDI defaults of 120 bpm and 4/4 apply. C4 opens bar 1 and G4 opens bar 2.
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
        // "Asked" adds up the passes while "the part" counts the notes of the song: one note
        // played in two passes is 2 asked, but 1 note and 1 reached. The line for bar 2 adds up
        // both passes as well.
        EXPECT_EQ(r.out, "notes asked 2, right 2, wrong 0, missed 0\n"
                         "  loop 1: notes asked 1, right 1, wrong 0, missed 0\n"
                         "  loop 2: notes asked 1, right 1, wrong 0, missed 0\n"
                         "the part: 1 note, 1 reached\n"
                         "bar 2: right 2, wrong 0, missed 0\n")
            << "--loops " << loops;
    }
}

// At the slowest tempo a file can hold, one tick a quarter, the longest delta is 142 years.
fs::path gap_file(const std::string& name, std::uint8_t first, std::uint8_t second) {
    using namespace smftest;
    // The tempo event holds FF FF FF, 16777215 µs a quarter, the most its three bytes can hold.
    // 0x0FFFFFFF is the largest delta a variable-length number may have, 268435455 ticks, here
    // quarters; the product is about 4.5 billion seconds. Each note is held for one tick, almost
    // 17 s.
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
    // In the third row the take plays E4 while the song waits at C4, which is wrong, and C4 comes
    // 142 years later, which is right. The take ends a tick after that, long before the song gets
    // to its own E4, so only one note is asked. In the last row the gap is in the take alone: the
    // song stands at its E4 for all that time.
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
        // The third argument is the take's path; the shortest rows have no fourth, hence the check
        // on the size.
        SCOPED_TRACE(row.args[2] + (row.args.size() > 3 ? " " + row.args[3] : ""));
        // A millisecond a tick would take days here.
        const auto r = run_tool(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the first line is compared, with its line break. The lines after it, by part and
        // bar, are left to the other tests.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), row.out);
    }
}

TEST(learn, the_summary_says_where_by_bar_and_hand_counting_bars_after_the_pickup) {
    const fs::path song = smftest::pickup_piece(scratch() / "pickup.mid");
    struct row_t {
        const char* mode;
        std::string out;
    };
    // Both rows judge the same take. G4, due at 1.2, is played 1.8 s late. In wait mode the song
    // stands there until it comes, and it is right. In follow mode the song has gone on by three
    // beats of 0.6 s, to 2.2, so the one note shows up twice: G4 missed at 1.2 and G4 wrong at
    // 2.2. A#2, due at 2.1, shows up the same way, which with E4 makes 3 wrong and 2 missed. Bar 2
    // comes before bar 1 in the worst bars, with three mistakes against two.
    const std::vector<row_t> rows = {
        {"wait", "notes asked 5, right 5, wrong 1, missed 0\n"
                 "the part: 5 notes, 5 reached\n"
                 "bar 0: right 1, wrong 0, missed 0\n"
                 "bar 1: right 3, wrong 1, missed 0\n"
                 "bar 2: right 1, wrong 0, missed 0\n"
                 "left hand: right 2, wrong 0, missed 0\n"
                 "right hand: right 3, wrong 1, missed 0\n"
                 "worst bars: 1 (1 wrong, 0 missed)\n"
                 "wrong: 1.2 E4\n"
                 "stood at 1.2 G4 for 1.8 s\n"
                 "bars count from the first full bar; the pickup is bar 0\n"},
        {"follow", "notes asked 5, right 3, wrong 3, missed 2, timing +0.0 ms (spread 0.0 ms)\n"
                   "the part: 5 notes, 5 reached\n"
                   "bar 0: right 1, wrong 0, missed 0, timing +0.0 ms (spread 0.0 ms)\n"
                   "bar 1: right 2, wrong 1, missed 1, timing +0.0 ms (spread 0.0 ms)\n"
                   "bar 2: right 0, wrong 2, missed 1\n"
                   "left hand: right 1, wrong 1, missed 1, timing +0.0 ms (spread 0.0 ms)\n"
                   "right hand: right 2, wrong 2, missed 1, timing +0.0 ms (spread 0.0 ms)\n"
                   "worst bars: 2 (2 wrong, 1 missed), 1 (1 wrong, 1 missed)\n"
                   "wrong: 1.2 E4, 2.2 G4, 2.2 A#2\n"
                   "missed: 1.2 G4, 2.1 A#2\n"
                   "bars count from the first full bar; the pickup is bar 0\n"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.mode);
        const fs::path report = scratch() / "where.json";
        const auto r = run_tool({"learn", song.string(), "--take",
                                 smftest::pickup_take(scratch() / "pickup_take.mid").string(),
                                 "--mode", row.mode, "--report", report.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
        // The report says it all, and what was played on what.
        const nlohmann::json j = nlohmann::json::parse(slurp(report));
        EXPECT_EQ(j["part_notes"], 5);
        EXPECT_EQ(j["pickup"], true);
        EXPECT_EQ(j["bars"].size(), 3u);
        // The part has notes on both sides of C4, so it is also summed up by hand. The channel 1
        // report further up, whose notes all lie at C4 or above, has no such entry.
        EXPECT_EQ(j["hands"]["split"], "C4");
        // Beat 2 of bar 1 starts after the 0.6 s pickup and one beat of 0.6 s, at 1200000 µs. The
        // E4 is the first wrong note in either mode, so one expectation serves both rows.
        EXPECT_EQ(j["wrong"][0],
                  nlohmann::json::parse(
                      R"({"at":"1.2","bar":1,"beat":2,"time_us":1200000,"loop":1,"note":"E4"})"));
        EXPECT_EQ(j["song"]["name"], "pickup.mid");
        EXPECT_EQ(j["song"]["sha256"], sha256_of(song));
        EXPECT_EQ(j["options"]["mode"], row.mode);
        EXPECT_EQ(j["part"]["hand"], "both");
    }
}

TEST(learn, bars_to_loop_count_as_the_summary_counts_them_the_pickup_being_bar_0) {
    const fs::path song = smftest::pickup_piece(scratch() / "pickup.mid");
    // The pickup can be looped like a full bar. Track 2 has one note in it, so a single pass asks
    // for one, and with one pass no line for each loop is printed.
    auto r = run_tool({"learn", song.string(), "--take",
                       smftest::pickup_take(scratch() / "pickup_take.mid").string(), "--from", "0",
                       "--to", "0", "--loops", "1", "--tracks", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "notes asked 1, right 1, wrong 0, missed 0\n"
                     "the part: 1 note, 1 reached\n"
                     "bar 0: right 1, wrong 0, missed 0\n"
                     "bars count from the first full bar; the pickup is bar 0\n");
    // Bars 2 and 3 exist, but the range is refused as a whole and not cut short at the song's end.
    // The allowed range starts at 0 because this song has a pickup.
    r = run_tool({"learn", song.string(), "--take",
                  smftest::pickup_take(scratch() / "pickup_take.mid").string(), "--from", "2",
                  "--to", "4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "keyglow: learn: bars 2..4 are not within the song's bars 0..3 (bar 0 is "
                     "the pickup)\n");
}

// Bar 1 of the pickup piece (F5 then G4) three times, a second a pass; the second pass with
// a wrong E4 between its notes when wrong_in_second.
fs::path bar_one_thrice(bool wrong_in_second) {
    std::vector<kc::timed_message_t> take;
    for (std::uint64_t pass = 0; pass < 3; ++pass) {
        // The take runs at its own pace of one second a pass, whatever speed the tool has reached:
        // F5 at the start of the second, G4 300 ms later, each held for 100 ms.
        const std::uint64_t at = pass * 1'000'000;
        using played_t = std::pair<std::uint8_t, std::uint64_t>;
        for (auto [note, t] : {played_t{77, 0}, played_t{67, 300'000}}) {
            take.push_back(message(at + t, 0x90, note, 80));
            take.push_back(message(at + t + 100'000, 0x80, note, 0));
        }
        // Passes count from 0 here, so 1 is the second. The E4 at 1.15 s falls after the F5 at 1.0
        // s and before the G4 at 1.3 s.
        if (pass == 1 && wrong_in_second) {
            take.push_back(message(at + 150'000, 0x90, 64, 80));
            take.push_back(message(at + 160'000, 0x80, 64, 0));
        }
    }
    // The E4 was added after the G4 of its pass although it sounds earlier, so the messages have
    // to be put in order of time. No two share a time, so it does not matter that std::sort may
    // swap equal ones.
    std::sort(take.begin(), take.end(),
              [](const auto& a, const auto& b) { return a.time_us < b.time_us; });
    return song_file("bar_one.mid", take, 3'000'000);
}

TEST(learn, a_ramp_speeds_each_pass_played_right_enough_up_to_the_speed) {
    const fs::path song = smftest::pickup_piece(scratch() / "pickup.mid");
    struct row_t {
        bool wrong_in_second;
        std::vector<std::string> args;
        std::vector<std::string> speeds; // each pass's, and the tempo reached
    };
    // A ramp starts at the first number and adds the second after a pass that was played well
    // enough. In the second row pass 2 has 2 right of 3, about 67%, so pass 3 stays at 65%. In the
    // last row 70% and 20% would make 90%, and the limit of 80% holds it. The fourth value is the
    // tempo of the last pass, not the next step: the first row ends at 70%, not 75%.
    const std::vector<row_t> rows = {
        {false, {"--ramp", "0.6:0.05"}, {"60%", "65%", "70%", "70%"}},
        // 2 right of 3 judged is not 95%, but is 60%.
        {true, {"--ramp", "0.6:0.05"}, {"60%", "65%", "65%", "65%"}},
        {true, {"--ramp", "0.6:0.05", "--ramp-pass", "60"}, {"60%", "65%", "70%", "70%"}},
        // Never past --speed.
        {false, {"--ramp", "0.7:0.2", "--speed", "0.8"}, {"70%", "80%", "80%", "80%"}},
    };
    for (const row_t& row : rows) {
        // Track 2 leaves out the left hand, which the take does not play; its notes in bar 1 would
        // otherwise be part of what is judged.
        std::vector<std::string> args = {
            "learn",    song.string(), "--take",  bar_one_thrice(row.wrong_in_second).string(),
            "--tracks", "2",           "--from",  "1",
            "--to",     "1",           "--loops", "3"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(args.back() + (row.wrong_in_second ? ", a wrong note in pass 2" : ""));
        const auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::vector<std::string> speeds;
        // A loop line ends in its speed, so the text after its last ", at " is taken, 5 characters
        // on. "tempo reached: " is 15 characters long and the value runs to the next blank.
        // Calling rfind with position 0 tests whether the line starts with the text.
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  loop ", 0) == 0)
                speeds.push_back(line.substr(line.rfind(", at ") + 5));
            if (line.rfind("tempo reached: ", 0) == 0)
                speeds.push_back(line.substr(15, line.find(' ', 15) - 15));
        }
        EXPECT_EQ(speeds, row.speeds) << r.out;
    }
}

TEST(learn, a_ramp_needs_a_loop_and_two_numbers) {
    const fs::path song = smftest::pickup_piece(scratch() / "pickup.mid");
    const std::string numbers = ": expected START:STEP, START from 0.05 to 20 times the tempo and "
                                "STEP from 0.001 to 10, such as 0.6:0.05\n";
    // The first row lacks a loop and the last lacks the ramp itself. Those between have a loop but
    // a bad value: no step, a word, a step below 0.001, and nan, which may parse as a number but
    // lies in no range.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"--ramp", "0.6:0.05"},
         "keyglow: learn: --ramp speeds up a loop: give its bars with --from and --to\n"},
        {{"--from", "1", "--ramp", "0.6"}, "keyglow: learn: --ramp 0.6" + numbers},
        {{"--from", "1", "--ramp", "fast:0.1"}, "keyglow: learn: --ramp fast:0.1" + numbers},
        {{"--from", "1", "--ramp", "0.6:0"}, "keyglow: learn: --ramp 0.6:0" + numbers},
        {{"--from", "1", "--ramp", "0.6:nan"}, "keyglow: learn: --ramp 0.6:nan" + numbers},
        {{"--from", "1", "--ramp-pass", "90"}, "keyglow: learn: --ramp-pass requires --ramp\n"},
    };
    for (const auto& [extra, message] : rows) {
        std::vector<std::string> args = {"learn", song.string(), "--take", song.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(extra.back());
        const auto r = run_tool(args);
        EXPECT_EQ(r.status, 2);
        // The whole of standard error is compared, so a second message would fail the test too.
        EXPECT_EQ(r.err, message);
    }
}

TEST(learn, render_with_sustain_keeps_a_key_lit_until_the_pedal_comes_up) {
    // The pedal is controller 64, down at 127 and up at 0. The key is released at 100 ms and the
    // pedal at 500 ms, so the two expected times tell which of them put the light out.
    const fs::path song = song_file("pedal.mid",
                                    {message(0, 0xB0, 64, 127), message(0, 0x90, 60, 90),
                                     message(100'000, 0x80, 60, 0), message(500'000, 0xB0, 64, 0)},
                                    600'000);
    // The time of the line on which C4 (key 40) goes dark.
    auto dark_at = [&](std::vector<std::string> extra) {
        // Both runs write the same file; it is read within the call, before the next run replaces
        // it.
        const fs::path out = scratch() / "pedal.jsonl";
        std::vector<std::string> args = {"render", song.string(), "-o", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream lines(slurp(out));
        std::string line, last;
        // The colors and the lines come from the same file, so key[i] belongs to the i-th line
        // read below. The time stands between the fifth character and the first comma. Should the
        // key go dark more than once, the last time is returned.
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
    // Parts of the message are enough here: the first and fourth rows stop before the song's path,
    // and the last two ask only that the refused value is named. Bar 0 is refused because this
    // song has no pickup, so its bars start at 1.
    const std::vector<row_t> rows = {
        {{"--channels", "5"},
         "keyglow: learn: the chosen part has no notes to play there; the song's tracks: track 1: "
         "channel 1, 2 notes, C4..G4 (keyglow info "},
        {{"--from", "3", "--to", "9"},
         "keyglow: learn: bars 3..9 are not within the song's bars 1..2\n"},
        {{"--from", "0", "--to", "1"},
         "keyglow: learn: bars 0..1 are not within the song's bars 1..2\n"},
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

namespace {

TEST(practice_report, a_song_is_hashed_as_sha256sum_hashes_it) {
    // The third text has 56 bytes; the padding byte and the 8 bytes of length bring it to 65, one
    // more than a block of 64. The million bytes fill exactly 15625 blocks, so their padding makes
    // up a block by itself.
    const std::pair<std::string, std::string> rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Its padding takes a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [text, hash] : rows)
        EXPECT_EQ(keyglow_cli::sha256_hex(text), hash) << text.size() << " bytes";
}

// The reports a history folder holds, in the order of their names.
std::vector<fs::path> history_of(const fs::path& folder) {
    // A folder that does not exist gives an empty list, so a test can count before anything was
    // kept. The order in which a directory is listed is not specified, hence the sort.
    std::vector<fs::path> files;
    if (fs::exists(folder))
        for (const fs::directory_entry& e : fs::directory_iterator(folder))
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(learn_history, each_run_adds_the_report_it_writes_under_a_name_that_sorts_by_time) {
    const fs::path history = scratch() / "history", report = scratch() / "report.json";
    // The second run differs from the others in its channels, so that its report can be told apart
    // at the end.
    for (const char* channels : {"1", "1,2", "1"}) {
        const auto r =
            run_tool({"learn", two_notes().string(), "--take", take_file().string(), "--channels",
                      channels, "--report", report.string(), "--history", history.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<fs::path> kept = history_of(history);
        ASSERT_FALSE(kept.empty());
        // The newest run sorts last and holds what --report wrote, byte for byte.
        EXPECT_EQ(slurp(kept.back()), slurp(report));
    }
    const std::vector<fs::path> kept = history_of(history);
    ASSERT_EQ(kept.size(), 3u);
    // Date, time and the nine digits of the fraction have a fixed width, so sorting the names as
    // text sorts the runs by time.
    const std::regex name(R"(\d{8}T\d{6}\.\d{9}Z-\d+(-\d{3})?\.json)");
    for (const fs::path& file : kept)
        EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
    // The middle entry must be the middle run, which shows that the order of the names is the
    // order of the runs.
    EXPECT_EQ(nlohmann::json::parse(slurp(kept[1]))["part"]["channels"], nlohmann::json({1, 2}));
}

TEST(learn_history, goes_to_the_data_folder_unless_told_otherwise) {
    const fs::path data = scratch() / "data", home = scratch() / "home";
    const std::vector<std::string> args = {"learn", two_notes().string(), "--take",
                                           take_file().string()};
    struct row_t {
        std::vector<std::string> more;
        std::vector<std::string> env;
        fs::path kept_in;
    };
    // The two rows end in different folders, so each expects exactly one report.
    const std::vector<row_t> rows = {
        {{}, {"XDG_DATA_HOME=" + data.string()}, data / "keyglow" / "practice"},
        // A relative data folder is not one: the home's is used.
        {{},
         {"XDG_DATA_HOME=relative", "HOME=" + home.string()},
         home / ".local" / "share" / "keyglow" / "practice"},
    };
    for (const row_t& row : rows) {
        const auto r = run_tool(args, {}, std::chrono::seconds(60), row.env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(history_of(row.kept_in).size(), 1u) << row.kept_in;
    }
    // The data folder already holds the report of the first row. A count that stays at 1 shows
    // that this run added nothing.
    std::vector<std::string> skipped = args;
    skipped.push_back("--no-history");
    const auto r =
        run_tool(skipped, {}, std::chrono::seconds(60), {"XDG_DATA_HOME=" + data.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(history_of(data / "keyglow" / "practice").size(), 1u);
}

TEST(learn_history, one_that_cannot_be_kept_is_a_warning_and_the_run_still_succeeds) {
    // A file where the folder should be.
    const fs::path blocked = scratch() / "blocked";
    std::ofstream(blocked) << "not a folder";
    // The history folder would have to be made beneath a plain file, which the file system
    // refuses.
    const auto r = run_tool({"learn", two_notes().string(), "--take", take_file().string(),
                             "--channels", "1", "--history", (blocked / "practice").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "notes asked 2, right 2, wrong 1, missed 0");
    // One line break means one warning, and no second message for the same failure. The summary
    // must still be printed, as the history is an extra to the run.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("keyglow: learn: warning: the practice history is not kept: "))
        << r.err;
    EXPECT_EQ(slurp(blocked), "not a folder");
}

TEST(learn_progress, shows_per_bar_the_last_sessions_of_the_same_song_and_part) {
    const fs::path history = scratch() / "history";
    // Only C4: E4, in the last bar, is missed.
    const fs::path half = song_file(
        "half.mid", {message(100'000, 0x90, 60, 80), message(300'000, 0x80, 60, 0)}, 1'000'000);
    // The first two runs are the two columns expected in the table, the older one first. The third
    // has the same song but other channels, and would show as a third column if parts were not
    // told apart.
    const std::vector<std::vector<std::string>> runs = {
        {"--take", take_file().string(), "--channels", "1"},
        {"--take", half.string(), "--channels", "1"},
        // Another part of the same song: not one of the sessions shown.
        {"--take", take_file().string(), "--channels", "1,2"},
    };
    for (const std::vector<std::string>& run : runs) {
        std::vector<std::string> args = {"learn", two_notes().string(), "--history",
                                         history.string()};
        args.insert(args.end(), run.begin(), run.end());
        const auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A file that is no report is passed over.
    std::ofstream(history / "20000101T000000.000000000Z-1.json") << "{ not json";
    // Nor one of the right song and part whose bars are of the wrong shape (the first run's,
    // after the one above).
    nlohmann::json odd = nlohmann::json::parse(slurp(history_of(history)[1]));
    // The copy keeps the song's hash and the part, so it cannot be passed over for being another
    // song; a name for a bar number, a negative count and a number for the date are what is odd in
    // it. Its file name, like that of the broken file, sorts before the real runs.
    odd["bars"] = {{{"bar", "one"}, {"right", -1}}};
    odd["date"] = 7;
    std::ofstream(history / "20000101T000000.000000000Z-2.json") << odd.dump();
    // No take is given: the table is made from the kept reports.
    const auto r = run_tool({"learn", two_notes().string(), "--progress", "--channels", "1",
                             "--history", history.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A plus sign after a blank is the pattern's "one or more", not part of the output. So bar 1
    // reads 100% and 100%, and bar 126 reads 100% and then 0%, as the second take lacks E4. Bar 76
    // has nothing in the second column, because the second take plays no wrong note there. The
    // dates are matched by form, as they change with the run.
    const std::regex table(R"(bar   (\d\d-\d\d \d\d:\d\d) +(\d\d-\d\d \d\d:\d\d)\n)"
                           R"(1     100% +100%\n)"
                           // A bar with a wrong note and none asked.
                           R"(76    -\n)"
                           R"(126   100% +0%\n)"
                           R"(tempo 1\.00 +1\.00\n)");
    EXPECT_TRUE(std::regex_match(r.out, table)) << r.out;

    // The left hand was not practised in any of the runs. That is an answer and not an error, so
    // the status is 0 and the text goes to standard output.
    const auto none = run_tool({"learn", two_notes().string(), "--progress", "--hand", "left",
                                "--history", history.string()});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no sessions of this part in " + history.string() + "\n");
}

} // namespace

// keyglow info through the binary: what a player needs to choose a part, and learn pointing to
// it when a part is wrong.
#include "pickup_piece.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace smftest;
using scratchtest::scratch;
using tooltest::run_tool;

// The stream is a temporary that is destroyed at the end of its statement, so the bytes are
// flushed and the file is closed before the path is returned and the tool opens it. A second call
// with the same name overwrites the first file.
fs::path write_file(const std::string& name, const bytes_t& bytes) {
    const fs::path p = scratch() / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

TEST(info, says_the_tracks_tempo_time_and_bars_with_the_pickup) {
    const auto r = run_tool({"info", pickup_piece(scratch() / "pickup.mid").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The length follows from the bars: the 1/4 pickup at 100 bpm lasts 0.6 s, bars 1 and 2 of 3/4
    // last 1.8 s each, and bar 3 at 120 bpm lasts 1.5 s, which makes 5.7 s.
    EXPECT_EQ(r.out, "pickup.mid: format 1, 3 tracks, 96 ticks a quarter, 0:05.700\n"
                     "track 1 \"Tempo\": no notes\n"
                     "track 2 \"Right hand\": channel 1, 3 notes, G4..F5\n"
                     "track 3 \"Left hand\": channel 2, 2 notes, A#2..C3\n"
                     "sustain pedal: track 3 (channel 2)\n"
                     "tempo 100 bpm, 120 from bar 3 (100..120 bpm)\n"
                     "time 1/4 (the pickup), 3/4 from bar 1\n"
                     "bars 3 after a pickup; bar 1 is the first full bar, the pickup is bar 0\n");
    EXPECT_EQ(r.err, "");
}

TEST(info, as_json_from_standard_input) {
    // Standard input has no file name to show, so the song is named in words instead.
    const auto r = run_tool({"info", "--json", "-"},
                            tooltest::tool_input_t::file(pickup_piece(scratch() / "pickup.mid")));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["song"], "standard input");
    EXPECT_EQ(j["format"], 1);
    ASSERT_EQ(j["tracks"].size(), 3u);
    // Whole objects are compared, so an added or lost field fails as well as a changed one. A
    // track without notes still has lowest and highest, as null.
    EXPECT_EQ(j["tracks"][0], nlohmann::json::parse(R"({"track":1,"name":"Tempo","channels":[],
        "notes":0,"lowest":null,"highest":null,"pedal_channels":[]})"));
    EXPECT_EQ(j["tracks"][2], nlohmann::json::parse(R"({"track":3,"name":"Left hand",
        "channels":[2],"notes":2,"lowest":"A#2","highest":"C3","pedal_channels":[2]})"));
    // Bar 3 starts after the 0.6 s pickup and two bars of 1.8 s: 600000 + 2 * 1800000 = 4200000
    // µs.
    EXPECT_EQ(j["tempos"], nlohmann::json::parse(R"([{"time_us":0,"bar":0,"bpm":100.0},
        {"time_us":4200000,"bar":3,"bpm":120.0}])"));
    EXPECT_EQ(j["time_signatures"], nlohmann::json::parse(R"([
        {"bar":0,"time_us":0,"signature":"1/4"},{"bar":1,"time_us":600000,"signature":"3/4"}])"));
    EXPECT_EQ(j["pickup"], true);
    EXPECT_EQ(j["bars"], 3);
    EXPECT_EQ(j["duration_us"], 5'700'000);
}

TEST(info, songs_of_other_shapes) {
    struct row_t {
        const char* what;
        bytes_t file;
        std::string out;
    };
    // In the first row status 0x95 is channel 6, as the low four bits count channels from 0; 1920
    // ticks at 480 a quarter are four quarters, 2 s at 120 bpm. In the second the division 0xE728
    // holds -25 in its high byte, for 25 frames a second, and 40 ticks a frame in its low byte, so
    // the note's 40 ticks are one frame, 40 ms. The escape character in the name must come out as
    // the text \x1b, or a terminal would act on it.
    const std::vector<row_t> rows = {
        {"no names, no pedal, one bar of 4/4 at the default tempo",
         header(0, 1, 480) + track(bytes_t{0x00, 0x95, 21, 1, 0x00, 0x95, 108, 1} +
                                   var_length(1920) + bytes_t{0x85, 21, 0, 0x00, 0x85, 108, 0}),
         "f.mid: format 0, 1 track, 480 ticks a quarter, 0:02.000\n"
         "track 1: channel 6, 2 notes, A0..C8\n"
         "sustain pedal: none\n"
         "tempo 120 bpm\n"
         "time 4/4\n"
         "bars 1\n"},
        {"SMPTE time, a name with a control character",
         header(0, 1, 0xE728) +
             track(bytes_t{0x00} + name_event("a\x1b[2Jb") + bytes_t{0x00, 0x90, 60, 1} +
                   var_length(40) + bytes_t{0x80, 60, 0}),
         "f.mid: format 0, 1 track, SMPTE time (25 frames a second), 0:00.040\n"
         "track 1 \"a\\x1b[2Jb\": channel 1, 1 note, C4..C4\n"
         "sustain pedal: none\n"
         "no tempo, time signatures or bars: times are SMPTE frames\n"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = run_tool({"info", write_file("f.mid", row.file).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
}

TEST(info, a_file_that_is_no_song_is_refused) {
    const auto r = run_tool({"info", write_file("f.mid", {'R', 'I', 'F', 'F'}).string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The prefix and the reason are looked for separately, so the words between them are free to
    // change.
    EXPECT_NE(r.err.find("keyglow: info: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("expected a MIDI file header (MThd)"), std::string::npos) << r.err;
}

TEST(info, learn_lists_the_tracks_when_the_part_is_wrong) {
    const fs::path song = pickup_piece(scratch() / "pickup.mid");
    const std::string tracks = "; the song's tracks: track 1 \"Tempo\": no notes; track 2 \"Right "
                               "hand\": channel 1, 3 notes, G4..F5; track 3 \"Left hand\": channel "
                               "2, 2 notes, A#2..C3 (keyglow info " +
                               song.string() + ")\n";
    struct row_t {
        std::vector<std::string> args;
        std::string problem;
    };
    // Track 3 plays on channel 2 alone, so asking for track 3 and channel 1 together leaves
    // nothing: a note has to pass both choices.
    const std::vector<row_t> rows = {
        {{"--tracks", "1"}, "track 1 has no notes"},
        {{"--tracks", "2,4"}, "track 4 is not in the song (3 tracks)"},
        {{"--channels", "9"}, "the chosen part has no notes to play there"},
        {{"--tracks", "3", "--channels", "1"}, "the chosen part has no notes to play there"},
    };
    for (const row_t& row : rows) {
        std::vector<std::string> args = {"learn", song.string(), "--take", song.string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = run_tool(args);
        SCOPED_TRACE(row.problem);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "keyglow: learn: " + row.problem + tracks);
    }
}

} // namespace

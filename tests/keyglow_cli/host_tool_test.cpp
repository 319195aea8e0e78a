// The keyglow command from the outside: scripts against expected output, play into a pipe,
// render, and the exit status and message of every kind of bad input.
#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/sustain.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_host/song_run.h"
#include "render_fixture.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "song_fixture.h"
#include "svg_cells.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace smftest;
using tooltest::run_tool;
using tooltest::slurp;
using tooltest::tool_input_t;
using run_result_t = tooltest::tool_result_t;

using scratchtest::scratch;

// Creates or replaces a file in the scratch directory. The temporary stream closes at the end of
// its statement, so the contents are on disk before the path is returned. Binary mode matters
// because the callers pass MIDI data, often malformed on purpose.
fs::path write_file(const std::string& name, const bytes_t& bytes) {
    fs::path p = scratch() / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

// The counterpart for scripts and JSON settings. Reusing a name replaces the earlier text, which
// the loop over bad settings relies on.
fs::path write_text(const std::string& name, const std::string& text) {
    fs::path p = scratch() / name;
    std::ofstream(p) << text;
    return p;
}

// Runs each script and compares its output with a stored file, byte for byte.
TEST(script, scenarios_print_what_reaches_the_controller) {
    struct scenario_t {
        const char* name;
        std::vector<std::string> flags;
    };
    // A row needs two files in SCRIPT_DIR: NAME.ks with the commands and NAME.expected with the
    // output. A change to the trace format touches the expected files of the rows that pass
    // --trace.
    for (const scenario_t& s : {scenario_t{"note_on_off", {}},
                                {"newest_wire", {}},
                                {"trace", {"--trace"}},
                                {"destroy_and_again", {}},
                                {"held_notes", {"--trace"}},
                                {"open_wires", {"--trace"}}}) {
        SCOPED_TRACE(s.name);
        fs::path dir = fs::path(SCRIPT_DIR);
        std::vector<std::string> args = {"script", (dir / (std::string(s.name) + ".ks")).string()};
        args.insert(args.end(), s.flags.begin(), s.flags.end());
        run_result_t r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, slurp(dir / (std::string(s.name) + ".expected")));
    }
}

// Four commands go in and one line comes out, because only set_key changes a key: key 1 takes
// colour 3.
TEST(script, reads_standard_input) {
    fs::path in = write_text("in.ks", "agent 1\nopen 1\nstart 1 0\nset_key 1 3\n");
    run_result_t r = run_tool({"script", "-"}, tool_input_t::file(in));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "led 1 3\n");
}

TEST(script, a_bad_line_stops_the_run_with_status_2) {
    // A script, a part of the error it must cause, and the exact output expected from the lines
    // before the error.
    struct bad_t {
        const char* script;
        const char* message;
        const char* out; // what ran before the bad line printed
    };
    const bad_t cases[] = {
        {"agent 1\nfrobnicate\n", "script:2: unknown command 'frobnicate'", ""},
        {"agent 1\nopen 1\nmidi 1 0 90 3c 64\n", "script:3: no event in progress on wire 1", ""},
        {"agent 1\nclose 4\n", "script:2: wire 4 is not open", ""},
        {"agent 1\nopen 1\nstart 1 0\nset_key 1 1\ntick 10\ntick 5\nset_key 1 2\n",
         "script:6:", "led 1 1\n"},
        {"open 1\n", "script:1:", ""},
        {"agent 1\nset_key 1\n", "script:2:", ""},
        {"agent 1\nopen 1\nstart 1 0\nmidi 1 5 zz\n", "script:4:", ""},
    };
    for (const bad_t& c : cases) {
        SCOPED_TRACE(c.script);
        run_result_t r = run_tool({"script", "-"}, tool_input_t::bytes(c.script));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Compared in full, so output from a command after the bad line would fail here.
        EXPECT_EQ(r.out, c.out);
    }
}

// A song of one note on channel 1 and one on channel 2, both left on: the run must end them.
keyglow_core::midi_song_t hanging_notes() {
    // Note 60 starts at tick 0 on channel 1 and note 62 at tick 96 on channel 2. The controller
    // message at tick 192 keeps the song going for one more quarter. No note-off appears anywhere,
    // so any dark matrix at the end comes from the run itself.
    bytes_t events = var_length(0) + bytes_t{0x90, 60, 100} + var_length(96) +
                     bytes_t{0x91, 62, 100} + var_length(96) + bytes_t{0xb0, 7, 100};
    return songtest::tracks_of(
        songtest::song_from(header(0, 1, 96) + track(events), "hanging.mid"));
}

TEST(render, a_run_ends_every_note_it_left_on) {
    keyglow_host::play_options_t options;
    // With 88 keys the lowest is MIDI note 21, so note 60 is key 60 - 21 + 1 = 40 and sits at
    // index 39 of the bytes.
    options.settings.keys = 88;
    std::vector<keyglow_core::led_frame_t> frames = songtest::rendered_frames(
        keyglow_core::streamed_song_t::from_song(hanging_notes()), options);
    // One frame for each note-on and at least one for the ending. Stopping here keeps the indexing
    // below within bounds.
    ASSERT_GE(frames.size(), 3u);
    // Key 40 is MIDI note 60 on the piano layout, key 42 MIDI note 62.
    EXPECT_EQ(frames[0].bytes[39], 1);
    // The colour depends on the channel: channel 1 shows as 1, channel 2 as 3.
    EXPECT_EQ(frames[1].bytes[41], 3);
    for (uint8_t b : frames.back().bytes)
        EXPECT_EQ(b, 0);
    // 96 ticks are one quarter, and with no tempo event in the file a quarter lasts 500000
    // microseconds.
    EXPECT_EQ(frames[1].time_us, 500000u);
}

TEST(render, keys_lit_by_the_settings_alone_show_from_the_start) {
    keyglow_host::play_options_t options;
    // Keys are numbered from 1 and frame bytes from 0, so this setting shows up in bytes[0].
    options.settings.direct_keys[1] = 3;
    std::vector<keyglow_core::led_frame_t> frames = songtest::rendered_frames(
        keyglow_core::streamed_song_t::from_song(hanging_notes()), options);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].time_us, 0u);
    EXPECT_EQ(frames[0].bytes[0], 3);
    // The first note also starts at time 0, but its key is still dark here: the settings get a
    // frame of their own before any event is played.
    EXPECT_EQ(frames[0].bytes[39], 0) << "before the first note";
    // The note-offs at the end clear what the notes lit and nothing more, so the last frame is not
    // wholly dark when a setting lights a key.
    EXPECT_EQ(frames.back().bytes[0], 3) << "the setting outlives the notes";
}

TEST(render, jsonl_and_svg_outputs) {
    fs::path mid = scratch() / "hanging.mid";
    {
        // Writes the in-memory song back as a MIDI file, so that the binary gets the same notes
        // the tests above render directly.
        auto bytes = keyglow_core::write_midi(hanging_notes());
        std::ofstream(mid, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fs::path jsonl = scratch() / "out.jsonl", svg = scratch() / "out.svg";
    run_result_t r = run_tool({"render", mid.string(), "-o", jsonl.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string lines = slurp(jsonl);
    // Two note-ons, then the two note-offs that end the run, each changing one key.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
    // Begins with the first note at time 0 on wire 1; no frame for an empty keyboard comes before
    // it.
    EXPECT_EQ(lines.rfind("{\"t\":0,\"wire\":\"1\",\"leds\":[", 0), 0u) << lines;

    // The same command with another file ending: the format follows from .svg, without --format.
    r = run_tool({"render", mid.string(), "-o", svg.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string picture = slurp(svg);
    EXPECT_EQ(picture.rfind("<svg", 0) == 0 || picture.rfind("<?xml", 0) == 0, true);
    EXPECT_NE(picture.find("</svg>"), std::string::npos);
    // A cell covers the time a key stays lit, so the four changes in the JSONL make two cells
    // here.
    EXPECT_EQ(svgtest::count_svg_cells(picture), 2u) << "two lit spans";
    EXPECT_NE(picture.find(">hanging.mid</text>"), std::string::npos) << "titled by the song";
    EXPECT_NE(picture.find("class=\"bar\""), std::string::npos) << "the song's bars drawn";
    EXPECT_NE(picture.find(">1 green<"), std::string::npos) << "a legend";
    r = run_tool({"render", mid.string(), "-o", svg.string(), "--time-scale", "400"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(slurp(svg).size(), 0u);
    EXPECT_NE(slurp(svg).find("height=\""), std::string::npos);
    // The start of the file holds the picture's dimensions, so a new time scale must change it.
    // The earlier picture was read into memory before this run replaced the file.
    EXPECT_NE(slurp(svg).substr(0, 300), picture.substr(0, 300)) << "another scale, another size";

    r = run_tool({"render", mid.string(), "-o", (scratch() / "out.txt").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(".jsonl or .svg"), std::string::npos);
}

TEST(render, running_status_and_sysex_in_a_file) {
    // Running status carries the second note-on; the SysEx between the notes is skipped.
    bytes_t events = var_length(0) + bytes_t{0x90, 60, 100} + var_length(0) + bytes_t{62, 100} +
                     var_length(0) + bytes_t{0xf0, 3, 0x7d, 1, 0xf7} + var_length(96) +
                     bytes_t{0x80, 60, 0} + var_length(0) + bytes_t{0x80, 62, 0};
    // The second note-on consists of a delta time and the two bytes 62 and 100. A reader that
    // forgot the status 0x90, or miscounted the SysEx length, would misread all that follows.
    auto song = songtest::song_from(header(0, 1, 96) + track(events), "rs.mid");
    keyglow_host::play_options_t options;
    auto frames = songtest::rendered_frames(song, options);
    // Events at the same tick are not merged: the first frame shows note 60 alone and the second
    // shows both notes, each at time 0.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes[39], 1);
    EXPECT_EQ(frames[1].bytes[39], 1);
    EXPECT_EQ(frames[1].bytes[41], 1) << "the running-status note";
    EXPECT_EQ(frames[1].time_us, 0u);
    for (uint8_t b : frames.back().bytes)
        EXPECT_EQ(b, 0);
}

// A file is streamed, standard input read whole: both give the bytes of the song built in memory
// from the file's tracks, with the pedal and a wire per track too.
TEST(render, a_file_and_standard_input_give_the_bytes_of_the_song_parsed_whole) {
    bytes_t first, second;
    // 200 rounds give both tracks enough events to interleave many times, so a reader that takes
    // the tracks piece by piece has to merge them in the right order.
    for (unsigned i = 0; i < 200; ++i) {
        const std::uint8_t note = std::uint8_t(40 + i % 30);
        // In every third round the gap is 0, so a note-off and the next note-on fall on the same
        // tick, where their order matters. The notes run from 40 to 69 and then repeat.
        first = first + var_length(i % 3 ? 48 : 0) + bytes_t{0x90, note, 100} + var_length(20) +
                bytes_t{0x80, note, 0};
        // This track plays on channel 2, five notes higher. Every tenth round adds a message for
        // controller 64, the sustain pedal: down (127) at rounds 0, 20, 40 and so on, up (0) at
        // rounds 10, 30, 50. The leading 0x00 is its delta time.
        second =
            second + var_length(24) + bytes_t{0x91, std::uint8_t(note + 5), 90} +
            (i % 10 == 0 ? bytes_t{0x00, 0xB1, 64, std::uint8_t(i % 20 ? 0 : 127)} : bytes_t{}) +
            var_length(24) + bytes_t{0x81, std::uint8_t(note + 5), 0};
    }
    // Format 1 with two tracks that sound together, which --wire-per-track needs in order to have
    // something to separate.
    const bytes_t file = header(1, 2, 96) + track(first) + track(second);
    const fs::path mid = write_file("two_tracks.mid", file);
    const keyglow_core::midi_song_t song =
        songtest::tracks_of(songtest::song_from(file, "two_tracks.mid"));
    std::string unsustained;
    // The pass without the pedal has to come first, because the second pass compares its output
    // with what the first one stored.
    for (const bool sustain : {false, true}) {
        SCOPED_TRACE(sustain ? "--sustain" : "");
        keyglow_host::play_options_t options;
        options.wire_per_track = true;
        std::ostringstream expected;
        keyglow_core::jsonl_writer_t writer(expected);
        // The expected bytes come from the library, rendered with the same options the binary is
        // given. The pedal is applied to the song beforehand, as --sustain must do in the tool.
        keyglow_host::render_song(keyglow_core::streamed_song_t::from_song(
                                      sustain ? keyglow_core::with_sustain(song) : song),
                                  options, writer, {});
        std::vector<std::string> args = {"--wire-per-track"};
        if (sustain)
            args.push_back("--sustain");
        const fs::path out = scratch() / "streamed.jsonl";
        std::vector<std::string> from_file = {"render", mid.string(), "-o", out.string()};
        from_file.insert(from_file.end(), args.begin(), args.end());
        const run_result_t r = run_tool(from_file);
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing inside EXPECT_TRUE reports a mismatch without printing both long outputs.
        EXPECT_TRUE(slurp(out) == expected.str()) << "from the file";
        std::vector<std::string> from_stdin = {"render", "-", "-o", "-"};
        from_stdin.insert(from_stdin.end(), args.begin(), args.end());
        const run_result_t piped = run_tool(from_stdin, tool_input_t::file(mid));
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == expected.str()) << "from standard input";
        // Makes sure that the sustain pass tests something: if the pedal changed nothing, a tool
        // that ignored --sustain would match as well.
        if (sustain) {
            EXPECT_NE(expected.str(), unsustained) << "the pedal changes what the keys show";
        }
        unsustained = expected.str();
    }
}

TEST(play, into_a_pipe_prints_one_line_per_matrix_and_ends_dark) {
    fs::path mid = scratch() / "hanging_play.mid";
    auto bytes = keyglow_core::write_midi(hanging_notes());
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Speed 20 plays the one-second song in about 50 ms. The 49 keys start at note 36, so notes 60
    // and 62 become keys 25 and 27.
    run_result_t r =
        run_tool({"play", mid.string(), "--speed", "20", "--keys", "49", "--first-note", "36"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Two note-ons from the song and two note-offs added at its end, one line each.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[0].find("wire=1"), std::string::npos);
    // Builds leds=0 followed by 48 more zeros, one for each of the 49 keys, so the last line must
    // show the whole keyboard dark.
    std::string dark = "leds=0";
    for (int i = 1; i < 49; ++i)
        dark += ",0";
    EXPECT_NE(lines.back().find(dark), std::string::npos) << lines.back();
}

// The runner passes arguments without a shell: a path with spaces, quotes and a shell's
// special characters names one file.
TEST(tool_run, arguments_reach_the_tool_as_they_are) {
    // A shell would expand $HOME and the star, split at the semicolon and trip over the quotes, so
    // this name survives only if no shell takes part.
    const fs::path dir = scratch() / "it's a \"dir\" $HOME; *";
    fs::create_directories(dir);
    const fs::path script = dir / "two words.ks";
    std::ofstream(script) << "agent 1\nopen 1\nstart 1 0\nset_key 1 3\n";
    run_result_t r = run_tool({"script", script.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output proves that the script inside that directory was opened and run.
    EXPECT_EQ(r.out, "led 1 3\n");

    r = run_tool({"script", (dir / "missing one.ks").string()});
    EXPECT_EQ(r.status, 2);
    // The path has to come back in the message unchanged, quotes and dollar sign included, which
    // also shows that ordinary punctuation is not escaped.
    EXPECT_NE(r.err.find((dir / "missing one.ks").string()), std::string::npos) << r.err;
}

TEST(tool_run, a_run_past_its_time_limit_is_killed) {
    fs::path mid = scratch() / "slow.mid";
    auto bytes = keyglow_core::write_midi(hanging_notes());
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A steady clock is used because setting the system time during the run must not affect the
    // measured duration.
    const auto start = std::chrono::steady_clock::now();
    // A second of song at a hundredth of the speed: far longer than the limit.
    const run_result_t r =
        run_tool({"play", mid.string(), "--speed", "0.01"}, {}, std::chrono::milliseconds(300));
    // At a hundredth of the speed the one-second song would take 100 seconds, while the limit is
    // 300 ms.
    EXPECT_TRUE(r.timed_out);
    // A killed run has no exit status of its own, and -1 cannot be mistaken for one, since those
    // go from 0 to 255.
    EXPECT_EQ(r.status, -1);
    // Ten seconds leaves room for a slow machine but is far below the song's 100, so passing means
    // that the run was cut short and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Each malformed file goes through both play and render, which must refuse it with status 2, name
// the file and give a byte offset.
TEST(bad_input, malformed_midi_files_give_status_2_naming_file_and_offset) {
    struct bad_file_t {
        const char* name;
        bytes_t bytes;
        const char* expected;
    };
    // A well-formed note-on that fills out several of the cases, so the intended defect is the one
    // the reader meets.
    const bytes_t note = var_length(0) + bytes_t{0x90, 60, 100};
    // Rows that build the track with chunk instead of track do so to control its raw contents,
    // including whether it has an end-of-track event. In the row with a length past the end, 0 0 1
    // 0 announces 256 bytes and one follows. The SysEx row likewise announces 40 bytes and
    // supplies one.
    const bad_file_t cases[] = {
        {"empty", {}, "byte 0"},
        {"truncated header", bytes_t{'M', 'T', 'h', 'd', 0, 0}, "byte"},
        {"header length below 6", chunk("MThd", big_endian(0, 2) + big_endian(1, 2)), "byte"},
        {"length past the end", header(0, 1, 96) + bytes_t{'M', 'T', 'r', 'k', 0, 0, 1, 0, 0},
         "byte"},
        {"running status without status",
         header(0, 1, 96) + track(var_length(0) + bytes_t{60, 100}), "byte"},
        {"huge variable-length number",
         header(0, 1, 96) + chunk("MTrk", bytes_t{0xff, 0xff, 0xff, 0xff, 0x7f} + note), "byte"},
        {"zero tracks", header(1, 0, 96), "byte"},
        {"too few tracks", header(1, 2, 96) + track(note), "byte"},
        {"tempo 0",
         header(0, 1, 96) + track(var_length(0) + bytes_t{0xff, 0x51, 3, 0, 0, 0} + note), "byte"},
        {"sysex without its end",
         header(0, 1, 96) + chunk("MTrk", var_length(0) + bytes_t{0xf0, 40, 1}), "byte"},
        {"no end of track", header(0, 1, 96) + chunk("MTrk", note), "byte"},
    };
    for (const bad_file_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name serves every case; each round overwrites it before the tool runs.
        fs::path p = write_file("bad.mid", c.bytes);
        for (const char* sub : {"play", "render"}) {
            std::vector<std::string> args = {sub, p.string()};
            // Render requires an output. Without this the error would be about the missing
            // --output and not about the MIDI file.
            if (std::string(sub) == "render")
                args.insert(args.end(), {"-o", (scratch() / "x.jsonl").string()});
            run_result_t r = run_tool(args);
            EXPECT_EQ(r.status, 2) << sub;
            EXPECT_NE(r.err.find(p.string()), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
            // The file is refused before a single matrix is printed.
            EXPECT_EQ(r.out, "");
        }
    }
    run_result_t missing = run_tool({"play", (scratch() / "nope.mid").string()});
    EXPECT_EQ(missing.status, 2);
}

TEST(bad_input, bad_settings_give_status_2_naming_file_and_entry_and_run_nothing) {
    // The settings text, and a word that the message must contain to show which entry was wrong.
    struct bad_settings_t {
        const char* json;
        const char* entry;
    };
    // The rows cover an unknown entry, a value of the wrong type, channel 17 where 16 is the last,
    // note 128 where 127 is the last, and an unknown scale. The last row is cut off in the middle,
    // so there is no entry to name and the message must speak of valid JSON instead.
    const bad_settings_t cases[] = {
        {"{\"color_of_sky\": 1}", "color_of_sky"},
        {"{\"midi_prio\": \"high\"}", "midi_prio"},
        {"{\"channel_colors\": {\"17\": \"red\"}}", "channel_colors"},
        {"{\"direct_notes\": {\"128\": 1}}", "direct_notes"},
        {"{\"scale\": \"H dorian\"}", "scale"},
        {"{\"enable\": true,", "valid JSON"},
    };
    // The song itself is valid, so an error can come only from the settings.
    fs::path mid =
        write_file("ok.mid", header(0, 1, 96) + track(var_length(0) + bytes_t{0x90, 60, 100}));
    for (const bad_settings_t& c : cases) {
        SCOPED_TRACE(c.json);
        fs::path s = write_text("bad.json", c.json);
        run_result_t r =
            run_tool({"play", mid.string(), "--speed", "50", "--settings", s.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(s.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.entry), std::string::npos) << r.err;
        // Empty output shows that the settings are checked before playing starts: this song's
        // first note would otherwise print a line at once.
        EXPECT_EQ(r.out, "");
    }
}

// Checks the status alone; the exact messages for these mistakes are compared in cli_test.cpp.
TEST(bad_input, unknown_subcommands_and_options_give_status_2) {
    EXPECT_EQ(run_tool({"juggle"}).status, 2);
    EXPECT_EQ(run_tool({"play"}).status, 2);
    EXPECT_EQ(run_tool({"demo", "--speed", "-1"}).status, 2);
}

} // namespace

// The command line's conventions through the binary: --version, suggestions for mistyped names,
// one message form for every error, - for standard input and output, exit 130 after Ctrl-C,
// and the man page and bash completion against the options the binary has.
#include "keyglow_cli/conventions.h"
#include "keyglow_cli/message.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "tmux_screen.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace smftest;
using tooltest::run_tool;
using tooltest::slurp;
using tooltest::tool_input_t;

using scratchtest::scratch;

// Stores the bytes under the given name in the scratch directory and returns the path to hand to
// the tool. A second call with the same name replaces the first file's contents.
fs::path write_bytes(const std::string& name, const bytes_t& bytes) {
    const fs::path p = scratch() / name;
    // Binary mode keeps every byte as given. The stream is a temporary, so it is flushed and
    // closed at the end of this statement, before a caller can start the tool on the file.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

// One note on channel 1 held for a quarter (0.5 s), then a second quarter of silence.
bytes_t one_note() {
    // The header says format 0, one track, 96 ticks to the quarter. The note runs from tick 0 to
    // tick 96, and the controller message at tick 192 lights nothing: it is there to stretch the
    // song to a full second, since the track would otherwise end at the note-off.
    return header(0, 1, 96) + track(var_length(0) + bytes_t{0x90, 60, 100} + var_length(96) +
                                    bytes_t{0x80, 60, 0} + var_length(96) + bytes_t{0xb0, 7, 100});
}

// Writes the file anew on each call, so a test needs no other test to have run first. The name
// matters too: the SVG check below looks for song.mid as the picture's title.
fs::path song() {
    return write_bytes("song.mid", one_note());
}

// Compares the whole line, final newline included. The numbers come from macros, so a version bump
// needs no edit here; the runtime and the plug-in are both expected to show the ABI version.
TEST(cli, version_names_keyglow_and_its_libraries) {
    const auto r = run_tool({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("keyglow ") + KEYGLOW_VERSION + " (runtime libtav " +
                         KEYGLOW_ABI_VERSION + ", plug-in libplg_keyglow " + KEYGLOW_ABI_VERSION +
                         ")\n");
}

// Every row must end with status 2, print exactly the expected line to standard error and leave
// standard output empty.
TEST(cli, mistyped_commands_and_options_get_a_suggestion) {
    struct case_t {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string mid = song().string();
    // The names that get a suggestion are each one slip from a real one: two neighbouring letters
    // swapped, as in plya, or one letter missing, as in rendr. A name close to nothing gets no
    // guess: juggle is pointed to --help, and --frobnicate is just called unknown. With --spede=2
    // the message quotes the name without its value.
    const case_t cases[] = {
        {{"plya"}, "keyglow: unknown command 'plya'; did you mean 'play'?\n"},
        {{"rendr", mid}, "keyglow: unknown command 'rendr'; did you mean 'render'?\n"},
        {{"lern"}, "keyglow: unknown command 'lern'; did you mean 'learn'?\n"},
        {{"juggle"}, "keyglow: unknown command 'juggle' (keyglow --help lists them)\n"},
        {{"play", "--spede", "2"},
         "keyglow: play: unknown option '--spede'; did you mean '--speed'?\n"},
        {{"play", mid, "--spede=2"},
         "keyglow: play: unknown option '--spede'; did you mean '--speed'?\n"},
        {{"render", mid, "--outptu", "x.jsonl"},
         "keyglow: render: unknown option '--outptu'; did you mean '--output'?\n"},
        {{"learn", mid, "--take", mid, "--hnad", "left"},
         "keyglow: learn: unknown option '--hnad'; did you mean '--hand'?\n"},
        {{"live", "--led-protocl", "sysex"},
         "keyglow: live: unknown option '--led-protocl'; did you mean '--led-protocol'?\n"},
        {{"--verison"}, "keyglow: unknown option '--verison'; did you mean '--version'?\n"},
        {{"demo", "--frobnicate"}, "keyglow: demo: unknown option '--frobnicate'\n"},
        // An option of another subcommand is still unknown here.
        {{"script", "--speed", "2"}, "keyglow: script: unknown option '--speed'\n"},
    };
    for (const case_t& c : cases) {
        // Reads args[0] unconditionally, so each row of this table needs at least one argument.
        // The second word is added when there is one, which tells the rows that share a subcommand
        // apart.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const auto r = run_tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Calls the matching functions directly, without starting the binary. The result is an optional,
// and nullopt means that no name is close enough to suggest.
TEST(cli, nearest_allows_more_slips_in_longer_names) {
    const std::vector<std::string> names = {"--speed", "--sustain", "--settings", "-o"};
    EXPECT_EQ(keyglow_cli::nearest("--sped", names), "--speed");
    EXPECT_EQ(keyglow_cli::nearest("--settigns", names), "--settings");
    EXPECT_EQ(keyglow_cli::nearest("--sustian", names), "--sustain");
    EXPECT_EQ(keyglow_cli::nearest("--xyz", names), std::nullopt);
    // -x is a single replacement away from -o, yet nothing may be suggested: at this length one
    // slip already changes the whole name.
    EXPECT_EQ(keyglow_cli::nearest("-x", names), std::nullopt) << "no guess at one letter";
    // Counting only insertions, deletions and replacements would make this 2, since both the y and
    // the a are out of place. Treating a swap of neighbours as one step gives 1.
    EXPECT_EQ(keyglow_cli::edit_distance("plya", "play"), 1u) << "a swap is one slip";
    // From an empty string each letter of the target is one insertion, so the distance is the
    // target's length, 4.
    EXPECT_EQ(keyglow_cli::edit_distance("", "demo"), 4u);
}

// Pins the full text of each message, so rewording an error in the tool means changing its row
// here. The common form is keyglow, the subcommand if one was recognised, the option or file
// concerned, then what was expected and what was given.
TEST(cli, every_error_is_one_line_keyglow_subcommand_what) {
    struct case_t {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string mid = song().string();
    // No file of this name is written here. The spaces in it show that the path is printed whole
    // and without quotes.
    const std::string missing = (scratch() / "song of none.mid").string();
    // Six bytes hold the four-byte chunk name and half of the four-byte length. The reader runs
    // out at offset 6, which is the byte the message must name.
    const std::string bad = write_bytes("bad.mid", bytes_t{'M', 'T', 'h', 'd', 0, 0}).string();
    // Limits belong to the subcommand, not to the option's name: learn refuses --speed 30 because
    // its range ends at 20, while play and demo ask for a number above 0. In a list the message
    // quotes the offending item, so --channels 1,17 reports 17. An empty name given with -o is
    // reported under the long form, --output. Where a hex escape is followed by a letter that is
    // itself a hex digit, the literal is split in two, or the escape would swallow that letter.
    const case_t cases[] = {
        {{},
         "keyglow: expected a command: play, render, script, demo, live, learn, info (keyglow "
         "--help says more)\n"},
        {{"play"}, "keyglow: play: FILE is required\n"},
        {{"play", missing}, "keyglow: play: " + missing + ": no such file\n"},
        {{"render", missing, "-o", "x.jsonl"}, "keyglow: render: " + missing + ": no such file\n"},
        {{"learn", mid, "--take", missing},
         "keyglow: learn: --take: " + missing + ": no such file\n"},
        {{"play", mid, "--settings", missing},
         "keyglow: play: --settings: " + missing + ": no such file\n"},
        {{"render", mid}, "keyglow: render: --output is required\n"},
        {{"render", mid, "-o", "x.txt"},
         "keyglow: render: x.txt: expected a name ending in .jsonl or .svg (or --format)\n"},
        {{"demo", "-o", "x.txt"},
         "keyglow: demo: x.txt: expected a name ending in .jsonl or .svg (or --format)\n"},
        {{"render", mid, "-o", "-", "--format", "pdf"},
         "keyglow: render: --format: expected jsonl or svg, got 'pdf'\n"},
        {{"demo", "--speed", "0"}, "keyglow: demo: --speed: expected a number above 0, got 0\n"},
        {{"demo", "--speed", "-1"}, "keyglow: demo: --speed: expected a number above 0, got -1\n"},
        {{"play", mid, "--speed", "fast"},
         "keyglow: play: --speed: expected a number above 0, got fast\n"},
        {{"play", mid, "--speed"}, "keyglow: play: --speed: expected a value after it\n"},
        {{"demo", "--first-note", "128"},
         "keyglow: demo: --first-note: expected a whole number from 0 to 127, got 128\n"},
        {{"play", mid, "--keys", "many"},
         "keyglow: play: --keys: expected a whole number, got 'many'\n"},
        {{"learn", mid, "--take", mid, "--speed", "30"},
         "keyglow: learn: --speed: expected a number from 0.05 to 20, got 30\n"},
        {{"learn", mid, "--take", mid, "--channels", "1,17"},
         "keyglow: learn: --channels: expected a whole number from 1 to 16, got 17\n"},
        {{"learn", mid, "--take", mid, "--hand", "middle"},
         "keyglow: learn: --hand: expected left, right or both, got 'middle'\n"},
        {{"learn", mid, "--take", mid, "--in", "keyboard"},
         "keyglow: learn: --take excludes --in\n"},
        {{"learn", mid, "--led-protocol", "dmx"},
         "keyglow: learn: --led-protocol: expected notes or sysex, got 'dmx'\n"},
        {{"learn", mid, "--name", "a:b"},
         "keyglow: learn: --name: expected a name without ':', got 'a:b'\n"},
        {{"live", "--api", "pulse"}, "keyglow: live: --api: expected jack or alsa, got 'pulse'\n"},
        {{"live", "--name", "a:b"},
         "keyglow: live: --name: expected a name without ':', got 'a:b'\n"},
        {{"script", "a.ks", "b.ks"}, "keyglow: script: unexpected argument 'b.ks'\n"},
        {{"play", bad},
         "keyglow: play: " + bad + ": byte 6: expected a chunk length, got the end of the file\n"},
        {{"learn", "-", "--take", "-"},
         "keyglow: learn: SONG and --take cannot both be - (standard input)\n"},
        {{"learn", mid, "--take", mid, "-o", "-", "--report", "-"},
         "keyglow: learn: -o and --report cannot both be - (standard output)\n"},
        // Empty names are said to be empty, not taken for something else.
        {{"live", "--name", ""}, "keyglow: live: --name: the name is empty\n"},
        {{"learn", mid, "--name", ""}, "keyglow: learn: --name: the name is empty\n"},
        {{"render", mid, "-o", ""}, "keyglow: render: --output: the file name is empty\n"},
        {{"demo", "-o", ""}, "keyglow: demo: --output: the file name is empty\n"},
        {{"learn", mid, "--take", mid, "-o", ""},
         "keyglow: learn: --output: the file name is empty\n"},
        {{"learn", mid, "--take", mid, "--report", ""},
         "keyglow: learn: --report: the file name is empty\n"},
        {{"render", "", "-o", "x.jsonl"}, "keyglow: render: the file name is empty\n"},
        {{"play", mid, "--settings", ""}, "keyglow: play: --settings: the file name is empty\n"},
        {{"live", "--in", ""}, "keyglow: live: --in: the port name is empty\n"},
        {{"live", "--out", ""}, "keyglow: live: --out: the port name is empty\n"},
        {{"learn", mid, "--play-out", ""}, "keyglow: learn: --play-out: the port name is empty\n"},
        // Control characters reach the terminal escaped, and are no part of a port's name.
        {{"live", "--name", "kg\x1b[2J"},
         "keyglow: live: --name: expected a name without control characters, got "
         "'kg\\x1b[2J'\n"},
        {{"play", "a\x1b[31m\r\nb.mid"}, "keyglow: play: a\\x1b[31m\\r\\nb.mid: no such file\n"},
        {{"play", mid, "--strip",
          "ddp://a\x07"
          "b"},
         "keyglow: play: command line: --strip: expected a host name or address (letters, "
         "digits, '.', '-', '_'; IPv6 in brackets) in ddp://HOST[:PORT] or "
         "e131://HOST[:UNIVERSE], got 'ddp://a\\x07b'\n"},
        {{"learn", mid, "--take", mid, "--from", "2", "--to", "1"},
         "keyglow: learn: --from 2 --to 1: the range is reversed (--from is its first bar, --to "
         "its last)\n"},
        {{"render", mid, "-o", "x.svg", "--time-scale", "nan"},
         "keyglow: render: --time-scale: expected a number from 0.01 to 10000, got nan\n"},
    };
    for (const case_t& c : cases) {
        std::string line;
        // Joins however many words there are, because the first row has no arguments and indexing
        // args[0] would be out of bounds. The rows often differ late in the line, so the trace
        // shows all of it.
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const auto r = run_tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // An error must leave standard output empty, so that a program reading the tool through a
        // pipe does not take a message for data.
        EXPECT_EQ(r.out, "");
    }
}

// What a message shows of a name: printable UTF-8 as it is, anything a terminal would obey
// escaped.
TEST(cli, messages_show_control_characters_and_bytes_that_are_not_utf8_escaped) {
    // The bytes passed in, and the text that printable must return for them.
    struct row_t {
        std::string text;
        std::string shown;
    };
    // The row with the zero byte passes its length, 8, because a string built from a plain literal
    // would stop at the zero. Being valid UTF-8 is not enough to be shown: c2 9b is a well-formed
    // character but a control one, so it is escaped. Broken sequences are escaped byte by byte: e2
    // 82 is the euro sign's e2 82 ac without its last byte and comes out as two escapes.
    const row_t rows[] = {
        {"plain name.mid", "plain name.mid"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9"},
        {"a\x1b[31mred\x1b[0m", "a\\x1b[31mred\\x1b[0m"},
        {"line\nbreak\rback\ttab", "line\\nbreak\\rback\\ttab"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"F\xfcr Elise", "F\\xfcr Elise"}, // Latin-1
        {"csi \xc2\x9b"
         "2J",
         "csi \\xc2\\x9b2J"},                       // a C1 control in UTF-8
        {"over\xc0\xaflong", "over\\xc0\\xaflong"}, // an overlong '/'
        {"half \xe2\x82", "half \\xe2\\x82"},       // a sequence cut short
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.shown);
        EXPECT_EQ(keyglow_cli::printable(r.text), r.shown);
    }
    // The assembled message escapes the text it is given, so a caller passes the raw file name.
    // The returned string has no newline, although the line the tool prints ends in one.
    EXPECT_EQ(keyglow_cli::message("play", "a\x1b.mid: no such file"),
              "keyglow: play: a\\x1b.mid: no such file");
}

TEST(cli, a_bad_script_line_keeps_its_script_line_form) {
    const auto r = run_tool({"script", "-"}, tool_input_t::bytes("agent 1\nfrobnicate\n"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "script:2: unknown command 'frobnicate'\n");
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" gives two
// lines, and empty text gives none; a last line without a newline still counts. The line counts in
// the tests below rest on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Renders the song by name first and uses that file as the reference for the runs through standard
// input and output.
TEST(cli, a_dash_reads_standard_input_and_writes_standard_output) {
    const fs::path mid = song();
    const fs::path jsonl = scratch() / "by_name.jsonl";
    ASSERT_EQ(run_tool({"render", mid.string(), "-o", jsonl.string()}).status, 0);
    const std::string expected = slurp(jsonl);
    // One line for the note going on and one for it going off. The controller message at the end
    // changes no key and so adds no line.
    ASSERT_EQ(lines_of(expected).size(), 2u);

    auto r = run_tool({"render", "-", "-o", "-"}, tool_input_t::file(mid));
    EXPECT_EQ(r.status, 0) << r.err;
    // No --format was given, so a dash as output has to mean JSONL: there is no file ending to
    // choose by.
    EXPECT_EQ(r.out, expected);

    r = run_tool({"render", mid.string(), "-o", "-", "--format", "svg"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the text. The same idiom is used throughout.
    EXPECT_EQ(r.out.rfind("<?xml", 0), 0u);
    EXPECT_NE(r.out.find(">song.mid</text>"), std::string::npos) << "titled by the song";
    EXPECT_NE(r.out.find("</svg>"), std::string::npos);

    // The song lasts one second, so at speed 20 the run is over in about 50 ms.
    r = run_tool({"play", "-", "--speed", "20"}, tool_input_t::file(mid));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto played = lines_of(r.out);
    // Play prints a line per change just as render does: the note on, then the note off.
    ASSERT_EQ(played.size(), 2u) << r.out;
    EXPECT_NE(played[0].find("leds="), std::string::npos);

    // Settings from standard input: key 1 red from the start.
    r = run_tool({"render", mid.string(), "-o", "-", "--settings", "-"},
                 tool_input_t::bytes("{\"direct_keys\": {\"1\": \"red\"}}"));
    EXPECT_EQ(r.status, 0) << r.err;
    // The first number belongs to key 1, and red is 3. It has to be there in the line for time 0,
    // along with whatever the song lights at that moment.
    EXPECT_EQ(r.out.rfind("{\"t\":0,\"wire\":\"1\",\"leds\":[3,", 0), 0u) << r.out;

    // The song from standard input, the matrices to standard output, the summary to stderr.
    r = run_tool({"learn", "-", "--take", mid.string(), "-o", "-"}, tool_input_t::file(mid));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    // Each line must be a matrix. A summary line mixed into standard output would break whoever
    // parses it, which is why the next check looks for the summary on standard error.
    for (const std::string& l : lines_of(r.out))
        EXPECT_EQ(l.rfind("{\"t\":", 0), 0u) << l;
    EXPECT_NE(r.err.find("right"), std::string::npos) << r.err;

    // Standard input can be consumed once, so two readers of it are refused. The message blames
    // --settings because the song has already claimed the stream.
    r = run_tool({"play", "-", "--settings", "-"}, tool_input_t::file(mid));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "keyglow: play: --settings cannot be - (standard input): the MIDI file "
                     "reads it already\n");
}

// Ctrl-C ends a run with 130, as shells expect, after the note-offs; SIGTERM, a service's stop,
// with 0.
TEST(cli, an_interrupted_play_ends_its_notes_and_exits_130_after_ctrl_c) {
    // A note held for a minute: the run is stopped long before it ends.
    const fs::path mid = write_bytes(
        "long.mid", header(0, 1, 96) + track(var_length(0) + bytes_t{0x90, 60, 100} +
                                             var_length(96 * 120) + bytes_t{0x80, 60, 0}));
    struct case_t {
        int signal;
        int status;
    };
    // The same run is stopped in two ways: by SIGINT, which must give 130, that is 128 plus signal
    // number 2, and by SIGTERM, which must count as an ordinary end.
    for (const case_t c : {case_t{SIGINT, 130}, {SIGTERM, 0}}) {
        SCOPED_TRACE(c.signal);
        const fs::path out = scratch() / "interrupted.out";
        // Output goes to files so that the test can watch it grow while the tool is still running,
        // which run_tool, returning a finished result, does not allow.
        tooltest::tool_files_t files;
        files.out = out.string();
        files.err = (scratch() / "interrupted.err").string();
        const pid_t pid = tooltest::spawn_tool({"play", mid.string()}, files);
        // This has to stop the test, not just record a failure: kill with 0 or -1 would signal the
        // test's own process group or every process it may reach.
        ASSERT_GT(pid, 0);
        // Until the note is lit, so the signal comes while it is on.
        for (int i = 0; i < 500 && slurp(out).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait before this gives up after 500 polls of 10 ms, about five seconds, and the
        // signal is then sent anyway. A run that had not lit the note by then fails on the number
        // of lines below.
        kill(pid, c.signal);
        const auto raw = tooltest::wait_tool(pid, std::chrono::seconds(20));
        ASSERT_TRUE(raw);
        // WEXITSTATUS has a meaning only for a process that exited by itself. A shell shows 130
        // for a process killed by SIGINT as well, so this check is what proves that the tool
        // caught the signal and chose its status.
        ASSERT_TRUE(WIFEXITED(*raw)) << "ended by the signal itself";
        EXPECT_EQ(WEXITSTATUS(*raw), c.status);
        const auto lines = lines_of(slurp(out));
        // Exactly two matrices: the note lit before the signal, and the dark one that the shutdown
        // must send.
        ASSERT_EQ(lines.size(), 2u) << slurp(out);
        EXPECT_NE(lines[0].find(",1,"), std::string::npos) << "the note lit";
        // The search starts at leds= so that digits earlier in the line are passed over. No digit
        // but 0 may follow, which means no key is left lit.
        EXPECT_EQ(lines[1].find_first_of("123456789", lines[1].find("leds=")), std::string::npos)
            << "and dark again: " << lines[1];
    }
}

// The options each subcommand's --help lists: every one a user can give.
std::map<std::string, std::set<std::string>> options_from_help() {
    std::map<std::string, std::set<std::string>> options;
    // An option must follow the start of the text, a space or a comma, so the inner hyphen of
    // --led-protocol does not start a second match. The second group is the name without that
    // separator.
    const std::regex option(R"((^|[ ,])(--?[a-z][a-z-]*))");
    // The subcommands are listed by hand, so a new one is covered by the man page and completion
    // checks only after it is added here.
    for (const char* sub : {"play", "render", "script", "demo", "live", "learn"}) {
        const auto r = run_tool({sub, "--help"});
        for (const std::string& line : lines_of(r.out)) {
            // Lines that describe an option are indented by two spaces and begin with a dash.
            // Headings and wrapped descriptions are passed over, so an option mentioned in prose
            // is not collected.
            if (line.rfind("  -", 0) != 0)
                continue;
            // The names end at the first double space after the indent. From "  -o, --output FILE
            // text" this keeps the part up to FILE, which yields -o and --output. With no double
            // space the whole line is kept.
            const std::string names = line.substr(0, line.find("  ", 2));
            for (auto m = std::sregex_iterator(names.begin(), names.end(), option);
                 m != std::sregex_iterator(); ++m)
                options[sub].insert((*m)[2]);
        }
        // Guards the tests that loop over this map: if the help layout changed and nothing
        // matched, they would have nothing to check and would pass.
        EXPECT_GT(options[sub].size(), 1u) << sub;
    }
    return options;
}

TEST(cli, the_man_page_describes_every_option) {
    // Reads the page from the source tree, so nothing has to be installed first.
    const std::string page = slurp(fs::path(KEYGLOW_SOURCE_DIR) / "packaging/keyglow.1");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.rfind(".TH KEYGLOW 1", 0), 0u);
    for (const auto& [sub, options] : options_from_help()) {
        EXPECT_NE(page.find(".B " + sub), std::string::npos) << sub;
        for (std::string option : options) {
            // roff writes a hyphen as \-.
            std::string roff;
            // --speed has to be looked up as \-\-speed, since that is how the page spells it.
            for (char c : option)
                roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.find(roff), std::string::npos) << sub << " " << option;
        }
    }
    // Two facts that --help's option list does not supply: the NO_COLOR variable and the exit
    // status after Ctrl-C.
    EXPECT_NE(page.find("NO_COLOR"), std::string::npos);
    EXPECT_NE(page.find(".B 130"), std::string::npos);
}

// The completion as bash runs it: COMPREPLY for the words typed so far.
std::vector<std::string> complete(const std::vector<std::string>& words) {
    // Sets the variables that bash would set before calling a completion function. For the words
    // keyglow and re the result is COMP_WORDS=('keyglow' 're' ); COMP_CWORD=1; _keyglow, followed
    // by a printf of the answers. The words stand in single quotes, so they must not contain one.
    std::string line = "COMP_WORDS=(";
    for (const std::string& w : words)
        line += "'" + w + "' ";
    // The word being completed is the last one. The list must not be empty, or the subtraction
    // would wrap around.
    line += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _keyglow; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const std::string script = (fs::path(KEYGLOW_SOURCE_DIR) / "packaging/keyglow.bash-completion");
    // Without any candidates printf still prints one newline, so the result is then a single empty
    // string, not an empty list.
    return lines_of(tmuxtest::run_tmux_program({"bash", "-c", "source '" + script + "'; " + line}));
}

TEST(cli, bash_completes_commands_options_words_and_file_names) {
    using set_t = std::set<std::string>;
    // Compares as sets, because neither the order of the candidates nor repeats matter here.
    const auto as_set = [](const std::vector<std::string>& v) { return set_t(v.begin(), v.end()); };
    // An empty last word stands for pressing Tab after a space, so every command is offered.
    EXPECT_EQ(as_set(complete({"keyglow", ""})),
              (set_t{"play", "render", "script", "demo", "live", "learn", "info"}));
    EXPECT_EQ(as_set(complete({"keyglow", "re"})), set_t{"render"});
    EXPECT_EQ(as_set(complete({"keyglow", "--v"})), set_t{"--version"});
    // After an option with fixed words the candidates are its values, not file names or other
    // options.
    EXPECT_EQ(as_set(complete({"keyglow", "live", "--api", ""})), (set_t{"jack", "alsa"}));
    EXPECT_EQ(as_set(complete({"keyglow", "learn", "x.mid", "--hand", "r"})), set_t{"right"});
    EXPECT_EQ(as_set(complete({"keyglow", "play", "--sp"})), set_t{"--speed"});

    // A directory of its own keeps the files that other tests leave in scratch out of the
    // candidates.
    const fs::path dir = scratch() / "completion";
    fs::create_directories(dir);
    std::ofstream(dir / "nocturne.mid") << "";
    std::ofstream(dir / "notes.json") << "";
    // The candidate has to be the full path, since bash replaces the whole word typed so far with
    // it.
    EXPECT_EQ(as_set(complete({"keyglow", "play", (dir / "noc").string()})),
              set_t{(dir / "nocturne.mid").string()});
    EXPECT_EQ(
        as_set(complete({"keyglow", "play", "x.mid", "--settings", (dir / "notes").string()})),
        set_t{(dir / "notes.json").string()});

    // Every option of every subcommand, as --help lists them.
    for (const auto& [sub, options] : options_from_help()) {
        SCOPED_TRACE(sub);
        // A lone dash asks for every option of the subcommand. The check goes one way: each option
        // in the help must be offered, while extra candidates do not fail it.
        const set_t offered = as_set(complete({"keyglow", sub, "-"}));
        for (const std::string& option : options) {
            // The short help option is exempt, so the completion may leave it out.
            if (option != "-h") {
                EXPECT_TRUE(offered.count(option)) << option;
            }
        }
    }
}

} // namespace

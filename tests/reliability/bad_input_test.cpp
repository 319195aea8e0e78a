// Bad input through the keyglow binary, beyond the cases of the host tool's own tests: each gives
// a message that names what is wrong and exit status 2, never a crash.

#include "scratch_dir.h"
#include "smf_bytes.h"
#include "strip_receiver.h"
#include "tool_run.h"

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using run_result_t = tooltest::tool_result_t;

using scratchtest::scratch;

fs::path write_text(const std::string& name, const std::string& text) {
    fs::path p = scratch() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

run_result_t run(const std::vector<std::string>& args) {
    return tooltest::run_tool(args);
}

TEST(bad_input, script_lines_through_the_binary) {
    struct case_t {
        const char* script;
        const char* message;
    };
    const case_t cases[] = {
        {"agent 1\nset_key 4294967296 1\n", "script:2: key 4294967296 is out of range"},
        {"agent 1\nset_transpose 2147483648\n", "script:2: transpose 2147483648 is out of range"},
        {"agent 1\nopen 1..2\n", "script:2: '1..2' is not a path"},
        {"agent 1\nagent 2\n", "script:2: an agent already exists (made on line 1)"},
        {"agent 0\n", "script:1: keys 0 is out of range 1..1024"},
        {"agent 1\nopen 1\nstart 1 0\ndata 1 65 0 90\n", "script:4: signal 65 is out of range"},
        {"agent 1\nset_enable maybe\n", "script:2: 'maybe' is not a flag"},
        {"agent 1\ndestroy\nset_key 1 1\n", "script:3: no agent: it was destroyed on line 2"},
        {"agent 1\nopen 1\nend 1 0\n", "script:3: no event in progress on wire 1"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.script);
        const run_result_t r = run({"script", write_text("bad.ks", c.script).string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const run_result_t missing = run({"script", (scratch() / "missing.ks").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
}

// Numbers beyond a double once ended the tool with an uncaught exception instead of a message.
TEST(bad_input, settings_with_a_number_too_large_for_json) {
    const std::string mid = std::string(SMF_DIR) + "/one_note.mid";
    for (const char* json : {"{\"transpose\": 1E400}", "{\"keys\": -1e999}"}) {
        SCOPED_TRACE(json);
        const fs::path s = write_text("big.json", json);
        const run_result_t r =
            run({"render", mid, "-o", (scratch() / "x.jsonl").string(), "--settings", s.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(s.string() + ": expected valid JSON"), std::string::npos) << r.err;
    }
}

// A song that ends within a few microseconds of 2^64: tempo 16777200 µs per quarter, one tick
// per quarter, and 1099512676353 ticks carried by real-time bytes, then a note. The reader takes
// it, but render turns its times into doubles and back, and a double of 2^64 does not fit the
// unsigned 64-bit time (undefined behaviour; UBSan stops the tool). Enable with the fix.
TEST(bad_input, render_of_a_song_that_ends_near_the_end_of_time) {
    using namespace smftest;
    constexpr uint32_t tempo = 16777200, longest = 0x0FFFFFFF;
    uint64_t ticks = 1099512676353;
    bytes_t events = var_length(0) + bytes_t{0xff, 0x51, 3} + big_endian(tempo, 3);
    for (; ticks > longest; ticks -= longest)
        events = events + var_length(longest) + bytes_t{0xf8};
    events = events + var_length(uint32_t(ticks)) + bytes_t{0x90, 0x3c, 0x64};
    const bytes_t file = header(0, 1, 1) + track(events);
    const fs::path mid = scratch() / "far.mid";
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const run_result_t r = run({"render", mid.string(), "-o", (scratch() / "far.jsonl").string()});
    EXPECT_NE(r.status, -1) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

fs::path write_bytes(const std::string& name, const smftest::bytes_t& bytes) {
    fs::path p = scratch() / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

// A run with standard input from in, standard output into out and, unless 0, the address
// space limited to limit bytes (set on the child as it starts, long before it reads its input).
run_result_t run_into(const std::vector<std::string>& args, const std::string& out, rlim_t limit,
                      const std::string& in = "/dev/null") {
    const std::string err = (scratch() / "err").string();
    run_result_t r;
    const pid_t pid = tooltest::spawn_tool(args, {in, out, err});
    if (pid <= 0)
        return r;
    if (limit) {
        const rlimit l{limit, limit};
        prlimit(pid, RLIMIT_AS, &l, nullptr);
    }
    const std::optional<int> raw = tooltest::wait_tool(pid, std::chrono::seconds(60));
    if (raw && WIFEXITED(*raw))
        r.status = WEXITSTATUS(*raw);
    r.err = tooltest::slurp(err);
    return r;
}

// Three million note-ons that are never let go, over every key: a long play with the keys lit.
// The agent holds each note once, however often it is struck.
std::string held_notes_song() {
    using namespace smftest;
    bytes_t held = var_length(0) + bytes_t{0x90, 60, 100};
    for (int i = 0; i < 3'000'000; ++i)
        held.insert(held.end(), {0x00, std::uint8_t(21 + i % 88), 100});
    return write_bytes("held_notes.mid", header(0, 1, 96) + track(held)).string();
}

// One row for each class of input that once crashed the tool, ran without end or claimed a
// success it did not have: every one now ends with a message and status 2.
TEST(bad_input, each_class_through_the_binary) {
    using namespace smftest;
    const std::string song = std::string(SMF_DIR) + "/one_note.mid";
    const std::string dir = scratch().string();
    const std::string jsonl = (scratch() / "out.jsonl").string();
    const std::string script =
        write_text("ok.ks", "agent 4\nopen 1\nstart 1 0\n"
                            "set_channel_color 1 3\nset_note_for_key 2 61 true\n"
                            "midi 1 10 90 3c 64\ntick 100\n")
            .string();
    // A header that promises a track, then a track longer than any song; sparse, so its size
    // costs no disk.
    const bytes_t oversized =
        header(0, 1, 96) + bytes_t{'M', 'T', 'r', 'k', 0x7f, 0xff, 0xff, 0xff};
    const std::string too_large = write_bytes("too_large.mid", oversized).string();
    fs::resize_file(too_large, keyglow_core::max_streamed_midi_bytes + 1);
    // 10 million running-status note-ons of one note at one time: 30 MB that render streams,
    // and a note held once however often it is struck.
    bytes_t notes = var_length(0) + bytes_t{0x90, 60, 100};
    for (int i = 0; i < 10'000'000; ++i)
        notes.insert(notes.end(), {0x00, 60, 100});
    const std::string many_notes =
        write_bytes("many_notes.mid", header(0, 1, 96) + track(notes)).string();
    // 65 535 tracks of one note each: with a wire per track, each wire's state costs memory.
    bytes_t tracks = header(1, 65535, 96);
    const bytes_t one_note = track(var_length(0) + bytes_t{0x90, 60, 100});
    for (int i = 0; i < 65535; ++i)
        tracks.insert(tracks.end(), one_note.begin(), one_note.end());
    const std::string many_tracks = write_bytes("many_tracks.mid", tracks).string();
    // The same count of tracks, each note on and off in turn, two a tick.
    bytes_t staggered = header(1, 65535, 480);
    for (int i = 0; i < 65535; ++i) {
        const std::uint8_t note = std::uint8_t(21 + i % 88);
        const bytes_t one = track(var_length(std::uint32_t(i / 2)) + bytes_t{0x90, note, 100} +
                                  var_length(40) + bytes_t{0x80, note, 0});
        staggered.insert(staggered.end(), one.begin(), one.end());
    }
    const std::string staggered_tracks = write_bytes("staggered_tracks.mid", staggered).string();
    // The same 6 ticks (31 ms) apart: each its own chord, and learn holds every chord it asks for.
    bytes_t chords = var_length(0) + bytes_t{0x90, 60, 100};
    for (int i = 0; i < 10'000'000; ++i)
        chords.insert(chords.end(), {0x06, 60, 100});
    const std::string many_chords =
        write_bytes("many_chords.mid", header(0, 1, 96) + track(chords)).string();
    const std::string deep =
        write_text("deep.json", std::string(150000, '[') + std::string(150000, ']')).string();
    const std::string nul_key =
        write_text("nul.json", "{\"channel_colors\": {\"1\\u0000x\": 1}}").string();
    std::string deep_wire = "1";
    for (int i = 1; i < 65; ++i)
        deep_wire += ".1";
    const std::string deep_path =
        write_text("deep.ks", "agent 1\nopen " + deep_wire + "\n").string();
    fs::create_directories(scratch() / "dir.jsonl");
    const std::string directory_out = (scratch() / "dir.jsonl").string();
    // Inputs an output must not replace: the song itself, through a link, and settings.
    const std::string own_song = write_bytes("own.mid", header(0, 1, 96) + track({})).string();
    fs::remove(scratch() / "own_link.jsonl");
    fs::create_symlink(own_song, scratch() / "own_link.jsonl");
    const std::string own_settings = write_text("own.json", "{}").string();
    const std::string own_script = write_text("own.ks", "agent 1\n").string();
    // An hour: 7200 quarters of one tick at half a second each.
    const std::string far_song =
        write_bytes("hour.mid", header(0, 1, 1) + track(var_length(0) + bytes_t{0x90, 60, 100} +
                                                        var_length(7200) + bytes_t{0x80, 60, 0}))
            .string();
    // A stream with a header that goes on past the limit of a song read whole; sparse.
    const std::string endless_song = write_bytes("endless.mid", header(0, 1, 96)).string();
    fs::resize_file(endless_song, keyglow_core::max_streamed_midi_bytes);
    fs::remove(scratch() / "loop_a.jsonl");
    fs::remove(scratch() / "loop_b.jsonl");
    fs::create_symlink(scratch() / "loop_b.jsonl", scratch() / "loop_a.jsonl");
    fs::create_symlink(scratch() / "loop_a.jsonl", scratch() / "loop_b.jsonl");
    const std::string read_only = write_text("read_only.jsonl", "kept\n").string();
    fs::permissions(read_only, fs::perms::owner_read);
    const std::string held_notes = held_notes_song();

    struct case_t {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        std::string out = "/dev/null";
        rlim_t memory = 0;
        std::string in = "/dev/null";
    };
    std::vector<case_t> cases = {
        {"an endless device as a song",
         {"render", "/dev/zero", "-o", jsonl},
         "/dev/zero: byte 0: expected a MIDI file header (MThd)"},
        {"an endless random stream as a song",
         {"play", "/dev/urandom"},
         "/dev/urandom: byte 0: expected a MIDI file header"},
        {"a song larger than the limit",
         {"render", too_large, "-o", jsonl},
         "expected a file of at most 1024 MiB"},
        {"a song larger than the limit of a song read whole",
         {"learn", too_large, "--take", song},
         "expected a file of at most 64 MiB"},
        {"an endless device as a script",
         {"script", "/dev/zero"},
         "script:1: line longer than 1048576 bytes"},
        {"settings nested 150000 deep",
         {"render", song, "-o", jsonl, "--settings", deep},
         "expected values nested at most 64 deep"},
        {"a NUL inside a settings key",
         {"render", song, "-o", jsonl, "--settings", nul_key},
         "channel_colors.1\\u0000x: expected a channel 1..16, got '1\\u0000x'"},
        {"play into a full disk",
         {"play", song},
         "keyglow: play: writing standard output failed",
         "/dev/full"},
        {"a script into a full disk",
         {"script", script},
         "keyglow: script: writing standard output failed",
         "/dev/full"},
        {"a directory as a script", {"script", dir}, dir + ": expected a file, not a directory"},
        {"a directory as the render output",
         {"render", song, "-o", directory_out},
         directory_out + ": cannot be written: it is a directory"},
        {"a wire path deeper than the runtime holds",
         {"script", deep_path},
         "script:2: a path of 65 parts is deeper than the 64 a wire path can hold"},
        {"speed not a number",
         {"play", song, "--speed", "nan"},
         "keyglow: play: --speed: expected a number above 0, got nan"},
        {"speed infinite",
         {"play", song, "--speed", "inf"},
         "keyglow: play: --speed: expected a number above 0, got inf"},
        {"the output is the song",
         {"render", own_song, "-o", own_song, "--format", "jsonl"},
         own_song + ": cannot be written: it is the song, which this run reads"},
        {"the output is a link to the song",
         {"render", own_song, "-o", (scratch() / "own_link.jsonl").string()},
         "own_link.jsonl: cannot be written: it is the song, which this run reads"},
        {"the output is the settings",
         {"render", own_song, "--settings", own_settings, "-o", own_settings, "--format", "jsonl"},
         own_settings + ": cannot be written: it is the settings (--settings), which this run "
                        "reads"},
        {"the output is the take",
         {"learn", song, "--take", own_song, "-o", own_song},
         own_song + ": cannot be written: it is the take (--take), which this run reads"},
        {"two outputs are one file",
         {"learn", song, "--take", song, "-o", jsonl, "--report", jsonl},
         jsonl + ": cannot be written twice: -o and --report name the same file"},
        {"the output is the song on standard input",
         {"render", "-", "-o", own_song, "--format", "jsonl"},
         own_song + ": cannot be written: it is the song, which this run reads (standard input)",
         "/dev/null",
         0,
         own_song},
        {"standard output is the script",
         {"script", own_script},
         "standard output: cannot be written: it is the script, which this run reads",
         own_script},
        {"an endless device as the song on standard input",
         {"render", "-", "-o", jsonl},
         "keyglow: render: standard input: byte 0: expected a MIDI file header (MThd)",
         "/dev/null",
         0,
         "/dev/zero"},
        {"an endless device as the song of learn on standard input",
         {"learn", "-", "--take", song},
         "keyglow: learn: standard input: byte 0: expected a MIDI file header (MThd)",
         "/dev/null",
         0,
         "/dev/zero"},
        {"an endless device as the settings on standard input",
         {"render", song, "--settings", "-", "-o", jsonl},
         "keyglow: render: standard input: expected a file of at most 16 MiB",
         "/dev/null",
         0,
         "/dev/zero"},
        {"a song on standard input past the limit",
         {"render", "-", "-o", jsonl},
         "keyglow: render: standard input: byte 67108864: expected a file of at most 64 MiB",
         "/dev/null",
         0,
         endless_song},
        {"a chart taller than any viewer",
         {"render", far_song, "-o", (scratch() / "far.svg").string(), "--time-scale", "10000"},
         "keyglow: render: --time-scale: 10000 pixels a second make the chart of this"},
        {"a loop of links as the output",
         {"render", song, "-o", (scratch() / "loop_a.jsonl").string()},
         "loop_a.jsonl: cannot be written (Too many levels of symbolic links)"},
        {"a read-only output",
         {"render", song, "-o", read_only},
         read_only + ": cannot be written: it is read-only"},
        {"an empty output name", {"render", song, "-o", ""}, "--output: the file name is empty"},
        {"control characters in a port's name",
         {"live", "--name", "kg\x1b]0;x\x07"},
         "--name: expected a name without control characters, got 'kg\\x1b]0;x\\x07'"},
        {"an empty port to connect to", {"live", "--in", ""}, "--in: the port name is empty"},
        {"a reversed range of bars",
         {"learn", song, "--take", song, "--from", "2", "--to", "1"},
         "--from 2 --to 1: the range is reversed"},
        {"a time scale not a number",
         {"render", song, "-o", (scratch() / "x.svg").string(), "--time-scale", "nan"},
         "--time-scale: expected a number from 0.01 to 10000, got nan"},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers reserve far more address space than the limit allows.
    cases.push_back({"out of memory",
                     {"learn", many_chords, "--take", song},
                     "keyglow: learn: out of memory",
                     "/dev/null",
                     150u << 20});
    // Streamed, the song costs nothing; a wire for each of its tracks does.
    cases.push_back({"out of memory holding a wire per track",
                     {"render", many_tracks, "--wire-per-track", "-o", jsonl},
                     "keyglow: render: out of memory",
                     "/dev/null",
                     150u << 20});
    // Here memory runs out as the agent starts a wire's event, which once left the event half
    // started and its end aborting the run.
    cases.push_back({"out of memory starting the agent's wire",
                     {"render", staggered_tracks, "--wire-per-track", "-o", jsonl},
                     "keyglow: render: out of memory",
                     "/dev/null",
                     400u << 20});
#if !defined(TAVC_RTSAN)
    // A real-time run: the realtime sanitizer's suppressions need its symbolizer, which cannot
    // start within the limit.
    cases.push_back({"out of memory opening a wire per track in play",
                     {"play", many_tracks, "--wire-per-track"},
                     "keyglow: play: out of memory",
                     "/dev/null",
                     150u << 20});
#endif
    // Read as it arrives: no more of the stream than the limit is held.
    cases.push_back({"a song on standard input past the limit, in little memory",
                     {"render", "-", "-o", jsonl},
                     "expected a file of at most 64 MiB",
                     "/dev/null",
                     400u << 20,
                     endless_song});
#endif
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result_t r = run_into(c.args, c.out, c.memory, c.in);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 1000u) << "a message, not a dump";
    }
    EXPECT_FALSE(fs::exists(jsonl)) << "no output from a run that failed";
    EXPECT_EQ(fs::file_size(own_song), 26u) << "the song is whole";
    EXPECT_EQ(tooltest::slurp(own_settings), "{}");
    EXPECT_EQ(tooltest::slurp(read_only), "kept\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // One note struck 10 million times while held once kept a node a strike, until memory ran out.
    const run_result_t struck =
        run_into({"render", many_notes, "-o", jsonl}, "/dev/null", 150u << 20, "/dev/null");
    EXPECT_EQ(struck.status, 0) << struck.err;
    EXPECT_TRUE(fs::exists(jsonl));
#endif
    for (const std::string& large : {held_notes, many_notes, many_tracks, too_large, endless_song})
        fs::remove(large);
}

// 52 bytes: the slowest tempo and 2^28 - 1 ticks at one tick a quarter, a million bars (the
// most a song keeps); once a chart of 389 MB at 4/4 and one of 5 GB at 255/4, now what the
// chart's height shows.
TEST(bad_input, a_few_bytes_of_song_make_a_chart_of_bounded_size) {
    using namespace smftest;
    for (const std::uint8_t beats : {std::uint8_t(4), std::uint8_t(255)}) {
        SCOPED_TRACE(int(beats));
        const bytes_t events = bytes_t{0, 0xff, 0x51, 3, 0xff, 0xff, 0xff} +
                               bytes_t{0, 0xff, 0x58, 4, beats, 2, 24, 8} + var_length(0) +
                               bytes_t{0x90, 60, 90} + var_length(0x0fffffff) +
                               bytes_t{0x80, 60, 0};
        const fs::path mid = write_bytes("tiny.mid", header(0, 1, 1) + track(events));
        const fs::path svg = scratch() / "tiny.svg";
        const run_result_t r = run({"render", mid.string(), "-o", svg.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LT(fs::file_size(svg), 1u << 20);
    }
}

// Outputs by name: a device is written as it is, a name in Latin-1 titles a chart that is
// still UTF-8, and the longest name the system allows works.
TEST(bad_input, outputs_of_every_kind_of_name) {
    const std::string song = std::string(SMF_DIR) + "/one_note.mid";
    run_result_t r = run({"render", song, "-o", "/dev/null", "--format", "jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;

    const fs::path latin1 = scratch() / "F\xfcr Elise.mid";
    fs::copy_file(song, latin1, fs::copy_options::overwrite_existing);
    const fs::path svg = scratch() / "elise.svg";
    r = run({"render", latin1.string(), "-o", svg.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(tooltest::slurp(svg).find(">F\xc3\xbcr Elise.mid</text>"), std::string::npos);

    const fs::path longest = scratch() / (std::string(255 - 6, 'n') + ".jsonl");
    r = run({"render", song, "-o", longest.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(longest));
    fs::remove(longest);
}

bool strip_lit(const striptest::bytes_t& frame) {
    return std::any_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b != 0; });
}

// The packets of a strip receiver until one completes a lit frame (or a bounded while passes).
std::vector<striptest::bytes_t> packets_until_lit(striptest::udp_receiver_t& receiver) {
    std::vector<striptest::bytes_t> packets;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up)
        if (auto p = receiver.next(std::chrono::milliseconds(100))) {
            packets.push_back(std::move(*p));
            const auto frames = striptest::ddp_frames(packets);
            if (std::any_of(frames.begin(), frames.end(), strip_lit))
                break;
        }
    return packets;
}

// The last frame a strip receiver got shows nothing lit, and an earlier one did; earlier holds
// packets already taken from it.
void expect_strip_lit_then_dark(striptest::udp_receiver_t& receiver,
                                std::vector<striptest::bytes_t> earlier = {}) {
    for (auto& p : receiver.drain(std::chrono::milliseconds(300), std::chrono::seconds(5)))
        earlier.push_back(std::move(p));
    const std::vector<striptest::bytes_t> frames = striptest::ddp_frames(earlier);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), strip_lit)) << "the strip was lit";
    EXPECT_FALSE(strip_lit(frames.back())) << "and ends dark";
}

// A reader that leaves (`keyglow play song.mid | head`) once ended the process by SIGPIPE with
// the strip lit; the run now ends as if stopped, the strip dark, and says what failed.
TEST(bad_input, standard_output_closed_under_play_ends_it_with_the_strip_dark) {
    striptest::udp_receiver_t receiver;
    const fs::path pipe = scratch() / "reader.fifo";
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const fs::path err = scratch() / "reader.err";
    // Open first, without waiting: the child's open for writing then finds its reader.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string song = held_notes_song();
    const pid_t pid = tooltest::spawn_tool(
        {"play", song, "--strip", "ddp://127.0.0.1:" + std::to_string(receiver.port())},
        {"/dev/null", pipe.string(), err.string()});
    ASSERT_GT(pid, 0);
    fcntl(reader, F_SETFL, 0);
    char some[4096];
    std::size_t got = 0;
    for (ssize_t n = 1; got < sizeof some && n > 0; got += std::size_t(std::max<ssize_t>(n, 0)))
        n = read(reader, some + got, sizeof some - got);
    EXPECT_EQ(got, sizeof some);
    // The run waits on the full pipe meanwhile; the reader leaves once the strip has lit, which
    // on a loaded machine may come after the first lines.
    std::vector<striptest::bytes_t> lit_first = packets_until_lit(receiver);
    close(reader);
    const std::optional<int> raw = tooltest::wait_tool(pid, std::chrono::seconds(30));
    ASSERT_TRUE(raw && WIFEXITED(*raw)) << "not ended by SIGPIPE: " << tooltest::slurp(err);
    EXPECT_EQ(WEXITSTATUS(*raw), 2);
    EXPECT_EQ(tooltest::slurp(err), "keyglow: play: writing standard output failed\n");
    expect_strip_lit_then_dark(receiver, std::move(lit_first));
    fs::remove(song);
    fs::remove(pipe);
}

// Not under the realtime sanitizer either: its suppressions need its symbolizer, which cannot
// start within the limit.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(TAVC_RTSAN)
// Note-ons never let go once grew the agent's held notes on the fast thread of a real-time run
// until memory ran out, the keys and the strip lit. Each held once, they play to their end in
// the same limit, and the keys and the strip end dark.
TEST(bad_input, note_ons_never_let_go_play_in_little_memory_and_end_dark) {
    striptest::udp_receiver_t receiver;
    const fs::path out = scratch() / "held.out", err = scratch() / "held.err";
    const std::string song = held_notes_song();
    const pid_t pid = tooltest::spawn_tool(
        {"play", song, "--strip", "ddp://127.0.0.1:" + std::to_string(receiver.port())},
        {"/dev/null", out.string(), err.string()});
    ASSERT_GT(pid, 0);
    const rlimit l{150u << 20, 150u << 20};
    prlimit(pid, RLIMIT_AS, &l, nullptr);
    const std::optional<int> raw = tooltest::wait_tool(pid, std::chrono::seconds(60));
    ASSERT_TRUE(raw && WIFEXITED(*raw)) << tooltest::slurp(err);
    EXPECT_EQ(WEXITSTATUS(*raw), 0);
    EXPECT_EQ(tooltest::slurp(err), "");

    const std::string shown = tooltest::slurp(out);
    ASSERT_FALSE(shown.empty());
    const std::string last = shown.substr(shown.rfind('\n', shown.size() - 2) + 1);
    EXPECT_EQ(last.find_first_of("123456789", last.find("leds=")), std::string::npos)
        << "the keys shown end dark: " << last.substr(0, 80);

    expect_strip_lit_then_dark(receiver);
    fs::remove(song);
    fs::remove(out);
}
#endif

} // namespace

// Bad input through the keyglow binary, beyond the cases of the host tool's own tests: each gives
// a message that names what is wrong and exit status 2, never a crash.

#include "scratch_dir.h"
#include "smf_bytes.h"
#include "tool_run.h"

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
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

// A run with standard output into out and, unless 0, the address space limited to limit bytes
// (set on the child as it starts, long before it reads its input).
run_result_t run_into(const std::vector<std::string>& args, const std::string& out, rlim_t limit) {
    const std::string err = (scratch() / "err").string();
    run_result_t r;
    const pid_t pid = tooltest::spawn_tool(args, {"/dev/null", out, err});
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

    struct case_t {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        std::string out = "/dev/null";
        rlim_t memory = 0;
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
#endif
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result_t r = run_into(c.args, c.out, c.memory);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 1000u) << "a message, not a dump";
    }
    EXPECT_FALSE(fs::exists(jsonl)) << "no output from a run that failed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // One note struck 10 million times while held once kept a node a strike, until memory ran out.
    const run_result_t struck =
        run_into({"render", many_notes, "-o", jsonl}, "/dev/null", 150u << 20);
    EXPECT_EQ(struck.status, 0) << struck.err;
    EXPECT_TRUE(fs::exists(jsonl));
#endif
}

} // namespace

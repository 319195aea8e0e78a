// Bad input through the keyglow binary, beyond the cases of the host tool's own tests: each gives
// a message that names what is wrong and exit status 2, never a crash.

#include "smf_bytes.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using run_result_t = tooltest::tool_result_t;

fs::path scratch() {
    fs::path dir = fs::temp_directory_path() / ("keyglow_bad_input_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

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

} // namespace

// A song rewritten while keyglow reads it (cp other.mid song.mid during a run), through the
// binary: the run stops with exit status 2 and says so, writes no output file, and play ends at
// once with the keys dark, however late the other song's notes are.

#include "scratch_dir.h"
#include "tool_run.h"

#include "keyglow_core/midi/midifile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace kc = keyglow_core;
using scratchtest::scratch;

// As cp does: the same file, truncated and written again.
void write_over(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// notes notes, one every step_us; one in fifty on a key, the rest below the piano's, so the
// outputs stay small while the file is long.
std::vector<std::uint8_t> long_song(std::uint64_t notes, std::uint64_t step_us) {
    kc::midi_song_t song;
    song.tracks.resize(1);
    for (std::uint64_t i = 0; i < notes; ++i) {
        const std::uint8_t note = std::uint8_t(i % 50 == 0 ? 40 + i % 40 : 5 + i % 10);
        kc::timed_message_t on;
        on.time_us = i * step_us;
        on.bytes[0] = 0x90;
        on.bytes[1] = note;
        on.bytes[2] = 100;
        on.length = 3;
        kc::timed_message_t off = on;
        off.time_us += step_us / 2;
        off.bytes[0] = 0x80;
        off.bytes[2] = 0;
        song.tracks[0].push_back(on);
        song.tracks[0].push_back(off);
    }
    song.duration_us = notes * step_us;
    return kc::write_midi(song);
}

// The other song: a chord now, and a note 31 days later.
std::vector<std::uint8_t> late_song() {
    kc::midi_song_t song;
    song.tracks.resize(1);
    for (const std::uint64_t t : {std::uint64_t(0), std::uint64_t(31) * 24 * 3600 * 1'000'000}) {
        kc::timed_message_t on;
        on.time_us = t;
        on.bytes[0] = 0x90;
        on.bytes[1] = 60;
        on.bytes[2] = 100;
        on.length = 3;
        song.tracks[0].push_back(on);
    }
    song.duration_us = song.tracks[0].back().time_us;
    return kc::write_midi(song);
}

// The size of what a run has written of out so far: out itself, or the partial file beside it
// that becomes out when the run ends well.
std::uintmax_t written_of(const fs::path& out) {
    std::uintmax_t most = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(out.parent_path()))
        if (entry.path().filename().string().find(out.filename().string()) != std::string::npos)
            most = std::max(most, entry.file_size(ignored));
    return most;
}

struct ended_t {
    int status = -1; // -1: killed at the time limit or by a signal
    std::chrono::steady_clock::duration after_change{};
};

ended_t wait_for(pid_t pid, std::chrono::steady_clock::time_point changed) {
    const std::optional<int> raw = tooltest::wait_tool(pid, std::chrono::seconds(120));
    ended_t out;
    out.after_change = std::chrono::steady_clock::now() - changed;
    if (raw && WIFEXITED(*raw))
        out.status = WEXITSTATUS(*raw);
    return out;
}

bool says_the_file_changed(const std::string& err, const std::string& command,
                           const fs::path& song) {
    return err.find("keyglow: " + command + ": " + song.string() + ": byte ") == 0 &&
           err.find(": expected a file that does not change while it is read") != std::string::npos;
}

// Render stopped once a tenth of its output is written (the output grows with the song read), the
// song rewritten, then let go: nothing after that is the song's. A run stopped too late (a fast
// machine) is tried again, a bounded number of times.
TEST(song_rewrite, render_stops_with_status_2_and_writes_no_output) {
    const fs::path song = scratch() / "song.mid";
    const std::vector<std::uint8_t> original = long_song(500'000, 100);
    // Of the same size, its notes 1 µs a step later: it reads as a song, but not this one.
    const std::vector<std::uint8_t> same_size = long_song(500'000, 101);
    ASSERT_EQ(same_size.size(), original.size());
    write_over(song, original);
    const fs::path whole = scratch() / "whole.jsonl";
    ASSERT_EQ(tooltest::run_tool({"render", song.string(), "-o", whole.string()}).status, 0);
    const std::uintmax_t output = fs::file_size(whole);
    for (const bool to_stdout : {false, true})
        for (const bool shorter : {false, true}) {
            SCOPED_TRACE(std::string(to_stdout ? "-o -" : "-o out.jsonl") +
                         (shorter ? ", a shorter song" : ", a song of the same size"));
            const fs::path out = scratch() / "out.jsonl";
            const fs::path err = scratch() / "err";
            bool caught = false;
            for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
                write_over(song, original);
                fs::remove(out);
                const pid_t pid = tooltest::spawn_tool(
                    {"render", song.string(), "-o", to_stdout ? "-" : out.string()},
                    {"/dev/null", to_stdout ? out.string() : "/dev/null", err.string()});
                ASSERT_GT(pid, 0);
                while (written_of(out) < output / 10 && ::waitpid(pid, nullptr, WNOHANG) == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                caught = ::kill(pid, SIGSTOP) == 0 && written_of(out) < output / 2;
                write_over(song, shorter ? late_song() : same_size);
                ::kill(pid, SIGCONT);
                const ended_t ended = wait_for(pid, std::chrono::steady_clock::now());
                if (!caught)
                    continue;
                EXPECT_EQ(ended.status, 2);
                EXPECT_TRUE(says_the_file_changed(tooltest::slurp(err), "render", song))
                    << tooltest::slurp(err);
                if (!to_stdout) {
                    EXPECT_EQ(written_of(out), 0u) << "an output of neither song, or a part of one";
                }
            }
            EXPECT_TRUE(caught) << "no render was stopped while it read the song";
        }
}

// Play of a 10 s song, rewritten once it plays (1 s after its first matrix) with a song whose
// next note is 31 days away: the run ends at once, the keys dark, with status 2, rather than
// play out the old song's time or wait for the new one's note.
TEST(song_rewrite, play_stops_at_once_with_the_keys_dark) {
    const fs::path song = scratch() / "song.mid";
    const fs::path out = scratch() / "out";
    const fs::path err = scratch() / "err";
    write_over(song, long_song(200'000, 50));
    const pid_t pid =
        tooltest::spawn_tool({"play", song.string()}, {"/dev/null", out.string(), err.string()});
    ASSERT_GT(pid, 0);
    while (written_of(out) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto changed = std::chrono::steady_clock::now();
    write_over(song, late_song());
    const ended_t ended = wait_for(pid, changed);
    EXPECT_EQ(ended.status, 2);
    EXPECT_LT(ended.after_change, std::chrono::seconds(4)) << "8.5 s of the old song were left";
    EXPECT_TRUE(says_the_file_changed(tooltest::slurp(err), "play", song)) << tooltest::slurp(err);
    std::istringstream lines(tooltest::slurp(out));
    std::string line, last;
    std::size_t count = 0;
    for (; std::getline(lines, line); ++count)
        last = line;
    EXPECT_GT(count, 10u) << "the song played until it changed";
    const std::size_t leds = last.find(" leds=");
    ASSERT_NE(leds, std::string::npos) << last;
    EXPECT_EQ(last.find_first_not_of("0,", leds + 6), std::string::npos)
        << "lit at the end: " << last;
}

} // namespace

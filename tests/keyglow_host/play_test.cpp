// play_song in real mode: every matrix reaches the reader however slow it is, the keys end in
// the agent's final state, and a song with nothing to send still ends.
#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_host/song_run.h"
#include "render_fixture.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "song_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace smftest;
using keyglow_core::led_frame_t;
using keyglow_core::streamed_song_t;

// pairs note-on/note-off pairs of MIDI note 60, gap ticks (of 1 ms) apart: every message
// changes the key, so the song brings 2 * pairs matrices and ends dark.
bytes_t flicker(unsigned pairs, uint32_t gap) {
    bytes_t events = var_length(0) + bytes_t{0xff, 0x51, 3} + big_endian(1000, 3);
    for (unsigned i = 0; i < pairs; ++i)
        events = events + var_length(i ? gap : 0) + bytes_t{0x90, 60, 100} + var_length(0) +
                 bytes_t{0x80, 60, 0};
    return header(0, 1, 1) + track(events);
}

keyglow_host::play_options_t options_for(unsigned keys) {
    keyglow_host::play_options_t options;
    options.settings.keys = keys;
    return options;
}

struct played_frames_t {
    std::vector<led_frame_t> frames;
    keyglow_host::played_t played;
};

// Plays on another thread and stops it after the deadline, so a hang fails instead of hanging.
played_frames_t play(const streamed_song_t& song, const keyglow_host::play_options_t& options,
                     std::chrono::milliseconds first_frame_delay = {},
                     std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::atomic<bool> stop{false};
    played_frames_t out;
    auto run = std::async(std::launch::async, [&] {
        out.played = keyglow_host::play_song(
            song, options,
            [&](const led_frame_t& f, uint64_t) {
                if (out.frames.empty())
                    std::this_thread::sleep_for(first_frame_delay);
                out.frames.push_back(f);
            },
            stop);
    });
    if (run.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "play did not end within the deadline";
        stop.store(true);
    }
    run.wait();
    return out;
}

void expect_same_as_render(const played_frames_t& p, const streamed_song_t& song,
                           const keyglow_host::play_options_t& options) {
    const std::vector<led_frame_t> rendered = songtest::rendered_frames(song, options);
    EXPECT_EQ(p.played.frames_dropped, 0u);
    ASSERT_EQ(p.frames.size(), rendered.size());
    for (size_t i = 0; i < rendered.size(); ++i)
        ASSERT_EQ(p.frames[i].bytes, rendered[i].bytes) << "matrix " << i;
    ASSERT_FALSE(p.frames.empty());
    for (uint8_t b : p.frames.back().bytes)
        EXPECT_EQ(b, 0);
}

// 4098 matrices at one instant once overflowed the 4096-slot hand-over; the last one shown had
// the key lit.
TEST(play, a_burst_larger_than_the_hand_over_loses_no_matrix_and_ends_dark) {
    const streamed_song_t song = songtest::song_from(flicker(2049, 0));
    const auto options = options_for(88);
    expect_same_as_render(play(song, options), song, options);
}

// A reader that starts late, as a pipe to a slow consumer: the song waits for it.
TEST(play, a_reader_that_falls_behind_holds_the_song_back) {
    const streamed_song_t song = songtest::song_from(flicker(3000, 1));
    auto options = options_for(88);
    options.speed = 4;
    const played_frames_t p = play(song, options, std::chrono::milliseconds(600));
    expect_same_as_render(p, song, options);
    EXPECT_EQ(p.played.position_us, song.duration_us());
}

// A song is read ahead of the fast thread: a file's song, with a burst larger than the
// read-ahead, and with a reader that falls behind, plays as the song from its bytes renders.
TEST(play, a_streamed_file_plays_as_the_song_from_its_bytes_renders) {
    const std::filesystem::path path = scratchtest::scratch() / "song.mid";
    for (const auto& [bytes, delay] :
         {std::pair{flicker(20000, 0), 0}, std::pair{flicker(3000, 1), 600}}) {
        SCOPED_TRACE(bytes.size());
        const streamed_song_t song = songtest::song_from(bytes);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        auto options = options_for(88);
        options.speed = 4;
        const keyglow_core::streamed_song_t streamed =
            keyglow_core::streamed_song_t::open_file(path, {});
        const played_frames_t p = play(streamed, options, std::chrono::milliseconds(delay));
        expect_same_as_render(p, song, options);
        EXPECT_EQ(p.played.position_us, song.duration_us());
    }
}

// One track holding only its end, 1 s in (27 bytes): the source once waited for a first message
// that never came, and play never ended.
TEST(play, a_song_without_channel_messages_ends_at_its_end) {
    const bytes_t file = header(0, 1, 96) + chunk("MTrk", var_length(192) + bytes_t{0xff, 0x2f, 0});
    ASSERT_EQ(file.size(), 27u);
    const streamed_song_t song = songtest::song_from(file, "empty.mid");
    ASSERT_EQ(song.duration_us(), 1'000'000u);
    auto options = options_for(88);
    options.speed = 10;
    const played_frames_t p = play(song, options, {}, std::chrono::seconds(10));
    EXPECT_EQ(p.played.position_us, song.duration_us());
    EXPECT_TRUE(p.frames.empty());
}

// On a terminal play hides the cursor; a hang-up once ended it at once with the cursor hidden.
// Now Ctrl-C, SIGTERM and SIGHUP all end the run the same way, the cursor shown again.
TEST(play, a_signal_on_a_terminal_gives_the_cursor_back) {
    const std::string hide = "\x1b[?25l", show = "\x1b[?25h";
    const bytes_t bytes = flicker(10, 1000); // 10 s
    const std::filesystem::path mid = scratchtest::scratch() / "signal.mid";
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        int terminal = -1;
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The view's cursor sequences come from the terminal's terminfo entry.
            setenv("TERM", "xterm", 1);
            execl(KEYGLOW_BINARY, KEYGLOW_BINARY, "play", mid.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Reads what the child draws until want shows up, or the child ends.
        std::string seen;
        const auto read_until = [&](const std::string& want) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (seen.find(want) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd p{terminal, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t n = read(terminal, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                seen.append(buffer, size_t(n));
            }
        };
        read_until(hide);
        ASSERT_NE(seen.find(hide), std::string::npos);
        kill(child, signal);
        read_until(show);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(terminal);
        const size_t shown = seen.rfind(show);
        EXPECT_TRUE(shown != std::string::npos && shown > seen.find(hide));
        // Ctrl-C ends with 130, as shells expect; a stop or a hang-up with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (signal == SIGINT ? 130 : 0))
            << status;
    }
}

} // namespace

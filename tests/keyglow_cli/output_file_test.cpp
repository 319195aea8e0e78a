// A render's output is whole or absent: written beside the target, renamed into place when
// complete, removed when the run fails or is stopped.
#include "keyglow_cli/output_file.h"
#include "keyglow_core/midi/midifile.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keyglow_cli::output_file_t;

// An empty folder of that name in the test's scratch folder.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = scratchtest::scratch() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(output_file, appears_only_when_committed_and_never_in_part) {
    const fs::path dir = fresh_dir("commit");
    const fs::path target = dir / "out.jsonl";
    {
        output_file_t file(target.string());
        file.stream() << "one\n";
        EXPECT_FALSE(fs::exists(target));
        file.commit();
    }
    EXPECT_EQ(slurp(target), "one\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.jsonl"});
    // A run that ends without commit (an exception on the way) leaves the old file as it was.
    {
        output_file_t file(target.string());
        file.stream() << "two, cut short";
    }
    EXPECT_EQ(slurp(target), "one\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.jsonl"});
}

TEST(output_file, refuses_what_it_cannot_write) {
    const fs::path dir = fresh_dir("refuse");
    struct case_t {
        std::string target;
        std::string message;
    };
    const case_t cases[] = {
        {dir.string(), ": cannot be written: it is a directory"},
        {(dir / "missing" / "out.jsonl").string(), ": cannot be written (No such file"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.target);
        try {
            output_file_t file(c.target);
            ADD_FAILURE();
        } catch (const keyglow_cli::output_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.target + c.message), std::string::npos)
                << e.what();
        }
    }
    // Anything there that is not a plain file is left alone.
    const fs::path fifo = dir / "fifo.jsonl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(output_file_t file(fifo.string()), keyglow_cli::output_error);
    EXPECT_TRUE(fs::is_fifo(fifo));
    fs::remove(fifo);
    // A link is followed: the file it names is replaced, the link stays.
    std::ofstream(dir / "real.jsonl") << "old\n";
    fs::create_symlink(dir / "real.jsonl", dir / "link.jsonl");
    {
        output_file_t file((dir / "link.jsonl").string());
        file.stream() << "new\n";
        file.commit();
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.jsonl"));
    EXPECT_EQ(slurp(dir / "real.jsonl"), "new\n");
    fs::remove(dir / "link.jsonl");
    fs::remove(dir / "real.jsonl");
    EXPECT_TRUE(names_in(dir).empty());
}

// SIGINT, SIGTERM and SIGHUP remove the temporary file and end the process as the signal does.
TEST(output_file, a_signal_removes_the_temporary_file) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path dir = fresh_dir("signal");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            output_file_t file((dir / "out.jsonl").string());
            file.stream() << "part" << std::flush;
            raise(signal);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(names_in(dir).empty());
    }
}

// The binary stopped by SIGTERM while it renders leaves no file, or the whole one.
TEST(output_file, a_render_stopped_midway_leaves_no_file_in_part) {
    const fs::path dir = fresh_dir("render");
    keyglow_core::midi_song_t song;
    song.tracks.emplace_back();
    for (uint64_t i = 0; i < 100000; ++i) {
        keyglow_core::timed_message_t m;
        m.time_us = i * 10;
        m.bytes[0] = i % 2 ? 0x80 : 0x90;
        m.bytes[1] = uint8_t(21 + (i / 2) % 88);
        m.bytes[2] = 100;
        m.length = 3;
        song.tracks[0].push_back(m);
    }
    song.duration_us = 1'000'000;
    const std::vector<uint8_t> bytes = keyglow_core::write_midi(song);
    const fs::path mid = fresh_dir("render_song") / "long.mid";
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const fs::path target = dir / "out.jsonl";

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(KEYGLOW_BINARY, KEYGLOW_BINARY, "render", mid.c_str(), "-o", target.c_str(),
                  "--keys", "1024", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Stopped once its output has begun to be written, later each round.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (names_in(dir).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (int i = 0; i < round * 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fs::exists(target) && fs::file_size(target) > 0)
                break;
        }
        kill(child, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::vector<std::string> names = names_in(dir);
        if (WIFEXITED(status)) {
            // It finished first: the whole file.
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(names, std::vector<std::string>{"out.jsonl"});
        } else {
            EXPECT_TRUE(names.empty())
                << names.front() << ", " << fs::file_size(dir / names[0]) << " bytes";
        }
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

} // namespace

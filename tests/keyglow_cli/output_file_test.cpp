// A render's output is whole or absent: written beside the target, renamed into place when
// complete, removed when the run fails or is stopped.
#include "keyglow_cli/output_file.h"
#include "keyglow_core/midi/midifile.h"
#include "scratch_dir.h"
#include "smf_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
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
    fs::remove_all(dir);
}

TEST(output_file, refuses_what_it_cannot_write) {
    const fs::path dir = fresh_dir("refuse");
    struct case_t {
        std::string target;
        std::string message;
    };
    std::ofstream(dir / "read_only.jsonl") << "kept\n";
    fs::permissions(dir / "read_only.jsonl",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink(dir / "loop_a.jsonl", dir / "loop_b.jsonl");
    fs::create_symlink(dir / "loop_b.jsonl", dir / "loop_a.jsonl");
    const case_t cases[] = {
        {dir.string(), ": cannot be written: it is a directory"},
        {(dir / "missing" / "out.jsonl").string(), ": cannot be written (No such file"},
        // A read-only file says what its owner wants, whoever runs the tool (root too).
        {(dir / "read_only.jsonl").string(), ": cannot be written: it is read-only"},
        {(dir / "loop_a.jsonl").string(),
         ": cannot be written (Too many levels of symbolic links)"},
        {"", "the output's name is empty"},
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
    EXPECT_EQ(slurp(dir / "read_only.jsonl"), "kept\n");
    fs::remove(dir / "read_only.jsonl");
    fs::remove(dir / "loop_a.jsonl");
    fs::remove(dir / "loop_b.jsonl");
    // Anything there that is not a plain file or a device is left alone.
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
    // A link to no file yet makes the file it names, through a second link and a relative one.
    fs::create_directories(dir / "sub");
    fs::create_symlink("sub/middle.jsonl", dir / "first.jsonl");
    fs::create_symlink("end.jsonl", dir / "sub" / "middle.jsonl");
    {
        output_file_t file((dir / "first.jsonl").string());
        file.stream() << "made\n";
        file.commit();
    }
    EXPECT_TRUE(fs::is_symlink(dir / "first.jsonl"));
    EXPECT_TRUE(fs::is_symlink(dir / "sub" / "middle.jsonl"));
    EXPECT_EQ(slurp(dir / "sub" / "end.jsonl"), "made\n");
    fs::remove_all(dir / "sub");
    fs::remove(dir / "first.jsonl");
    EXPECT_TRUE(names_in(dir).empty());
    fs::remove_all(dir);
}

// A replaced file keeps the permissions it had; a new one gets the usual ones.
TEST(output_file, a_replaced_file_keeps_its_permissions) {
    const fs::path dir = fresh_dir("mode");
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
        SCOPED_TRACE(mode);
        const fs::path target = dir / "out.jsonl";
        std::ofstream(target) << "old\n";
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        {
            output_file_t file(target.string());
            file.stream() << "new\n";
            file.commit();
        }
        struct stat status {};
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(slurp(target), "new\n");
        fs::remove(target);
    }
    const mode_t mask = umask(022);
    {
        output_file_t file((dir / "fresh.jsonl").string());
        file.commit();
    }
    umask(mask);
    struct stat status {};
    ASSERT_EQ(stat((dir / "fresh.jsonl").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode_t(0644));
    fs::remove_all(dir);
}

// The temporary name is cut to fit: a name as long as the system allows still works.
TEST(output_file, a_name_of_the_longest_length_can_be_written) {
    const fs::path dir = fresh_dir("long_name");
    const std::string name = std::string(255 - 6, 'n') + ".jsonl";
    {
        output_file_t file((dir / name).string());
        file.stream() << "whole\n";
        EXPECT_EQ(names_in(dir).size(), 1u);
        EXPECT_LE(names_in(dir).front().size(), 255u);
        file.commit();
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
    EXPECT_EQ(slurp(dir / name), "whole\n");
    fs::remove_all(dir);
}

// A character device is written as it is, with nothing beside it to rename; a failing one is
// said at commit.
TEST(output_file, a_device_is_written_directly) {
    {
        output_file_t file("/dev/null");
        file.stream() << "gone\n";
        EXPECT_NO_THROW(file.commit());
    }
    output_file_t full("/dev/full");
    full.stream() << std::string(1 << 16, 'x');
    try {
        full.commit();
        ADD_FAILURE() << "a full device took the bytes";
    } catch (const keyglow_cli::output_error& e) {
        EXPECT_STREQ(e.what(), "/dev/full: write failed (No space left on device)");
    }
}

// Every signal that ends the process removes the temporary files first, all of them, and the
// process still ends by that signal; one the process ignores stays ignored.
TEST(output_file, a_signal_removes_every_temporary_file) {
    for (int signal :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        const fs::path dir = fresh_dir("signal");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            output_file_t matrices((dir / "out.jsonl").string());
            output_file_t report((dir / "report.json").string());
            matrices.stream() << "part" << std::flush;
            raise(signal);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(names_in(dir).empty()) << names_in(dir).front();
        fs::remove_all(dir);
    }
    const fs::path dir = fresh_dir("ignored");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGHUP, SIG_IGN); // as nohup leaves it
        {
            output_file_t file((dir / "out.jsonl").string());
            raise(SIGHUP);
            file.commit();
        }
        _exit(std::signal(SIGHUP, SIG_DFL) == SIG_IGN ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "SIGHUP is ignored again after the file";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.jsonl"});
    fs::remove_all(dir);
}

fs::path long_song(const std::string& name) {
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
    const fs::path mid = fresh_dir(name) / "long.mid";
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return mid;
}

// The binary with args, its file size limited to file_limit bytes unless 0, cores off.
pid_t spawn_binary(const std::vector<std::string>& args, rlim_t file_limit = 0) {
    const pid_t child = fork();
    if (child != 0)
        return child;
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (file_limit) {
        const rlimit size{file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &size);
    }
    std::vector<char*> argv = {const_cast<char*>(KEYGLOW_BINARY)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KEYGLOW_BINARY, argv.data());
    _exit(127);
}

// Until count files are in dir (the run has made its temporary files), or some seconds.
void wait_for_files(const fs::path& dir, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (names_in(dir).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// The binary stopped by a signal while it renders leaves no file, or the whole one.
TEST(output_file, a_render_stopped_midway_leaves_no_file_in_part) {
    const fs::path dir = fresh_dir("render");
    const fs::path mid = long_song("render_song");
    const fs::path target = dir / "out.jsonl";
    const int signals[] = {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE, SIGTERM, SIGTERM};
    for (int round = 0; round < int(std::size(signals)); ++round) {
        const int signal = signals[round];
        SCOPED_TRACE(std::to_string(round) + " " + strsignal(signal));
        const pid_t child =
            spawn_binary({"render", mid.string(), "-o", target.string(), "--keys", "1024"});
        ASSERT_GT(child, 0);
        // Stopped once its output has begun to be written, later in later rounds.
        wait_for_files(dir, 1);
        for (int i = 0; i < round * 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fs::exists(target) && fs::file_size(target) > 0)
                break;
        }
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::vector<std::string> names = names_in(dir);
        if (WIFEXITED(status)) {
            // It finished first: the whole file.
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(names, std::vector<std::string>{"out.jsonl"});
        } else {
            EXPECT_EQ(WTERMSIG(status), signal);
            EXPECT_TRUE(names.empty())
                << names.front() << ", " << fs::file_size(dir / names[0]) << " bytes";
        }
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // A file size limit (ulimit -f) stops the render as it writes past it.
    const pid_t child =
        spawn_binary({"render", mid.string(), "-o", target.string(), "--keys", "1024"}, 1 << 20);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_TRUE(names_in(dir).empty()) << names_in(dir).front();
    fs::remove_all(dir);
    fs::remove_all(mid.parent_path());
}

// learn writes two files at once; a signal removes both.
TEST(output_file, a_learn_stopped_midway_leaves_neither_of_its_files) {
    using namespace smftest;
    // 300000 short notes: a few seconds of work.
    bytes_t notes = {0, 0x90, 60, 90, 2, 0x80, 60, 0};
    for (int i = 1; i < 300000; ++i)
        notes.insert(notes.end(), {2, 0x90, 60, 90, 2, 0x80, 60, 0});
    const bytes_t bytes = header(0, 1, 96) + track(notes);
    const fs::path mid = fresh_dir("learn_song") / "take.mid";
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const fs::path dir = fresh_dir("learn");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t child = spawn_binary({"learn", mid.string(), "--take", mid.string(), "-o",
                                          (dir / "out.jsonl").string(), "--report",
                                          (dir / "report.json").string()});
        ASSERT_GT(child, 0);
        wait_for_files(dir, 2);
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(names_in(dir).size(), 2u);
        } else {
            EXPECT_EQ(WTERMSIG(status), signal);
            EXPECT_TRUE(names_in(dir).empty()) << names_in(dir).front();
        }
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::remove_all(dir);
    fs::remove_all(mid.parent_path());
}

} // namespace

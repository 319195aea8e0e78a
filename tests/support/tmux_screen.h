#pragma once
// A program run on a virtual terminal of a fixed size (a detached tmux session on a server of
// its own), and the screen it leaves, as a user would see it.
//   tmux_available()              whether tmux is on PATH
//   tmux_screen_t(cols, rows)     a server and a session; killed when it goes
//   run(command)                  starts command (a shell line) in the session's pane
//   wait_done(timeout)            the command's exit status once it ended, or nothing
//   screen(history)               the pane's lines (with history, its scrollback too), with
//                                 wrapped lines joined so a line too long shows as one
//   resize(cols, rows)            the window resized, as a user's drag does (SIGWINCH)

#include "scratch_folder.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tmuxtest {

inline std::string run_tmux_program(const std::vector<std::string>& args) {
    const scratchtest::scratch_dir_t scratch("keyglow_tmux_out");
    const std::filesystem::path out = scratch.path() / "out";
    std::vector<std::string> argv_s = args;
    std::vector<char*> argv;
    for (std::string& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    std::string text;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    posix_spawn_file_actions_destroy(&actions);
    return text;
}

inline bool tmux_available() {
    return run_tmux_program({"tmux", "-V"}).rfind("tmux", 0) == 0;
}

class tmux_screen_t {
public:
    tmux_screen_t(unsigned cols, unsigned rows) : cols_(cols), rows_(rows) {
        // The server's socket goes in tmux's own folder, not the scratch folder: a socket's path
        // may be no longer than 107 bytes.
        static int serial = 0;
        socket_ = "keyglow_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        config_ = dir_.path() / "tmux.conf";
        // A cleared screen is not kept in the scrollback, as in most terminals.
        std::ofstream(config_) << "set -g history-limit 5000\nset -g scroll-on-clear off\n";
    }
    ~tmux_screen_t() { tmux({"kill-server"}); }
    tmux_screen_t(const tmux_screen_t&) = delete;
    tmux_screen_t& operator=(const tmux_screen_t&) = delete;

    // The shell stays after the command, so its last screen can be read, and says how it ended
    // on a line of its own (tmux's own notice of an ended pane would scroll the screen).
    void run(const std::string& command) {
        tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(cols_), "-y",
              std::to_string(rows_), command + "; echo \"[exit $?]\"; exec sleep 600"});
    }
    std::optional<int> wait_done(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            std::istringstream in(tmux({"capture-pane", "-p", "-J", "-t", "t"}));
            for (std::string line; std::getline(in, line);)
                if (line.rfind("[exit ", 0) == 0)
                    return std::atoi(line.c_str() + 6);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    std::vector<std::string> screen(bool history = true) {
        std::vector<std::string> lines;
        std::vector<std::string> capture = {"capture-pane", "-p", "-J", "-t", "t"};
        if (history)
            capture.insert(capture.end(), {"-S", "-"});
        std::istringstream in(tmux(capture));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The exit line and the empty rows are not the program's.
        while (!lines.empty() && (lines.back().find_first_not_of(' ') == std::string::npos ||
                                  lines.back().rfind("[exit ", 0) == 0))
            lines.pop_back();
        return lines;
    }
    void resize(unsigned cols, unsigned rows) {
        tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    }

private:
    std::string tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket_, "-f", config_.string()});
        return run_tmux_program(args);
    }

    unsigned cols_, rows_;
    std::string socket_;
    scratchtest::scratch_dir_t dir_{"keyglow_tmux"};
    std::filesystem::path config_;
};

} // namespace tmuxtest

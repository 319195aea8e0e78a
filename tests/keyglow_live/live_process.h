#pragma once
// keyglow live (or learn played live) as a child process: its output in files, stopped by a
// signal, never waited on for longer than asked. Unlike run_tool's runs it outlives the call
// that starts it: the test talks to it while it runs, so it is spawned and reaped through
// tool_run.h's pieces.

#include "scratch_folder.h"
#include "tool_run.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace livetest {

class live_process_t {
public:
    // Runs the keyglow binary's command (live unless told) with args; env entries (NAME=VALUE)
    // go over the inherited ones.
    explicit live_process_t(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {},
                            const std::string& command = "live") {
        std::vector<std::string> all = {command};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = tooltest::spawn_tool(
            all, {"/dev/null", (dir_.path() / "out").string(), (dir_.path() / "err").string()},
            env);
    }
    ~live_process_t() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int raw;
            waitpid(pid_, &raw, 0);
        }
    }
    live_process_t(const live_process_t&) = delete;
    live_process_t& operator=(const live_process_t&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) {
        if (pid_ > 0 && !status_)
            kill(pid_, sig);
    }
    bool running() { return pid_ > 0 && !poll(); }
    // The exit status (128 + signal when killed by one), or nothing if it still runs after
    // timeout; it is then killed.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0 || status_)
            return status_;
        const std::optional<int> raw = tooltest::wait_tool(pid_, timeout);
        if (!raw) {
            status_ = -1;
            return std::nullopt;
        }
        status_ = WIFEXITED(*raw) ? WEXITSTATUS(*raw) : 128 + WTERMSIG(*raw);
        return status_;
    }
    std::string out() const { return tooltest::slurp(dir_.path() / "out"); }
    std::string err() const { return tooltest::slurp(dir_.path() / "err"); }

private:
    bool poll() {
        if (status_)
            return true;
        int raw;
        if (waitpid(pid_, &raw, WNOHANG) != pid_)
            return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }

    scratchtest::scratch_dir_t dir_{"keyglow_live"};
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace livetest

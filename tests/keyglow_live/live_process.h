#pragma once
// keyglow live as a child process: its output in files, stopped by a signal, never waited on
// for longer than asked.

#include <chrono>
#include <csignal>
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

namespace livetest {

class live_process_t {
public:
    // Runs the keyglow binary with args; env entries (NAME=VALUE) go over the inherited ones.
    explicit live_process_t(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
        static int serial = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("keyglow_live_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        std::filesystem::create_directories(dir_);
        std::vector<std::string> argv_s = {KEYGLOW_BINARY, "live"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const std::string& over : env)
                replaced |=
                    entry.substr(0, entry.find('=') + 1) == over.substr(0, over.find('=') + 1);
            if (!replaced)
                env_s.push_back(entry);
        }
        env_s.insert(env_s.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~live_process_t() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int raw;
            waitpid(pid_, &raw, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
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
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && !poll()) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(pid_, SIGKILL);
                int raw;
                waitpid(pid_, &raw, 0);
                status_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    std::string out() const { return slurp(dir_ / "out"); }
    std::string err() const { return slurp(dir_ / "err"); }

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
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace livetest

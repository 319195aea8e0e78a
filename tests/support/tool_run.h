#pragma once
// The keyglow binary run as a user runs it, but without a shell: every argument reaches it as it
// is (spaces, quotes and all), stdin comes from given bytes or a file, stdout and stderr are
// captured, and a run that outlives its time limit is killed rather than hanging the test.
//   run_tool(args, input, timeout)    one run to its end; the result holds status and output
//   spawn_tool(args, files, env)      the child alone, for callers that stop it themselves
// Unless env names another, every run keeps its data (XDG_DATA_HOME) in a scratch folder of the
// test program's, so that no test writes into the real home.

#include "scratch_folder.h"

#include <algorithm>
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

#ifndef KEYGLOW_BINARY
#error "the test target names the keyglow binary (keyglow_test(... TOOL))"
#endif

extern char** environ;

namespace tooltest {

// Where the child's standard streams go; every path is opened by the child as it starts.
struct tool_files_t {
    std::string in = "/dev/null";
    std::string out = "/dev/null";
    std::string err = "/dev/null";
};

// The data folder runs get unless told otherwise, removed as the test program ends.
inline const std::filesystem::path& scratch_data_home() {
    static const scratchtest::scratch_dir_t data("keyglow_data_home");
    return data.path();
}

// Starts the keyglow binary with args; env entries (NAME=VALUE) go over the inherited ones.
// The child's id, or -1 when it could not be started.
inline pid_t spawn_tool(const std::vector<std::string>& args, const tool_files_t& files,
                        std::vector<std::string> env = {}) {
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("XDG_DATA_HOME="); }))
        env.push_back("XDG_DATA_HOME=" + scratch_data_home().string());
    std::vector<std::string> argv_s = {KEYGLOW_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& over : env)
            replaced |= entry.substr(0, entry.find('=') + 1) == over.substr(0, over.find('=') + 1);
        if (!replaced)
            env_s.push_back(entry);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, files.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The raw wait status once the child ends, or nothing if it still runs after timeout; it is then
// killed and reaped, so no child outlives the call.
inline std::optional<int> wait_tool(pid_t pid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t got = waitpid(pid, &raw, WNOHANG);
        if (got == pid)
            return raw;
        if (got < 0)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct tool_result_t {
    int status = -1;        // the exit status; -1 when the tool did not exit by itself
    int signal = 0;         // the signal that ended it, if one did
    bool timed_out = false; // killed at the time limit
    std::string out;
    std::string err;
};

// stdin for a run: bytes, or a file read as it is.
struct tool_input_t {
    static tool_input_t bytes(std::string text) { return {std::move(text), {}}; }
    static tool_input_t file(std::filesystem::path path) { return {{}, std::move(path)}; }
    std::string text;
    std::filesystem::path path;
};

// Runs the keyglow binary with args to its end, or kills it after timeout.
inline tool_result_t run_tool(const std::vector<std::string>& args, const tool_input_t& input = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(60),
                              const std::vector<std::string>& env = {}) {
    const scratchtest::scratch_dir_t scratch("keyglow_tool");
    const std::filesystem::path& dir = scratch.path();
    tool_files_t files{input.path.empty() ? (dir / "in").string() : input.path.string(),
                       (dir / "out").string(), (dir / "err").string()};
    if (input.path.empty())
        std::ofstream(dir / "in", std::ios::binary) << input.text;
    tool_result_t r;
    const pid_t pid = spawn_tool(args, files, env);
    if (pid > 0) {
        const std::optional<int> raw = wait_tool(pid, timeout);
        r.timed_out = !raw;
        if (raw && WIFEXITED(*raw))
            r.status = WEXITSTATUS(*raw);
        if (raw && WIFSIGNALED(*raw))
            r.signal = WTERMSIG(*raw);
        r.out = slurp(files.out);
        r.err = slurp(files.err);
    } else {
        r.err = "could not start " + std::string(KEYGLOW_BINARY);
    }
    return r;
}

} // namespace tooltest

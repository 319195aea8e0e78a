#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace keyglow_cli {

namespace {

// The temporary file's name for the signal handler, which may only make async-signal-safe calls.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;
struct sigaction previous[3];
constexpr int caught[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_and_reraise(int signal) {
    if (pending)
        unlink(pending_path);
    // Ends the way the signal ends a process, so the caller sees what stopped it.
    std::signal(signal, SIG_DFL);
    raise(signal);
}

std::string failure(const std::string& target, const char* what, int error) {
    // main names the command before it: "TARGET: what" is what is wrong.
    std::string text = target;
    text += ": ";
    text += what;
    if (error) {
        text += " (";
        text += std::strerror(error);
        text += ")";
    }
    return text;
}

} // namespace

output_file_t::output_file_t(const std::string& target) : target_(target) {
    std::error_code error;
    const auto status = std::filesystem::status(target, error);
    if (std::filesystem::is_directory(status))
        throw output_error(failure(target, "cannot be written: it is a directory", 0));
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw output_error(failure(target, "cannot be written: it is not a regular file", 0));
    // The rename replaces what the link points at, not the link.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, error)))
        target_ = std::filesystem::weakly_canonical(target, error).string();
    const std::filesystem::path path(target_);
    const std::string name = path.filename().string();
    std::string pattern = (path.parent_path() / ("." + name + ".XXXXXX")).string();
    if (pattern.size() >= sizeof(pending_path))
        throw output_error(failure(target, "cannot be written: the name is too long", 0));
    // The signals wait while the file is made and named for the handler, so none can come
    // between and leave it behind.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int signal : caught)
        sigaddset(&blocked, signal);
    sigprocmask(SIG_BLOCK, &blocked, &before);
    const int fd = mkstemp(pattern.data());
    const int made_error = errno;
    if (fd >= 0) {
        close(fd);
        temporary_ = pattern;
        std::memcpy(pending_path, temporary_.c_str(), temporary_.size() + 1);
        pending = 1;
        struct sigaction action {};
        action.sa_handler = remove_and_reraise;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 3; ++i)
            sigaction(caught[i], &action, &previous[i]);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0)
        throw output_error(failure(target, "cannot be written", made_error));
    stream_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!stream_) {
        const int open_error = errno;
        unlink(temporary_.c_str());
        pending = 0;
        for (int i = 0; i < 3; ++i)
            sigaction(caught[i], &previous[i], nullptr);
        throw output_error(failure(target, "cannot be written", open_error));
    }
}

output_file_t::~output_file_t() {
    if (temporary_.empty())
        return;
    if (!committed_) {
        stream_.close();
        unlink(temporary_.c_str());
    }
    pending = 0;
    for (int i = 0; i < 3; ++i)
        sigaction(caught[i], &previous[i], nullptr);
}

void output_file_t::commit() {
    stream_.flush();
    if (!stream_)
        throw output_error(failure(target_, "write failed", errno));
    stream_.close();
    if (!stream_)
        throw output_error(failure(target_, "write failed", errno));
    // mkstemp makes the file private; the output gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(temporary_.c_str(), 0666 & ~mask);
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        throw output_error(failure(target_, "cannot be written", errno));
    committed_ = true;
    pending = 0;
}

} // namespace keyglow_cli

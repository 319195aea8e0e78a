#include "output_file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace keyglow_cli {

namespace {

// The temporary files for the signal handler, which may only make async-signal-safe calls: a
// slot's path is written before it is marked used, and the mark cleared before the file goes.
struct pending_t {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};
std::array<pending_t, 4> pending;
static_assert(std::atomic<bool>::is_always_lock_free);

// Every signal whose default action ends the process, but the faults of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), which leave nothing to trust.
constexpr int caught[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2,
                          SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM,
                          SIGPROF, SIGPOLL, SIGSTKFLT, SIGPWR};
constexpr std::size_t caught_count = sizeof caught / sizeof caught[0];
// Which of them we took over, to give back once no temporary file is left.
std::array<bool, caught_count> taken{};
int files_pending = 0;

extern "C" void remove_and_reraise(int signal) {
    remove_unfinished_outputs();
    // Ends the way the signal ends a process, so the caller sees what stopped it: raised again
    // while blocked here, it is delivered as this handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void take_signals() {
    if (files_pending++ > 0)
        return;
    struct sigaction action {};
    action.sa_handler = remove_and_reraise;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < caught_count; ++i) {
        struct sigaction before {};
        sigaction(caught[i], nullptr, &before);
        // Ignored (nohup) or handled by the process: left so.
        taken[i] = before.sa_handler == SIG_DFL && !(before.sa_flags & SA_SIGINFO);
        if (taken[i])
            sigaction(caught[i], &action, nullptr);
    }
}

void give_signals_back() {
    if (--files_pending > 0)
        return;
    for (std::size_t i = 0; i < caught_count; ++i) {
        if (!taken[i])
            continue;
        struct sigaction now {};
        sigaction(caught[i], nullptr, &now);
        // A handler set since, such as a run's Ctrl-C, stays.
        if (now.sa_handler == remove_and_reraise) {
            now.sa_handler = SIG_DFL;
            now.sa_flags = 0;
            sigaction(caught[i], &now, nullptr);
        }
        taken[i] = false;
    }
}

// Signals held off while a slot changes, so that none finds it half made.
class signals_held_t {
public:
    signals_held_t() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~signals_held_t() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    signals_held_t(const signals_held_t&) = delete;
    signals_held_t& operator=(const signals_held_t&) = delete;

private:
    sigset_t before_;
};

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

// ".NAME.XXXXXX" beside path, the name cut so that the whole fits the directory's longest name.
std::string temporary_pattern(const std::filesystem::path& path) {
    const std::filesystem::path directory = path.parent_path();
    long longest = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (longest <= 0)
        longest = NAME_MAX;
    constexpr std::size_t around = sizeof(".") - 1 + sizeof(".XXXXXX") - 1;
    std::string name = path.filename().string();
    if (name.size() + around > std::size_t(longest))
        name.resize(std::size_t(longest) - around);
    return (directory / ("." + name + ".XXXXXX")).string();
}

} // namespace

void remove_unfinished_outputs() {
    for (pending_t& p : pending)
        if (p.used.load())
            unlink(p.path);
}

std::string output_target(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return at;
        std::string link(std::size_t(status.st_size > 0 ? status.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = readlink(at.c_str(), link.data(), link.size());
        if (length < 0 || std::size_t(length) >= link.size())
            return at;
        link.resize(std::size_t(length));
        at = link.front() == '/' ? link : (std::filesystem::path(at).parent_path() / link).string();
    }
    return at;
}

output_file_t::output_file_t(const std::string& target) : given_(target), target_(target) {
    if (target.empty())
        throw output_error("the output's name is empty");
    struct stat status {};
    if (stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            throw output_error(failure(target, "cannot be written: it is a directory", 0));
        if (S_ISCHR(status.st_mode)) {
            // Nothing to replace: /dev/null, a terminal.
            stream_.open(target, std::ios::binary | std::ios::app);
            if (!stream_)
                throw output_error(failure(target, "cannot be written", errno));
            return;
        }
        if (!S_ISREG(status.st_mode))
            throw output_error(failure(target, "cannot be written: it is not a regular file", 0));
        // The rename would replace a file its permissions protect.
        if ((status.st_mode & 0222) == 0)
            throw output_error(failure(target, "cannot be written: it is read-only", 0));
        if (access(target.c_str(), W_OK) != 0)
            throw output_error(failure(target, "cannot be written", errno));
    } else if (errno != ENOENT) {
        throw output_error(failure(target, "cannot be written", errno));
    }
    target_ = output_target(target);
    std::string pattern = temporary_pattern(target_);
    if (pattern.size() >= sizeof(pending_t::path))
        throw output_error(failure(target, "cannot be written: the name is too long", 0));
    int made_error = 0;
    {
        const signals_held_t held;
        for (std::size_t i = 0; i < pending.size() && slot_ < 0; ++i)
            if (!pending[i].used.load())
                slot_ = int(i);
        if (slot_ < 0)
            throw std::logic_error("more output files at once than a signal can remove");
        const int fd = mkstemp(pattern.data());
        made_error = errno;
        if (fd >= 0) {
            close(fd);
            temporary_ = pattern;
            pending_t& p = pending[std::size_t(slot_)];
            std::memcpy(p.path, temporary_.c_str(), temporary_.size() + 1);
            p.used.store(true);
            take_signals();
        } else {
            slot_ = -1;
        }
    }
    if (temporary_.empty())
        throw output_error(failure(target, "cannot be written", made_error));
    stream_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!stream_) {
        const int open_error = errno;
        forget_temporary();
        throw output_error(failure(target, "cannot be written", open_error));
    }
}

output_file_t::~output_file_t() {
    if (!committed_)
        stream_.close();
    forget_temporary();
}

void output_file_t::forget_temporary() {
    if (slot_ < 0)
        return;
    const signals_held_t held;
    if (!committed_)
        unlink(temporary_.c_str());
    pending[std::size_t(slot_)].used.store(false);
    slot_ = -1;
    give_signals_back();
}

void output_file_t::commit() {
    stream_.flush();
    if (!stream_)
        throw output_error(failure(given_, "write failed", errno));
    stream_.close();
    if (!stream_)
        throw output_error(failure(given_, "write failed", errno));
    if (temporary_.empty()) {
        committed_ = true; // a device, written as it went
        return;
    }
    // mkstemp makes the file private: a new output gets the usual permissions, a replaced one
    // those it had.
    struct stat status {};
    if (stat(target_.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        // The owner only where the system lets us (as root, or a group of ours); else the
        // file is ours, with the same permissions.
        if (chown(temporary_.c_str(), status.st_uid, status.st_gid) != 0 &&
            chown(temporary_.c_str(), uid_t(-1), status.st_gid) != 0) {
        }
        chmod(temporary_.c_str(), status.st_mode & 07777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        chmod(temporary_.c_str(), 0666 & ~mask);
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        throw output_error(failure(given_, "cannot be written", errno));
    committed_ = true;
    forget_temporary();
}

} // namespace keyglow_cli

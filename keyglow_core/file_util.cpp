#include "file_util.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace keyglow_core {

namespace {

constexpr std::size_t chunk = std::size_t(1) << 16;

// Appends up to count bytes; false on a read error.
bool read_some(std::istream& in, std::string& out, std::size_t count) {
    while (count > 0 && in) {
        const std::size_t want = std::min(count, chunk);
        const std::size_t had = out.size();
        out.resize(had + want);
        in.read(out.data() + had, std::streamsize(want));
        const auto got = std::size_t(in.gcount());
        out.resize(had + got);
        count -= got;
        if (got < want)
            break;
    }
    return !in.bad();
}

// One more byte than limit allows, so that a file past it is told from one just at it.
std::size_t room_after(std::size_t limit, std::size_t held) {
    return limit == std::numeric_limits<std::size_t>::max() ? limit
                                                            : limit + 1 - std::min(limit, held);
}

class descriptor_t {
public:
    explicit descriptor_t(int fd) : fd_(fd) {}
    ~descriptor_t() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    descriptor_t(const descriptor_t&) = delete;
    descriptor_t& operator=(const descriptor_t&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::string size_limit_text(std::size_t limit) {
    std::string text = "a file of at most ";
    if (limit % (std::size_t(1) << 20) == 0)
        text += std::to_string(limit >> 20) + " MiB (" + std::to_string(limit) + " bytes)";
    else
        text += std::to_string(limit) + " bytes";
    return text;
}

file_contents_t read_whole_stream(std::istream& in, std::size_t limit, std::string_view start) {
    file_contents_t contents;
    // An endless stream of something else (a device, a pipe) is refused after its first bytes.
    if (!start.empty()) {
        if (!read_some(in, contents.bytes, start.size()))
            return {{}, "a readable file", 0};
        if (contents.bytes != start)
            return contents;
    }
    if (!read_some(in, contents.bytes, room_after(limit, contents.bytes.size())))
        return {{}, "a readable file", 0};
    if (contents.bytes.size() > limit)
        return {{}, size_limit_text(limit), limit};
    return contents;
}

file_contents_t read_whole_file(const std::filesystem::path& path, std::size_t limit,
                                std::string_view start) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status))
        return {{}, "an existing file", 0};
    // A directory opens fine as a stream and then reads as nothing.
    if (std::filesystem::is_directory(status))
        return {{}, "a file, not a directory", 0};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {{}, "a readable file", 0};
    return read_whole_stream(in, limit, start);
}

file_contents_t read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // Opening a FIFO for reading waits for a writer; without waiting it opens at once, and is
    // then refused for what it is.
    const descriptor_t fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return {{}, errno == ENOENT ? "an existing file" : "a readable file", 0};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return {{}, "a readable file", 0};
    if (S_ISDIR(status.st_mode))
        return {{}, "a file, not a directory", 0};
    if (!S_ISREG(status.st_mode))
        return {{}, "a regular file", 0};
    file_contents_t contents;
    for (;;) {
        const std::size_t want = std::min(chunk, room_after(limit, contents.bytes.size()));
        if (want == 0)
            break;
        const std::size_t had = contents.bytes.size();
        contents.bytes.resize(had + want);
        const ssize_t got = ::read(fd.get(), contents.bytes.data() + had, want);
        if (got < 0 && errno == EINTR) {
            contents.bytes.resize(had);
            continue;
        }
        if (got < 0)
            return {{}, "a readable file", 0};
        contents.bytes.resize(had + std::size_t(got));
        if (got == 0)
            break;
    }
    if (contents.bytes.size() > limit)
        return {{}, size_limit_text(limit), limit};
    return contents;
}

} // namespace keyglow_core

#include "file_util.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace keyglow_core {

namespace {

// Appends up to count bytes; false on a read error.
bool read_some(std::istream& in, std::string& out, std::size_t count) {
    constexpr std::size_t chunk = std::size_t(1) << 16;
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

} // namespace

std::string size_limit_text(std::size_t limit) {
    std::string text = "a file of at most ";
    if (limit % (std::size_t(1) << 20) == 0)
        text += std::to_string(limit >> 20) + " MiB (" + std::to_string(limit) + " bytes)";
    else
        text += std::to_string(limit) + " bytes";
    return text;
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
    file_contents_t contents;
    // An endless stream of something else (a device, a pipe) is refused after its first bytes.
    if (!start.empty()) {
        if (!read_some(in, contents.bytes, start.size()))
            return {{}, "a readable file", 0};
        if (contents.bytes != start)
            return contents;
    }
    const std::size_t room = limit == std::numeric_limits<std::size_t>::max()
                                 ? limit
                                 : limit + 1 - std::min(limit, contents.bytes.size());
    if (!read_some(in, contents.bytes, room))
        return {{}, "a readable file", 0};
    if (contents.bytes.size() > limit)
        return {{}, size_limit_text(limit), limit};
    return contents;
}

} // namespace keyglow_core

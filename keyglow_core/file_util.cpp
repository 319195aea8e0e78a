#include "file_util.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace keyglow_core {

file_contents_t read_whole_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status))
        return {{}, "an existing file"};
    // A directory opens fine as a stream and then reads as nothing.
    if (std::filesystem::is_directory(status))
        return {{}, "a file, not a directory"};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {{}, "a readable file"};
    file_contents_t contents;
    contents.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        return {{}, "a readable file"};
    return contents;
}

} // namespace keyglow_core

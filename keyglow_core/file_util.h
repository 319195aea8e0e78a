#pragma once
// Whole files read into memory for the readers of this library.
//   file_contents_t         the bytes of a file, or what was expected of it when it can't be read
//   read_whole_file(path)   reads the file at path
//   read_whole_file(path, limit, start)   the same, bounded: more than limit bytes is a problem,
//                           and a file that does not begin with start is read no further than
//                           its first bytes (the parser then says what is wrong there)
//   read_whole_stream(in, limit, start)   the same bounds on a stream, checked as it arrives
//   read_regular_file(path, limit)        a regular file only, opened without waiting: a FIFO,
//                           a device or a directory is refused before any read
// Pipes and devices are read like files by read_whole_file; a directory is refused.
//
// Any thread: plain functions, no shared state.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>

namespace keyglow_core {

struct file_contents_t {
    std::string bytes;
    std::string problem;        // empty when the file was read; else e.g. "an existing file"
    std::size_t problem_at = 0; // the byte offset the problem is at
};

file_contents_t read_whole_file(const std::filesystem::path& path,
                                std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                std::string_view start = {});
file_contents_t read_whole_stream(std::istream& in,
                                  std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                  std::string_view start = {});
file_contents_t read_regular_file(const std::filesystem::path& path,
                                  std::size_t limit = std::numeric_limits<std::size_t>::max());

// "a file of at most 64 MiB (67108864 bytes)"
std::string size_limit_text(std::size_t limit);

} // namespace keyglow_core

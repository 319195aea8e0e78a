#pragma once
// Whole files read into memory for the readers of this library.
//   file_contents_t         the bytes of a file, or what was expected of it when it can't be read
//   read_whole_file(path)   reads the file at path

#include <filesystem>
#include <string>

namespace keyglow_core {

struct file_contents_t {
    std::string bytes;
    std::string problem; // empty when the file was read; else e.g. "an existing file"
};

file_contents_t read_whole_file(const std::filesystem::path& path);

} // namespace keyglow_core

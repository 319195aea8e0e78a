#pragma once
// A folder of its own under the temporary directory, gone with its contents when done. Apart
// from scratch_dir.h so that a program without the test framework (a measurement) may use it.
//   scratch_dir_t   a new folder of its own, removed with its contents when destroyed

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace scratchtest {

class scratch_dir_t {
public:
    // A new folder under the temporary directory whose name starts with prefix. Any thread.
    explicit scratch_dir_t(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::filesystem::filesystem_error(
                "cannot make a scratch folder", pattern,
                std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    // A destructor must not throw: a folder that cannot be removed is reported, not hidden.
    ~scratch_dir_t() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error)
            std::cerr << "cannot remove " << path_ << ": " << error.message() << "\n";
    }
    scratch_dir_t(const scratch_dir_t&) = delete;
    scratch_dir_t& operator=(const scratch_dir_t&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace scratchtest

#pragma once
// Folders for a test's files under the temporary directory, gone with their contents when done.
//   scratch_dir_t   a new folder of its own, removed with its contents when destroyed
//   scratch()       the running test's folder, made on first use and removed when the test ends

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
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

namespace detail {

// The running test's folder; the listener ends it as the test ends, passed, failed or skipped.
inline std::optional<scratch_dir_t>& running_tests_dir() {
    static std::optional<scratch_dir_t> dir;
    return dir;
}

class scratch_listener_t : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { running_tests_dir().reset(); }
};

// Registered before main runs the tests, in every program that includes this header.
inline const bool scratch_listener_registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new scratch_listener_t);
    return true;
}();

// The folder's name: the test's, so that one left by a crash says whose it was.
inline std::string folder_prefix(const testing::TestInfo& test) {
    std::string name = std::string("keyglow_") + test.test_suite_name() + "." + test.name();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.')
            c = '_';
    return name.substr(0, 120);
}

} // namespace detail

// The running test's own folder. Test thread only.
inline std::filesystem::path scratch() {
    std::optional<scratch_dir_t>& dir = detail::running_tests_dir();
    if (!dir) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        if (!test)
            throw std::logic_error("scratch() is for the body of a test");
        dir.emplace(detail::folder_prefix(*test));
    }
    return dir->path();
}

} // namespace scratchtest

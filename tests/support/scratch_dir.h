#pragma once
// Folders for a test's files under the temporary directory, gone with their contents when done.
//   scratch_dir_t   a new folder of its own, removed with its contents when destroyed
//                   (scratch_folder.h, for programs without the test framework)
//   scratch()       the running test's folder, made on first use and removed when the test ends

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace scratchtest {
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

#pragma once
// A file written whole or not at all.
//   output_file_t   writes into a temporary file beside the target and renames it into place on
//                   commit; a run that fails, throws or is stopped by SIGINT, SIGTERM or SIGHUP
//                   leaves no file behind, and an existing target untouched
// Setup only: the command line's main thread. One output file at a time.

#include <fstream>
#include <string>

namespace keyglow_cli {

class output_file_t {
public:
    // Throws output_error when the temporary file cannot be made.
    explicit output_file_t(const std::string& target);
    ~output_file_t();
    output_file_t(const output_file_t&) = delete;
    output_file_t& operator=(const output_file_t&) = delete;

    std::ostream& stream() { return stream_; }
    // Flushes, checks every write and renames the file into place; throws output_error.
    void commit();

private:
    std::string target_;
    std::string temporary_;
    std::ofstream stream_;
    bool committed_ = false;
};

class output_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace keyglow_cli

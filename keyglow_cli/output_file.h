#pragma once
// A file written whole or not at all.
//   output_file_t     writes into a temporary file beside the target and renames it into place
//                     on commit; a run that fails, throws or is ended by a signal leaves no file
//                     behind, and an existing target untouched
//   output_target     where writing a path lands: the end of the symbolic links it starts
//   remove_unfinished_outputs   removes every temporary file not yet committed
// A symbolic link is written through: the file it names is replaced or, when it names none
// yet, made; the link stays. An existing target keeps its permissions (and, where the system
// allows, its owner); one that is read-only, or that the user may not write, is refused. A
// character device (/dev/null, a terminal) is written directly, with nothing to rename.
// Signals: while a temporary file exists, every signal whose default ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGUSR1 and the others that are not faults of
// the program) removes it first and then ends the process as it would have; a signal the
// process ignores or handles itself is left as it is.
// Setup only: the command line's main thread; remove_unfinished_outputs also from a signal
// handler or a thread that ends the process.

#include <fstream>
#include <stdexcept>
#include <string>

namespace keyglow_cli {

class output_file_t {
public:
    // Throws output_error when the target cannot be written or the temporary file made.
    explicit output_file_t(const std::string& target);
    ~output_file_t();
    output_file_t(const output_file_t&) = delete;
    output_file_t& operator=(const output_file_t&) = delete;

    std::ostream& stream() { return stream_; }
    // Flushes, checks every write and renames the file into place; throws output_error.
    void commit();

private:
    void forget_temporary();

    std::string given_;  // as the user named it, for messages
    std::string target_; // where the links lead
    std::string temporary_;
    int slot_ = -1; // the temporary file's place in what a signal removes
    std::ofstream stream_;
    bool committed_ = false;
};

class output_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Follows at most 40 links, as the system does; the path itself when it is no link.
std::string output_target(const std::string& path);

// Async-signal-safe.
void remove_unfinished_outputs();

} // namespace keyglow_cli

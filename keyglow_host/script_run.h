#pragma once
// Scripts of agent commands run on a session in manual mode.
//   run_error    a line that can't run (a wire that is not open, no event in progress); what()
//                is "script:LINE: what is wrong"
//   run_script   runs a script line by line; led and log lines go to out

#include <cstddef>
#include <iosfwd>
#include <stdexcept>

namespace keyglow_host {

class run_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Far beyond any real line: the longest command, data with 64 KiB of bytes, is about 200 KiB.
inline constexpr std::size_t max_script_line_bytes = std::size_t(1) << 20;

// Setup only (the calling thread is the manual runtime's fast thread). Throws
// keyglow_core::script_error or run_error at the first bad line, after everything before it has
// run and printed; a line longer than max_script_line_bytes is a bad line, found before more
// of it is read. A script that loses items as the agent's events work (a start on a wire with
// items not yet read) is run as written, with a warning on warnings.
void run_script(std::istream& in, std::ostream& out, bool trace, std::ostream& warnings);
void run_script(std::istream& in, std::ostream& out, bool trace);

} // namespace keyglow_host

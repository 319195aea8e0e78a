#pragma once
// Bad input from a file or the command line, as the readers of every room report it.
//   input_error   what() is the whole message: where the input came from and what was
//                 expected, e.g. "s.json: keys: expected ..." or "command line: --strip: ..."
// Each reader throws a type of its own derived from this one, so a caller can tell them apart
// or report them all alike.
//
// Any thread.

#include <stdexcept>

namespace keyglow_core {

class input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace keyglow_core

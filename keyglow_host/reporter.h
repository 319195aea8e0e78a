#pragma once
// What a run tells its user, handed to whoever speaks for it.
//   reporter_t   takes one message, without its end of line ("no JACK server is running"); the
//                command line says it in its one form, naming the program and the command
// Called from the threads the run's documentation names; the command line's reporter may be
// called from any thread.

#include <functional>
#include <string_view>

namespace keyglow_host {

using reporter_t = std::function<void(std::string_view what)>;

} // namespace keyglow_host

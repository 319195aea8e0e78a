#pragma once
// The one form of everything keyglow tells its user about a run: one line on standard error,
// "keyglow: COMMAND: what".
//   message    the line without its end: "keyglow: COMMAND: what", or "keyglow: what" for the
//              command line as a whole (no command)
//   say        message(command, what) and an end of line on standard error
//   reporter   say for one command, as the runs below the command line take it
//   printable  text as it may reach a terminal: control characters and bytes that are not
//              UTF-8 escaped (\n, \t, \r, \xNN), so that a name never moves the cursor or
//              changes colors; message applies it to all it says
// Any thread.

#include "keyglow_host/reporter.h"

#include <string>
#include <string_view>

namespace keyglow_cli {

std::string message(std::string_view command, std::string_view what);
void say(std::string_view command, std::string_view what);
keyglow_host::reporter_t reporter(std::string command);
std::string printable(std::string_view text);

} // namespace keyglow_cli

#pragma once
// The terminal's own sequences from its terminfo entry (ncurses' libtinfo), kept apart because
// <term.h> defines macros named like ordinary words (columns, lines).
//   setup(fd)           reads the entry of $TERM for the terminal on fd, once a process; false
//                       if there is none
//   string_of(name)     a string capability (cuu1, el, setab, ...), empty when absent
//   number_of(name)     a numeric capability (colors), -1 when absent
//   expanded(cap, n)    cap with its parameter, padded as the terminal asks

#include <optional>
#include <string>

namespace keyglow_cli::terminfo {

bool setup(int fd);
std::string string_of(const char* name);
int number_of(const char* name);
std::string expanded(const std::string& cap, std::optional<int> parameter = std::nullopt);

} // namespace keyglow_cli::terminfo

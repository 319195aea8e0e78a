/*
 * Looks up the terminal's capabilities through ncurses and returns them as plain strings and
 * numbers, with setup called before the lookups.
 */
#include "terminfo.h"

#include <curses.h>
#include <term.h>

namespace keyglow_cli::terminfo {

namespace {

// tputs takes a bare function with no context argument, so collect finds its target here; calls to
// expanded must not overlap.
std::string* collected = nullptr;

int collect(int c) {
    collected->push_back(char(c));
    return c;
}

} // namespace

bool setup(int fd) {
    // Once a process: each call would make a new entry and drop the last one.
    static const bool known = [fd] {
        int error = 0;
        return setupterm(nullptr, fd, &error) == OK;
    }();
    return known;
}

std::string string_of(const char* name) {
    const char* value = tigetstr(name);
    // tigetstr gives null for an absent capability and -1 for a name that is no string capability.
    if (value == nullptr || value == reinterpret_cast<const char*>(-1))
        return "";
    return value;
}

int number_of(const char* name) {
    const int value = tigetnum(name);
    return value < 0 ? -1 : value;
}

std::string expanded(const std::string& cap, std::optional<int> parameter) {
    if (cap.empty())
        return "";
    const char* text = parameter ? tiparm(cap.c_str(), *parameter) : cap.c_str();
    if (text == nullptr)
        return "";
    std::string out;
    collected = &out;
    tputs(text, 1, collect);
    collected = nullptr;
    return out;
}

} // namespace keyglow_cli::terminfo

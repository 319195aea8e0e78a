#include "message.h"

#include <iostream>

namespace keyglow_cli {

std::string message(std::string_view command, std::string_view what) {
    std::string text = "keyglow: ";
    if (!command.empty()) {
        text += command;
        text += ": ";
    }
    text += what;
    return text;
}

void say(std::string_view command, std::string_view what) {
    std::cerr << message(command, what) + '\n';
}

keyglow_host::reporter_t reporter(std::string command) {
    return [command = std::move(command)](std::string_view what) { say(command, what); };
}

} // namespace keyglow_cli

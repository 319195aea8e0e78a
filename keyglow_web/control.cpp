/*
 * Checks a remote-control command that has already been parsed from JSON, and words the refusal
 * for a bad one. The checks run from shape to name to members to value, and the first that fails
 * supplies the text, so each step can rely on what the earlier ones established. Nothing is
 * carried out here and no state is kept between calls; an empty result means the command is good.
 */
#include "control.h"

#include <algorithm>

namespace keyglow_web {

namespace {

using json = nlohmann::json;

std::string expected(const std::string& command, const std::string& member,
                     const std::string& what) {
    return command + ": " + member + ": expected " + what;
}

bool whole_within(const json& value, std::uint64_t low, std::uint64_t high) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() >= low &&
           value.get<std::uint64_t>() <= high;
}

bool one_of(const json& value, std::initializer_list<const char*> names) {
    return value.is_string() && std::any_of(names.begin(), names.end(), [&](const char* name) {
               return value.get_ref<const std::string&>() == name;
           });
}

// The member's problem, or nothing.
std::optional<std::string> argument_refusal(const std::string& command, const json& value) {
    if (command == "loop") {
        if (value.is_null())
            return std::nullopt;
        constexpr std::uint64_t most_bars = 1'000'000;
        // The order matters: the size is tested before indexing, and value[0] must pass before it
        // is read as the lower bound of value[1]. [4, 4] passes, while [5, 3] fails because 3 is
        // below 5.
        if (!value.is_array() || value.size() != 2 || !whole_within(value[0], 1, most_bars) ||
            !whole_within(value[1], value[0].get<std::uint64_t>(), most_bars))
            return expected(command, "bars", "[FROM, TO] with 1 <= FROM <= TO <= 1000000, or null");
    } else if (command == "speed") {
        // The range is written as a negated "inside", so a NaN, for which both comparisons are
        // false, is refused too.
        if (!value.is_number() || !(value.get<double>() >= 0.05 && value.get<double>() <= 20.0))
            return expected(command, "speed", "a number 0.05..20");
    } else if (command == "mode") {
        if (!one_of(value, {"wait", "follow"}))
            return expected(command, "mode", "\"wait\" or \"follow\"");
    } else if (command == "hand") {
        if (!one_of(value, {"left", "right", "both"}))
            return expected(command, "hand", "\"left\", \"right\" or \"both\"");
    }
    return std::nullopt;
}

// The one member each command takes besides "command", if any.
const char* argument_of(const std::string& command) {
    if (command == "loop")
        return "bars";
    for (const char* named : {"speed", "mode", "hand"})
        if (command == named)
            return named;
    return nullptr;
}

} // namespace

const std::vector<std::string>& control_commands() {
    static const std::vector<std::string> commands = {"pause", "resume", "restart", "loop",
                                                      "speed", "mode",   "hand"};
    return commands;
}

std::optional<std::string> control_refusal(const json& command) {
    if (!command.is_object() || !command.contains("command") || !command["command"].is_string())
        return "control: expected an object with a \"command\" string";
    const std::string& name = command["command"].get_ref<const std::string&>();
    const auto& known = control_commands();
    if (std::find(known.begin(), known.end(), name) == known.end())
        return "control: command: unknown command '" + name + "'";
    const char* argument = argument_of(name);
    // This runs before the test for a missing argument, so {"command": "speed", "sped": 2} is
    // answered with the misspelled member rather than with a missing "speed".
    for (const auto& [member, value] : command.items())
        if (member != "command" && (argument == nullptr || member != argument))
            return name + ": unexpected member '" + member + "'";
    if (argument == nullptr)
        return std::nullopt;
    if (!command.contains(argument))
        return name + ": " + argument + ": missing";
    return argument_refusal(name, command[argument]);
}

} // namespace keyglow_web

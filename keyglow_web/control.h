#pragma once
// The commands of POST /control: a run's remote control.
//   control_commands   every command known, in the order the page shows them
//   control_refusal    what is wrong with a command, or nothing for a good one
// A command is a JSON object {"command": NAME, ...}; NAME and the other members:
//   restart            -                     the part again from its start
//   loop               "bars": [FROM, TO]    loop bars FROM..TO (from 1, TO included);
//                      or "bars": null       play the part through
//   speed              "speed": 0.05..20     the song's tempo scaled
//   mode               "mode": "wait"|"follow"
//   hand               "hand": "left"|"right"|"both"
//   pause, resume      -
// Nothing else is allowed in the object, so a typo is an answer, not a command ignored.
//
// Any thread: plain functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace keyglow_web {

const std::vector<std::string>& control_commands();
std::optional<std::string> control_refusal(const nlohmann::json& command);

} // namespace keyglow_web

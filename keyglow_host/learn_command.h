#pragma once
// The learn subcommand: practice a part of a song, here against a recorded take.
//   register_learn   adds learn to an app
// Setup only.

#include "commands.h"

namespace keyglow_host {

command_t register_learn(CLI::App& app);

} // namespace keyglow_host

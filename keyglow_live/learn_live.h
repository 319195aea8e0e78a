#pragma once
// keyglow learn with its live form: the player's keyboard from a JACK port, the keys shown on
// every output live has.
//   register_learn   adds learn to an app: with --take as keyglow_host's, without it live
// Setup only.

#include "keyglow_cli/commands.h"

namespace keyglow_live {

keyglow_host::command_t register_learn(CLI::App& app);

} // namespace keyglow_live

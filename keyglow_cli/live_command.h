#pragma once
// The live subcommand of the keyglow command line.
//   register_live   adds live to an app: the agent between a MIDI port and a controller's port
// Setup only.

#include "keyglow_cli/commands.h"

namespace keyglow_live {

keyglow_host::command_t register_live(CLI::App& app);

} // namespace keyglow_live

#pragma once
// The subcommands of the keyglow command line, each with its arguments in a struct of its own
// that CLI11 fills.
//   command_t        a registered subcommand and the work it does once parsed
//   add_command      registers a subcommand: its options fill an arguments struct, run takes it
//   register_play .. register_info     add one subcommand each to an app
// Setup only, all of it: the command line runs on the main thread.

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

namespace keyglow_cli {

struct command_t {
    CLI::App* app;
    std::function<int()> run; // the exit status
};

// add(cmd, arguments) declares the options into arguments, which live as long as the command;
// run(arguments) gives the exit status.
template <class Arguments, class Add, class Run>
command_t add_command(CLI::App& app, const char* name, const char* about, Add add, Run run) {
    auto arguments = std::make_shared<Arguments>();
    CLI::App* cmd = app.add_subcommand(name, about);
    add(*cmd, *arguments);
    return {cmd, [arguments, run] { return run(*arguments); }};
}

command_t register_play(CLI::App& app);   // song_commands.cpp
command_t register_render(CLI::App& app); // song_commands.cpp
command_t register_demo(CLI::App& app);   // song_commands.cpp
command_t register_script(CLI::App& app); // script_command.cpp
command_t register_live(CLI::App& app);   // live_command.cpp
command_t register_learn(CLI::App& app);  // learn_command.cpp
command_t register_info(CLI::App& app);   // info_command.cpp

} // namespace keyglow_cli

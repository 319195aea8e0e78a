// keyglow: runs the key lighting agent without special hardware.
//   play FILE.mid      plays a MIDI file through the agent in real time, showing the keys live
//   render FILE.mid    the same offline, into OUT.jsonl or OUT.svg
//   script [FILE|-]    runs a script of agent commands, printing what reaches the controller
//   demo               plays the bundled piece with a scale and two channel colors
//   live               lights the keys from a live MIDI port, sending the LEDs to another
//   learn SONG.mid     practice a part, against a recorded take or played live
// Bad input exits with status 2 and one line on stderr, "keyglow: SUBCOMMAND: what is wrong";
// a bad script line keeps its own "script:LINE: what is wrong", the form editors jump to. So
// does a failure that no thread could hand back (end_dark_on_terminate), with the keys dark.
#include "keyglow/keyglow.h"
#include "keyglow_cli/commands.h"
#include "keyglow_cli/conventions.h"
#include "keyglow_cli/fan_out.h"
#include "keyglow_cli/message.h"
#include "keyglow_cli/output_file.h"
#include "keyglow_core/input_error.h"
#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_core/settings/script.h"
#include "keyglow_core/settings/settings.h"
#include "keyglow_host/script_run.h"
#include "tavw/tavw_runtime.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef KEYGLOW_VERSION
#error "the build names the project's version"
#endif

int main(int argc, char** argv) {
    using keyglow_cli::say;
    CLI::App app{"keyglow: lights the keys of a controller from MIDI"};
    app.require_subcommand(1);
    // The libraries' versions as they were built, which tells a mixed install apart.
    app.set_version_flag(
        "--version",
        [] {
            return std::string("keyglow ") + KEYGLOW_VERSION + " (runtime libtav " +
                   tavw::library_version() + ", plug-in libplg_keyglow " +
                   keyglow_plg::keyglow_t::version() + ")";
        },
        "the versions of keyglow and of its libraries");
    const std::vector<keyglow_cli::command_t> commands = {
        keyglow_cli::register_play(app),   keyglow_cli::register_render(app),
        keyglow_cli::register_script(app), keyglow_cli::register_demo(app),
        keyglow_cli::register_live(app),   keyglow_cli::register_learn(app),
        keyglow_cli::register_info(app),
    };

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // CLI11 takes a mistyped option's value for a file, or a mistyped command for an extra
    // argument; names are checked first so the message says what was mistyped.
    if (const auto unknown = keyglow_cli::unknown_name(app, args)) {
        say(unknown->command, unknown->what);
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e); // --help, --version
    } catch (const CLI::ParseError& e) {
        const keyglow_cli::parse_problem_t problem = keyglow_cli::parse_error_message(app, args, e);
        say(problem.command, problem.what);
        return 2;
    }

    std::string name;
    try {
        for (const keyglow_cli::command_t& command : commands)
            if (*command.app) {
                name = command.app->get_name();
                keyglow_cli::end_dark_on_terminate(name);
                return command.run();
            }
    } catch (const keyglow_core::midi_error& e) {
        say(name, e.what());
    } catch (const keyglow_core::input_error& e) {
        say(name, e.what());
    } catch (const keyglow_core::practice_error& e) {
        say(name, e.what());
    } catch (const keyglow_cli::usage_error& e) {
        std::cout.flush();
        say(name, e.what());
    } catch (const keyglow_core::script_error& e) {
        std::cout.flush();
        std::cerr << keyglow_cli::printable(e.what()) << '\n';
    } catch (const keyglow_host::run_error& e) {
        std::cout.flush();
        std::cerr << keyglow_cli::printable(e.what()) << '\n';
    } catch (const keyglow_cli::output_error& e) {
        say(name, e.what());
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        say(name, "out of memory");
    } catch (const std::length_error&) {
        std::cout.flush();
        say(name, "out of memory (a size beyond what can be held)");
    }
    return 2;
}

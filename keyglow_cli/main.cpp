// keyglow: runs the key lighting agent without special hardware.
//   play FILE.mid      plays a MIDI file through the agent in real time, showing the keys live
//   render FILE.mid    the same offline, into OUT.jsonl or OUT.svg
//   script [FILE|-]    runs a script of agent commands, printing what reaches the controller
//   demo               plays the bundled piece with a scale and two channel colors
//   live               lights the keys from a live MIDI port, sending the LEDs to another
//   learn SONG.mid     practice a part, against a recorded take or played live
// Bad input exits with status 2 and one line on stderr, "keyglow: SUBCOMMAND: what is wrong";
// a bad script line keeps its own "script:LINE: what is wrong", the form editors jump to.
#include "keyglow/keyglow.h"
#include "keyglow_core/input_error.h"
#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_core/settings/script.h"
#include "keyglow_core/settings/settings.h"
#include "keyglow_host/cli_conventions.h"
#include "keyglow_host/commands.h"
#include "keyglow_host/output_file.h"
#include "keyglow_host/script_run.h"
#include "keyglow_live/learn_live.h"
#include "keyglow_live/live_command.h"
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
    const std::vector<keyglow_host::command_t> commands = {
        keyglow_host::register_play(app),   keyglow_host::register_render(app),
        keyglow_host::register_script(app), keyglow_host::register_demo(app),
        keyglow_live::register_live(app),   keyglow_live::register_learn(app),
    };

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // CLI11 takes a mistyped option's value for a file, or a mistyped command for an extra
    // argument; names are checked first so the message says what was mistyped.
    if (const auto unknown = keyglow_host::unknown_name(app, args)) {
        std::cerr << "keyglow: " << *unknown << '\n';
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e); // --help, --version
    } catch (const CLI::ParseError& e) {
        std::cerr << "keyglow: " << keyglow_host::parse_error_message(app, args, e) << '\n';
        return 2;
    }

    std::string name;
    try {
        for (const keyglow_host::command_t& command : commands)
            if (*command.app) {
                name = command.app->get_name();
                return command.run();
            }
    } catch (const keyglow_core::midi_error& e) {
        std::cerr << "keyglow: " << name << ": " << e.what() << '\n';
    } catch (const keyglow_core::input_error& e) {
        std::cerr << "keyglow: " << name << ": " << e.what() << '\n';
    } catch (const keyglow_core::practice_error& e) {
        std::cerr << "keyglow: " << name << ": " << e.what() << '\n';
    } catch (const keyglow_host::usage_error& e) {
        std::cout.flush();
        std::cerr << "keyglow: " << name << ": " << e.what() << '\n';
    } catch (const keyglow_core::script_error& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
    } catch (const keyglow_host::run_error& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
    } catch (const keyglow_host::output_error& e) {
        std::cerr << "keyglow: " << name << ": " << e.what() << '\n';
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "keyglow: " << name << ": out of memory\n";
    } catch (const std::length_error&) {
        std::cout.flush();
        std::cerr << "keyglow: " << name << ": out of memory (a size beyond what can be held)\n";
    }
    return 2;
}

// keyglow: runs the key lighting agent without special hardware.
//   play FILE.mid      plays a MIDI file through the agent in real time, showing the keys live
//   render FILE.mid    the same offline, into OUT.jsonl or OUT.svg
//   script [FILE|-]    runs a script of agent commands, printing what reaches the controller
//   demo               plays the bundled piece with a scale and two channel colors
//   live               lights the keys from a live MIDI port, sending the LEDs to another
// Bad input exits with status 2 and a message on stderr.
#include "keyglow_core/midifile.h"
#include "keyglow_core/practice.h"
#include "keyglow_core/script.h"
#include "keyglow_core/settings.h"
#include "keyglow_host/commands.h"
#include "keyglow_host/learn_command.h"
#include "keyglow_host/output_file.h"
#include "keyglow_host/script_run.h"
#include "keyglow_live/live_command.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <new>
#include <stdexcept>
#include <vector>

int main(int argc, char** argv) {
    CLI::App app{"keyglow: lights the keys of a controller from MIDI"};
    app.require_subcommand(1);
    const std::vector<keyglow_host::command_t> commands = {
        keyglow_host::register_play(app),   keyglow_host::register_render(app),
        keyglow_host::register_script(app), keyglow_host::register_demo(app),
        keyglow_live::register_live(app),   keyglow_host::register_learn(app),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    try {
        for (const keyglow_host::command_t& command : commands)
            if (*command.app)
                return command.run();
    } catch (const keyglow_core::midi_error& e) {
        std::cerr << "keyglow: " << e.what() << '\n';
    } catch (const keyglow_core::settings_error& e) {
        std::cerr << "keyglow: " << e.what() << '\n';
    } catch (const keyglow_core::practice_error& e) {
        std::cerr << "keyglow: learn: " << e.what() << '\n';
    } catch (const keyglow_core::script_error& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
    } catch (const keyglow_host::run_error& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
    } catch (const keyglow_host::output_error& e) {
        std::cerr << e.what() << '\n';
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "keyglow: out of memory\n";
    } catch (const std::length_error&) {
        std::cout.flush();
        std::cerr << "keyglow: out of memory (a size beyond what can be held)\n";
    }
    return 2;
}

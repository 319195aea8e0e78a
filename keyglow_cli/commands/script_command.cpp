// script: a script of agent commands, printing what reaches the controller.
#include "commands.h"
#include "keyglow_cli/conventions.h"
#include "keyglow_cli/message.h"

#include "keyglow_host/script_run.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace keyglow_cli {

namespace {

struct script_arguments_t {
    std::string file;
    bool trace = false;
};

// Runs the script from standard input when FILE is absent or "-", otherwise from the named file. 2
// is returned for a file that can't be used or for failed output.
int script(const script_arguments_t& a) {
    refuse_overlap({{a.file.empty() ? std::string("-") : a.file, "the script"}},
                   {{"-", "standard output"}});
    if (a.file.empty() || a.file == "-") {
        keyglow_host::run_script(std::cin, std::cout, a.trace);
        return stdout_ok("script") ? 0 : 2;
    }
    std::error_code error;
    // Asked before opening, because opening a directory for reading can succeed on Linux and fail
    // only at the first read. With the error code, a failed query counts as "not a directory" and
    // the open below reports the trouble.
    if (std::filesystem::is_directory(a.file, error)) {
        say("script", a.file + ": expected a file, not a directory");
        return 2;
    }
    std::ifstream in(a.file);
    if (!in) {
        say("script", a.file + ": cannot be read");
        return 2;
    }
    keyglow_host::run_script(in, std::cout, a.trace);
    return stdout_ok("script") ? 0 : 2;
}

} // namespace

command_t register_script(CLI::App& app) {
    return add_command<script_arguments_t>(
        app, "script", "run a script of agent commands",
        [](CLI::App& cmd, script_arguments_t& a) {
            // Not required: left out, a.file stays empty, which script() treats as "-".
            cmd.add_option("FILE", a.file, "the script, or - for standard input");
            cmd.add_flag("--trace", a.trace, "also print the agent's trace lines");
        },
        script);
}

} // namespace keyglow_cli

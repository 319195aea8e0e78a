// Any text as a script. Each line either parses or is refused with script_error; a parsed setter
// reaches its target with the arguments as written, and its text reads back as the same call. A
// script that parses all through is then run
// on the agent, where it either runs or stops at a line with run_error.

#include "keyglow_core/settings/script.h"

#include "keyglow_host/script_run.h"

#include "recording_target.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>
#include <variant>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "script_fuzz: %s\n", what);
    std::abort();
}

// The call reaches the setter it names with its arguments, and its text reads back as itself.
void check_setter_call(const keyglow_core::setter_call_t& call) {
    keyglow_core::recording_target_t target;
    keyglow_core::call_setter(call, target);
    if (target.calls.size() != 1 || target.calls[0].index() != call.index())
        fail("a setter command called another setter");
    if (target.calls[0] != call)
        fail("a setter argument changed on its way");
    keyglow_core::script_parser_t parser;
    parser.parse_line("agent 1");
    std::optional<keyglow_core::script_command_t> again;
    try {
        again = parser.parse_line(keyglow_core::setter_call_text(call));
    } catch (const keyglow_core::script_error&) {
        fail("a setter call's text does not parse");
    }
    if (!again || again->action != keyglow_core::script_action_t(call))
        fail("a setter call's text reads back as another call");
}

// Scripts that make many agents or wires are cut short, to keep one input's run time bounded.
constexpr size_t longest_run = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    keyglow_core::script_parser_t parser;
    size_t commands = 0;
    bool parsed = true;
    for (size_t pos = 0; pos <= text.size();) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        std::optional<keyglow_core::script_command_t> command;
        try {
            command = parser.parse_line(line);
        } catch (const keyglow_core::script_error& e) {
            if (std::string_view(e.what()).substr(0, 7) != "script:")
                fail("an error message that does not name the line");
            parsed = false;
            break;
        }
        if (!command)
            continue;
        ++commands;
        if (const auto* call = std::get_if<keyglow_core::setter_call_t>(&command->action))
            check_setter_call(*call);
    }
    if (!parsed || commands > longest_run)
        return 0;
    std::istringstream in{std::string(text)};
    std::ostringstream out, warnings;
    try {
        keyglow_host::run_script(in, out, false, warnings);
    } catch (const keyglow_host::run_error&) {
    }
    return 0;
}

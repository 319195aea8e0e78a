// Any text as a script. Each line either parses or is refused with script_error; a parsed setter
// reaches its target with the arguments as written. A script that parses all through is then run
// on the agent, where it either runs or stops at a line with run_error.

#include "keyglow_core/script.h"

#include "keyglow_host/script_run.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <variant>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "script_fuzz: %s\n", what);
    std::abort();
}

// Remembers the last call, to compare it with the parsed command.
class last_call_t : public keyglow_core::setter_target_t {
public:
    void set_midi_prio(unsigned p) override { note(0, p); }
    void set_direct_notes_prio(unsigned p) override { note(1, p); }
    void set_direct_keys_prio(unsigned p) override { note(2, p); }
    void set_enable(bool e) override { note(3, e); }
    void set_transpose(int s) override { note(4, s); }
    void set_key(unsigned k, unsigned c) override { note(5, k, c); }
    void set_note(unsigned n, unsigned c) override { note(6, n, c); }
    void set_channel_color(unsigned ch, unsigned c) override { note(7, ch, c); }
    void set_enable_direct_keys_for_color(unsigned c, bool e) override { note(8, c, e); }
    void set_enable_direct_notes_for_color(unsigned c, bool e) override { note(9, c, e); }
    void set_enable_midi_for_color(unsigned c, bool e) override { note(10, c, e); }
    void set_note_for_key(unsigned k, unsigned n, bool r) override { note(11, k, n, r); }

    int which = -1;
    std::array<int64_t, 3> args{};

private:
    void note(int w, int64_t a, int64_t b = 0, int64_t c = 0) {
        which = w;
        args = {a, b, c};
    }
};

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
        if (const auto* setter = std::get_if<keyglow_core::setter_command_t>(&command->action)) {
            last_call_t target;
            keyglow_core::call_setter(*setter, target);
            if (target.which != int(setter->setter))
                fail("a setter command called another setter");
            for (size_t i = 0; i < 3; ++i) {
                if (target.args[i] != setter->args[i])
                    fail("a setter argument changed on its way");
            }
        }
    }
    if (!parsed || commands > longest_run)
        return 0;
    std::istringstream in{std::string(text)};
    std::ostringstream out;
    try {
        keyglow_host::run_script(in, out, false);
    } catch (const keyglow_host::run_error&) {
    }
    return 0;
}

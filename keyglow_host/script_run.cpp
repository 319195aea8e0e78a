#include "script_run.h"

#include "session.h"

#include "keyglow_core/settings/script.h"

#include <algorithm>
#include <iostream>
#include <istream>
#include <ostream>
#include <string>
#include <unordered_set>

namespace keyglow_host {

using namespace keyglow_core;

static_assert(keyglow_core::max_path_parts == tavw::max_path_parts,
              "scripts name only wires the runtime can hold");

namespace {

std::string dotted(const node_path_t& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i)
            out += '.';
        out += std::to_string(path[i]);
    }
    return out;
}

[[noreturn]] void fail(unsigned line, const std::string& what) {
    throw run_error("script:" + std::to_string(line) + ": " + what);
}

// The next line without its newline, read no further than limit bytes; false at the end.
bool read_line(std::istream& in, std::string& text, unsigned line, std::size_t limit) {
    text.clear();
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return !text.empty();
        }
        if (c == '\n')
            return true;
        if (text.size() == limit)
            fail(line, "line longer than " + std::to_string(limit) + " bytes");
        text += char(c);
    }
}

// Runs one command of a script on the session.
struct script_runner_t {
    session_t& session;
    std::ostream& warnings;
    uint64_t latest = 0;
    // Wires with items written since the last tick, in the event still open: the agent reads
    // them at the next tick, or at the event's end.
    std::unordered_set<unsigned> unread;

    unsigned wire(unsigned line, const node_path_t& path, bool needs_event) {
        int i = session.source().find(dotted(path));
        if (i < 0)
            fail(line, "wire " + dotted(path) + " is not open");
        if (needs_event && !session.source().event_open(unsigned(i)))
            fail(line, "no event in progress on wire " + dotted(path));
        return unsigned(i);
    }

    void operator()(unsigned, const agent_command_t& c) { session.make_agent(c.keys); }
    void operator()(unsigned, const open_command_t& c) {
        unread.erase(session.source().open(dotted(c.path)));
    }
    void operator()(unsigned line, const close_command_t& c) {
        unread.erase(wire(line, c.path, false));
        session.source().close(dotted(c.path));
    }
    // A new event takes the wire's place at once, and the agent never reads what the old one
    // still held: said, since the script asked for it.
    void operator()(unsigned line, const start_command_t& c) {
        const unsigned w = wire(line, c.path, false);
        if (unread.erase(w))
            warnings << "script:" << line << ": warning: start on wire " << dotted(c.path)
                     << " before a tick: the items written on it since the last tick are never "
                        "read (a tick or an end before the start lets the agent read them)\n";
        session.source().start(w, c.time_us);
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned line, const end_command_t& c) {
        const unsigned w = wire(line, c.path, true);
        session.source().end(w, c.time_us);
        unread.erase(w);
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned line, const midi_command_t& c) {
        const unsigned w = wire(line, c.path, true);
        session.source().write(w, 1, c.time_us, c.bytes.data(), unsigned(c.bytes.size()));
        unread.insert(w);
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned line, const data_command_t& c) {
        const unsigned w = wire(line, c.path, true);
        session.source().write(w, c.signal, c.time_us, c.bytes.data(), unsigned(c.bytes.size()));
        unread.insert(w);
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned, const tick_command_t& c) {
        session.runtime().tick(c.time_us);
        unread.clear();
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned, const setter_call_t& c) { call_setter(c, session.agent()); }
    void operator()(unsigned, const destroy_command_t&) { session.destroy_agent(); }
};

} // namespace

void run_script(std::istream& in, std::ostream& out, bool trace, std::ostream& warnings) {
    bool printing = true;
    auto on_frame = [&out, &printing](const led_frame_t& f) {
        if (!printing)
            return;
        out << "led " << f.wire_path;
        for (uint8_t b : f.bytes)
            out << ' ' << unsigned(b);
        out << '\n';
    };
    std::function<void(std::string_view)> on_log;
    if (trace)
        on_log = [&out, &printing](std::string_view line) {
            if (printing)
                out << "log " << line << '\n';
        };
    session_t session(tavw::runtime_t::mode_t::manual, on_frame, on_log);
    script_runner_t runner{session, warnings, 0, {}};
    script_parser_t parser;
    std::string text;
    for (unsigned line = 1; read_line(in, text, line, max_script_line_bytes); ++line) {
        std::optional<script_command_t> command = parser.parse_line(text);
        if (!command)
            continue;
        std::visit([&](const auto& action) { runner(command->line, action); }, command->action);
    }
    // One last tick, so that nothing sent stays unprinted.
    session.runtime().tick(runner.latest);
    out.flush();
    printing = false;
}

void run_script(std::istream& in, std::ostream& out, bool trace) {
    run_script(in, out, trace, std::cerr);
}

} // namespace keyglow_host

// Scripts run on a session: what they lose as the agent's events work is said. (Opening many wires
// is timed in bench/agent_bench.cpp, as a benchmark.)
#include "keyglow_host/script_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

struct ran_t {
    std::string out;
    std::string warnings;
};

ran_t run(const std::string& script) {
    std::istringstream in(script);
    std::ostringstream out, warnings;
    keyglow_host::run_script(in, out, false, warnings);
    return {out.str(), warnings.str()};
}

// A note written, then a new event on the same wire before any tick: the agent never reads the
// note. Once that went unsaid.
TEST(script_run, a_start_that_drops_unread_items_says_so) {
    const std::string head = "agent 2\nset_channel_color 1 3\nset_note_for_key 1 61 true\n"
                             "open 1\nopen 2\nstart 1 0\nstart 2 0\nmidi 1 1 90 3c 64\n";
    const std::string warning =
        "script:9: warning: start on wire 1 before a tick: the items written on it since the "
        "last tick are never read (a tick or an end before the start lets the agent read them)\n";
    struct case_t {
        const char* name;
        const char* rest;
        const char* out;
        std::string warnings;
    };
    const case_t cases[] = {
        {"start before a tick", "start 1 2\ntick 10\n", "", warning},
        {"tick, then start", "tick 1\nstart 1 2\ntick 10\n", "led 1 3 0\n", ""},
        {"end, then start", "end 1 1\nstart 1 2\ntick 10\n", "led 1 3 0\n", ""},
        {"start on another wire", "start 2 2\ntick 10\n", "led 1 3 0\n", ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const ran_t r = run(head + c.rest);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

} // namespace

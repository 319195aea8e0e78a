// Scripts run on a session: what they lose as the agent's events work is said, and opening many
// wires takes time in proportion to their number.
#include "keyglow_host/script_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

double seconds_to_open(unsigned wires) {
    std::string script = "agent 1\n";
    for (unsigned i = 1; i <= wires; ++i)
        script += "open " + std::to_string(i) + "\n";
    double best = 1e9;
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run(script);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Each open looked the path up among every wire opened before: four times the wires took
// sixteen times as long (80 000 wires, 23 s).
TEST(script_run, opening_wires_takes_time_in_proportion_to_their_number) {
    const double few = seconds_to_open(5000), many = seconds_to_open(20000);
    EXPECT_LT(many, 8 * few) << few << " s for 5000 wires, " << many << " s for 20000";
}

} // namespace

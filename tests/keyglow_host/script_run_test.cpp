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
    std::ostringstream out;
    keyglow_host::run_script(in, out, false);
    return {out.str(), {}};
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

// Wire paths as long as the runtime holds reach the output whole; deeper ones are refused
// before they can open a wire with no path.
#include "keyglow_core/settings/script.h"
#include "keyglow_host/script_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string path_of(unsigned parts, const std::string& part) {
    std::string path = part;
    for (unsigned i = 1; i < parts; ++i)
        path += "." + part;
    return path;
}

// Key 1 lit on one wire, key 2 on the other: two led lines, each naming its own wire.
std::string script_for(const std::string& first, const std::string& second) {
    return "agent 2\nset_channel_color 1 3\nset_note_for_key 1 61 false\n"
           "set_note_for_key 2 63 true\nopen " +
           first + "\nopen " + second + "\nstart " + first + " 0\nstart " + second + " 0\nmidi " +
           first + " 1 90 3c 64\ntick 2\nmidi " + second + " 3 90 3e 64\ntick 4\n";
}

// 64 parts of ten digits: 703 characters, once cut to 55 so that both wires printed alike.
TEST(wire_path, the_longest_paths_print_whole) {
    const std::string first = path_of(64, "4294967295");
    const std::string second = path_of(63, "4294967295") + ".4294967294";
    ASSERT_EQ(first.size(), 703u);
    std::istringstream in(script_for(first, second));
    std::ostringstream out;
    keyglow_host::run_script(in, out, false);
    EXPECT_EQ(out.str(), "led " + first + " 3 0\nled " + second + " 3 3\n");
}

// 65 parts once made an empty path: the two wires became one, and the first's notes vanished.
TEST(wire_path, deeper_paths_than_the_runtime_holds_are_refused) {
    const std::string deep = path_of(65, "1");
    for (const std::string& line : {"open " + deep, "close " + deep, "start " + deep + " 0",
                                    "midi " + deep + " 0 90 3c 64"}) {
        SCOPED_TRACE(line.substr(0, 10));
        try {
            keyglow_core::parse_script("agent 1\n" + line + "\n");
            ADD_FAILURE();
        } catch (const keyglow_core::script_error& e) {
            EXPECT_STREQ(e.what(),
                         "script:2: a path of 65 parts is deeper than the 64 a wire path can hold");
        }
    }
    EXPECT_EQ(keyglow_core::parse_script("agent 1\nopen " + path_of(64, "1") + "\n").size(), 2u);
}

} // namespace

// Port matching, without any MIDI system.
#include "keyglow_live/ports.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keyglow_live {
namespace {

TEST(find_port, exact_name_then_the_one_that_contains_it) {
    const std::vector<std::string> names = {"synth:out", "synth:out2", "pad:midi_out",
                                            "Midi Through:Midi Through Port-0 14:0"};
    struct row_t {
        std::string wanted;
        std::optional<size_t> index;
        std::string error_has;
    };
    const row_t rows[] = {
        {"synth:out", 0, ""},
        {"synth:out2", 1, ""},
        {"pad", 2, ""},
        {"Through", 3, ""},
        {"synth", std::nullopt, "\"synth\" names several ports: \"synth:out\", \"synth:out2\""},
        {"drum", std::nullopt, "no port named \"drum\"; ports: \"synth:out\", \"synth:out2\", "},
        {"", std::nullopt, "no port name given"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.wanted);
        std::string error;
        EXPECT_EQ(find_port(names, r.wanted, error), r.index);
        EXPECT_NE(error.find(r.error_has), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(find_port({}, "synth", error), std::nullopt);
    EXPECT_EQ(error, "no port named \"synth\"; there are no ports");
}

} // namespace
} // namespace keyglow_live

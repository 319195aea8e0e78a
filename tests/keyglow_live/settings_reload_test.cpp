// What a reload of the settings asks of the running agent, without any MIDI system.
#include "keyglow_live/settings_reload.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace keyglow_live {
namespace {

namespace kc = keyglow_core;
using calls_t = std::vector<kc::setter_call_t>;

kc::lighting_settings_t parse(const char* json) {
    return kc::parse_settings(json, "settings.json");
}

bool has(const calls_t& calls, const kc::setter_call_t& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(reload_calls, what_is_left_out_goes_back_and_what_is_given_applies) {
    const kc::lighting_settings_t running =
        parse(R"({"direct_keys": {"1": "red", "2": "green"}, "direct_notes": {"60": "orange"},
                  "enable_midi_for_color": {"2": false, "7": true}, "transpose": 3})");
    const kc::lighting_settings_t next =
        parse(R"({"direct_keys": {"2": "red"}, "channel_colors": {"1": "red"}})");
    std::string error;
    std::optional<calls_t> calls = reload_calls(running, next, error);
    ASSERT_TRUE(calls) << error;
    struct row_t {
        const char* what;
        kc::setter_call_t call;
        bool present;
    };
    const row_t rows[] = {
        {"a direct key left out goes off", kc::set_key_t{1, kc::color_off}, true},
        {"a direct key given takes its new colour", kc::set_key_t{2, kc::color_red}, true},
        {"a direct note left out goes off (agent notes count from 1)",
         kc::set_note_t{61, kc::color_off}, true},
        {"a colour enabled at the start is again", kc::set_enable_midi_for_color_t{2, true}, true},
        {"one disabled at the start is again", kc::set_enable_midi_for_color_t{7, false}, true},
        {"channel colours apply", kc::set_channel_color_t{1, kc::color_red}, true},
        {"the layout is not sent again", kc::set_note_for_key_t{1, 22, false}, false},
        {"nor the last key's refresh", kc::set_note_for_key_t{88, 109, true}, false},
        {"a transposition left out keeps its value", kc::set_transpose_t{0}, false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(has(*calls, r.call), r.present) << kc::setter_call_text(r.call);
    }
    // Resets come first, so a key both left out and given again ends with its new colour.
    auto at = [&](const kc::setter_call_t& c) {
        return std::find(calls->begin(), calls->end(), c);
    };
    EXPECT_LT(at(kc::set_key_t{1, kc::color_off}), at(kc::set_key_t{2, kc::color_red}));
}

TEST(reload_calls, the_keys_and_their_layout_cannot_change) {
    const kc::lighting_settings_t running = parse(R"({"keys": 61, "layout": {"first_note": 36}})");
    const char* changed[] = {
        R"({"keys": 49, "layout": {"first_note": 36}})",
        R"({"keys": 61, "layout": {"first_note": 24}})",
        R"({"keys": 61})",
    };
    for (const char* json : changed) {
        SCOPED_TRACE(json);
        std::string error;
        EXPECT_EQ(reload_calls(running, parse(json), error), std::nullopt);
        EXPECT_EQ(error, "the key count and the layout stay as they were at the start");
    }
    std::string error;
    EXPECT_TRUE(reload_calls(running, running, error));
}

} // namespace
} // namespace keyglow_live

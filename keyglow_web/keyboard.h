#pragma once
// The keyboard the page draws: its keys' notes and the colors of the matrix bytes.
//   keyboard_t         one note (or none) a key, and the palette
//   keyboard_for       the keyboard of a run's settings: their layout and the strip's palette
//   keyboard_message   the "keyboard" message's members (docs/web.md)
// The page draws a piano's white and black keys when every key has a note a semitone above the
// key before (a piano or a linear layout), and a row of equal cells otherwise. The palette is
// the strip's without its brightness: the page shows the colors at full strength.
//
// Any thread: plain data and functions.

#include "keyglow_core/key_layout.h"
#include "keyglow_core/output/strip_settings.h"
#include "keyglow_core/settings/settings.h"

#include <map>
#include <nlohmann/json.hpp>

namespace keyglow_web {

struct keyboard_t {
    keyglow_core::key_layout_t notes; // index 0 is key 1
    std::map<unsigned, keyglow_core::strip_rgb_t> palette =
        keyglow_core::strip_settings_t{}.palette;
    keyglow_core::strip_rgb_t other = keyglow_core::strip_settings_t{}.other;
    friend bool operator==(const keyboard_t&, const keyboard_t&) = default;
};

keyboard_t keyboard_for(const keyglow_core::lighting_settings_t& settings);
nlohmann::json keyboard_message(const keyboard_t& keyboard);

} // namespace keyglow_web

#pragma once
// The LED strip's settings: its geometry, colors and after-glow. The settings file's "strip"
// section fills them (settings/settings.h says how); strip_protocol.h draws by them.
//   color_order_t      the order the strip's chips take the three bytes
//   strip_rgb_t        one LED's color
//   strip_range_t      LEDs first .. first + count - 1
//   strip_settings_t   the strip section, every entry at its default until read
//   strip_max_leds     the most LEDs a strip may have
//
// Any thread: plain data.

#include "keyglow_core/setter_call.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keyglow_core {

enum class color_order_t { rgb, rbg, grb, gbr, brg, bgr };

struct strip_rgb_t {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const strip_rgb_t&, const strip_rgb_t&) = default;
};

struct strip_range_t {
    unsigned first = 0;
    unsigned count = 1;
    friend bool operator==(const strip_range_t&, const strip_range_t&) = default;
};

struct strip_settings_t {
    std::optional<unsigned> leds;
    unsigned per_key = 1;
    std::optional<unsigned> stride;
    unsigned offset = 0;
    std::optional<std::vector<std::vector<strip_range_t>>> key_leds; // explicit, one per key
    bool reverse = false;
    color_order_t color_order = color_order_t::rgb;
    std::map<unsigned, strip_rgb_t> palette = {
        {color_green, {0, 255, 0}}, {color_orange, {255, 96, 0}}, {color_red, {255, 0, 0}}};
    strip_rgb_t other = {192, 192, 192};
    unsigned brightness = 255;
    unsigned after_glow_ms = 0;
    unsigned fps = 60;
    unsigned priority = 100;
    std::string source_name = "keyglow";

    friend bool operator==(const strip_settings_t&, const strip_settings_t&) = default;
};

inline constexpr unsigned strip_max_leds = 65535;

} // namespace keyglow_core

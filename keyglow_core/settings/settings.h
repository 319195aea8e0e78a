#pragma once
// Lighting settings from a JSON file and the command line, applied through the agent's setters.
// The types it fills beside its own come from the rooms below: layouts (key_layout.h), the strip
// (output/strip_settings.h) and practice's colors (practice/practice_colors.h).
//   lighting_settings_t           the resolved settings
//   settings_overrides_t          key count and layout given on the command line
//   settings_error                bad settings; what() is "FILE: ENTRY: expected WHAT"
//   read_settings_file(path)      reads and parses a settings file
//   parse_settings(text, name)    parses settings text; name goes into error messages
//   parse_layout_argument(text)   the command-line layout: "piano" or a first MIDI note
//   apply_overrides(s, overrides) puts command-line values over parsed settings
//   key_layout(s)                 the MIDI note of every key under the settings
//   setter_calls(s)               the setter calls that apply the settings, in the order below
//   apply_settings(s, target)     makes those calls on target (see apply in setter_call.h)
//
// Numbering: settings files and lighting_settings_t use MIDI note numbers 0..127. The agent
// counts notes from 1, so the setter calls pass MIDI note + 1, and 0 for a key with no note.
// Keys count from 1 and channels are 1..16 everywhere.
//
// The file is one JSON object (comments allowed); every entry is optional:
//   keys              key count 1..1024; default 88, or the length of an explicit layout
//   layout            "piano" (default), {"first_note": M}, or [M, M, null, ...] one per key;
//                     keys past the piano's 88 or past note 127 have no note
//   midi_prio, direct_notes_prio, direct_keys_prio    unsigned
//   enable            true or false
//   transpose         int
//   channel_colors    {"1".."16": COLOR}; channels not listed: 1 green, 2 red, others orange
//   direct_keys       {"KEY": COLOR}
//   direct_notes      {"MIDI NOTE": COLOR}; these win over the scale's
//   enable_midi_for_color, enable_direct_notes_for_color, enable_direct_keys_for_color
//                     {"COLOR": true or false}
//   practice          {"coming": COLOR, "now": COLOR, "right": COLOR, "wrong": COLOR}, the
//                     colors of practice (keyglow learn); defaults orange, 4, green, red
//   scale             {"root": "D", "mode": "dorian", "color": COLOR}, or "D dorian" with the
//                     color in scale_color; the color defaults to orange. It sets a direct note
//                     on every note of the scale in every octave. Roots: C C# Db D .. Bb B (any
//                     letter with # or b). Modes: major ionian minor aeolian dorian phrygian
//                     lydian mixolydian locrian harmonic_minor melodic_minor pentatonic_major
//                     pentatonic_minor blues chromatic.
//   strip             the LED strip of --strip; see "Strip" below
// Values nested deeper than max_settings_depth (arrays and objects) and files larger than
// max_settings_bytes are refused.
// COLOR is off, green, orange, red, or any number 0..4294967295 (0 off, 1 green, 2 orange,
// 3 red). Names are not case sensitive.
//
// Strip: {"leds": N, "key_leds": MAP, "reverse": B, "color_order": "GRB", "brightness": 0..255,
// "palette": {COLOR: RGB, "other": RGB}, "after_glow_ms": MS, "fps": F, "priority": 0..200,
// "source_name": TEXT}, every entry optional:
//   leds          LEDs on the strip 1..65535; default: as many as key_leds reaches
//   key_leds      {"per_key": N, "stride": S, "offset": O}: key k lights N LEDs from
//                 O + (k - 1) * S (S defaults to N; S > N leaves gaps); default one LED a key.
//                 Or an array, one entry per key: null, an LED, "A-B" or an array of those
//   reverse       the strip runs from the highest key down: LED i is LED leds - 1 - i
//   color_order   the order the strip's chips take the three bytes: RGB (default), RBG, GRB,
//                 GBR, BRG, BGR
//   palette       a matrix byte 1..255 (or its name) to "#rrggbb" or [r, g, b]; "other" is
//                 every byte not listed. Defaults: green #00ff00, orange #ff6000, red #ff0000,
//                 other #c0c0c0. Off is always dark.
//   brightness    scales every color, 255 (default) is full
//   after_glow_ms a key that goes dark fades out over this time, 0..60000 (default 0)
//   fps           the most frames a second, 1..240 (default 60)
//   priority      E1.31 source priority 0..200 (default 100)
//   source_name   E1.31 source name, at most 63 bytes (default "keyglow")
//
// The setter calls, in order: set_note_for_key for every key (refresh only on the last),
// set_channel_color for channels 1..16, set_note for each direct note, set_key for each direct
// key, set_enable_midi_for_color, set_enable_direct_notes_for_color and
// set_enable_direct_keys_for_color for each color listed (all ascending), then whichever were
// given of set_midi_prio, set_direct_notes_prio, set_direct_keys_prio and set_transpose, and
// set_enable last so the agent turns on with everything in place.
//
// Any thread: plain data and functions; apply_settings calls the target's setters on the calling
// thread (for the facade: a host thread, each call carried to the fast thread).

#include "keyglow_core/input_error.h"
#include "keyglow_core/key_layout.h"
#include "keyglow_core/output/strip_settings.h"
#include "keyglow_core/practice/practice_colors.h"
#include "keyglow_core/setter_call.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keyglow_core {

// Far beyond any real settings file: three levels are the most the entries use.
inline constexpr int max_settings_depth = 64;
inline constexpr std::size_t max_settings_bytes = std::size_t(16) << 20;

struct lighting_settings_t {
    unsigned keys = 88;
    layout_t layout = piano_layout_t{};
    std::optional<unsigned> midi_prio;
    std::optional<unsigned> direct_notes_prio;
    std::optional<unsigned> direct_keys_prio;
    std::optional<bool> enable;
    std::optional<int> transpose;
    std::array<unsigned, 16> channel_colors = {
        color_green,  color_red,    color_orange, color_orange, color_orange, color_orange,
        color_orange, color_orange, color_orange, color_orange, color_orange, color_orange,
        color_orange, color_orange, color_orange, color_orange}; // index 0 is channel 1
    std::map<unsigned, unsigned> direct_keys;                    // key -> color
    std::map<unsigned, unsigned> direct_notes;                   // MIDI note -> color
    std::map<unsigned, bool> enable_midi_for_color;              // color -> enable
    std::map<unsigned, bool> enable_direct_notes_for_color;
    std::map<unsigned, bool> enable_direct_keys_for_color;
    practice_colors_t practice_colors; // used by practice only
    strip_settings_t strip;

    friend bool operator==(const lighting_settings_t&, const lighting_settings_t&) = default;
};

struct settings_overrides_t {
    std::optional<unsigned> keys;
    std::optional<layout_t> layout;
};

class settings_error : public input_error {
public:
    using input_error::input_error;
};

lighting_settings_t read_settings_file(const std::filesystem::path& path);
lighting_settings_t parse_settings(std::string_view text, const std::string& name);
layout_t parse_layout_argument(std::string_view text);
// Errors name "command line" as the file; the settings are left as they were.
void apply_overrides(lighting_settings_t& settings, const settings_overrides_t& overrides);
key_layout_t key_layout(const lighting_settings_t& settings);
std::vector<setter_call_t> setter_calls(const lighting_settings_t& settings);

// Runs where the target's setters run.
template <class Target> void apply_settings(const lighting_settings_t& settings, Target& target) {
    for (const setter_call_t& call : setter_calls(settings))
        call_setter(call, target);
}

} // namespace keyglow_core

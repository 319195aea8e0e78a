#pragma once
// What the agent should show, as fixed tables: the plug-in's controls over the settings kept in
// its state. The tables are compared with what was applied before, so a control change costs
// only the setter calls that differ, made on the fast thread without taking memory.

#include "keyglow_core/output/led_protocol.h"
#include "tavcross/tavc_realtime.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace keyglow_lv2 {

// The agent and the tables take as many keys as the tool does.
using keyglow_core::max_keys;

// The control ports' values, as numbers the agent takes.
struct controls_t {
    keyglow_core::led_protocol_t protocol = keyglow_core::led_protocol_t::notes;
    unsigned keys = 88;
    unsigned layout = 0; // 0 piano, 1 first note, 2 the layout of the state
    unsigned first_note = 21;
    bool enable = true;
    int transpose = 0;
    unsigned midi_prio = 1, direct_notes_prio = 2, direct_keys_prio = 3;
    unsigned channel_color[4] = {1, 3, 2, 2};
    unsigned scale_root = 0;
    unsigned scale_mode = 0; // 0 none, then the modes of scale_modes
    unsigned scale_color = 2;
    // Whether green, orange and red show, for MIDI, direct notes and direct keys.
    bool color_enabled[3][3] = {{true, true, true}, {true, true, true}, {true, true, true}};
    friend bool operator==(const controls_t&, const controls_t&) = default;
};

inline constexpr unsigned layout_modes = 3;
inline constexpr unsigned scale_modes = 16; // none and 15 modes
inline constexpr unsigned max_enables = 64; // per source, in the state
// A source's enables in the agent: green, orange and red from the controls, the state's own,
// and the colours above red that the colour controls choose (four channels, the scale).
inline constexpr unsigned max_applied_enables = 3 + max_enables + 5;

struct color_enable_t {
    unsigned color;
    bool enabled;
};

// The settings that are not controls: they come from the state, as the tool's settings JSON.
struct state_settings_t {
    bool has_layout = false;
    std::int16_t layout[max_keys] = {}; // MIDI note per key, -1 none
    unsigned layout_length = 0;
    unsigned channel_color[16] = {1, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    bool has_note[128] = {};
    unsigned note_color[128] = {}; // by MIDI note
    unsigned key_color[max_keys] = {};
    color_enable_t enables[3][max_enables] = {}; // MIDI, direct notes, direct keys
    unsigned enable_count[3] = {};
};

// Reads the settings JSON of a saved state into s; on error returns what is wrong and leaves s
// as it was. Entries that are controls (key count, piano and first-note layouts, priorities,
// transpose, enable, the scale, channels 1 to 4, green, orange and red's enables) are not kept;
// a scale in the text becomes direct notes. Any state_json wrote is taken, including one of a
// version that named no key count beside direct keys past 88.
std::string parse_state(const std::string& json, state_settings_t& s);
// The same from a settings file, read by the tool's reader with the tool's checks; the error
// names the file. Only a regular file is read, and opening it never waits. Not on the audio
// thread: it reads the file.
std::string read_state_file(const std::filesystem::path& path, state_settings_t& s);
// The JSON of what s holds.
std::string state_json(const state_settings_t& s);

// The whole lighting of the agent, in agent numbers (notes are MIDI + 1).
struct lighting_t {
    std::uint8_t note_for_key[max_keys] = {}; // agent note, 0 none
    unsigned channel_color[16] = {};
    unsigned note_color[129] = {};
    unsigned key_color[max_keys + 1] = {};
    color_enable_t enables[3][max_applied_enables] = {};
    unsigned enable_count[3] = {};
    int transpose = 0;
    bool enable = true;
    unsigned midi_prio = 1, direct_notes_prio = 2, direct_keys_prio = 3;
};

void make_lighting(const controls_t& c, const state_settings_t& s, lighting_t& out) TAVC_REALTIME;
void make_format(const controls_t& c, const lighting_t& l,
                 keyglow_core::led_format_t& out) TAVC_REALTIME;

// Makes the setter calls on agent that take it from `from` to `to`; fast thread.
template <class Agent> void apply_lighting(const lighting_t& from, const lighting_t& to, Agent& a);

} // namespace keyglow_lv2

#include "lighting_apply.h"

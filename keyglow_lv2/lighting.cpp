#include "lighting.h"

#include "keyglow_core/file_util.h"
#include "keyglow_core/settings/settings.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>

namespace keyglow_lv2 {

namespace {

constexpr std::uint16_t pitch_classes(std::initializer_list<unsigned> pcs) {
    std::uint16_t mask = 0;
    for (unsigned pc : pcs)
        mask = std::uint16_t(mask | (1u << pc));
    return mask;
}

// In the order of the scale_mode control, after 0 (none).
constexpr std::uint16_t scale_masks[scale_modes] = {
    0,
    pitch_classes({0, 2, 4, 5, 7, 9, 11}), // major
    pitch_classes({0, 2, 3, 5, 7, 8, 10}), // minor
    pitch_classes({0, 2, 4, 5, 7, 9, 11}), // ionian
    pitch_classes({0, 2, 3, 5, 7, 9, 10}), // dorian
    pitch_classes({0, 1, 3, 5, 7, 8, 10}), // phrygian
    pitch_classes({0, 2, 4, 6, 7, 9, 11}), // lydian
    pitch_classes({0, 2, 4, 5, 7, 9, 10}), // mixolydian
    pitch_classes({0, 2, 3, 5, 7, 8, 10}), // aeolian
    pitch_classes({0, 1, 3, 5, 6, 8, 10}), // locrian
    pitch_classes({0, 2, 3, 5, 7, 8, 11}), // harmonic minor
    pitch_classes({0, 2, 3, 5, 7, 9, 11}), // melodic minor
    pitch_classes({0, 2, 4, 7, 9}),        // pentatonic major
    pitch_classes({0, 3, 5, 7, 10}),       // pentatonic minor
    pitch_classes({0, 3, 5, 6, 7, 10}),    // blues
    0x0fff,                                // chromatic
};

// Green, orange and red are controls: the state keeps the other colours' enables.
bool keep_enables(const std::map<unsigned, bool>& from, color_enable_t* list, unsigned& count) {
    count = 0;
    for (const auto& [color, enabled] : from) {
        if (color >= 1 && color <= 3)
            continue;
        if (count == max_enables)
            return false;
        list[count++] = {color, enabled};
    }
    return true;
}

// What the state keeps of parsed settings; an error leaves s as it was.
std::string keep_settings(const keyglow_core::lighting_settings_t& parsed, const std::string& name,
                          state_settings_t& s) {
    auto next = std::make_unique<state_settings_t>();
    if (const auto* keys = std::get_if<keyglow_core::key_layout_t>(&parsed.layout)) {
        if (keys->size() > max_keys)
            return name + ": layout: expected at most " + std::to_string(max_keys) + " keys";
        next->has_layout = true;
        next->layout_length = unsigned(keys->size());
        for (unsigned k = 0; k < max_keys; ++k)
            next->layout[k] = k < keys->size() && (*keys)[k] ? std::int16_t(*(*keys)[k]) : -1;
    }
    for (unsigned ch = 0; ch < 16; ++ch)
        next->channel_color[ch] = parsed.channel_colors[ch];
    for (const auto& [note, color] : parsed.direct_notes)
        if (note < 128) {
            next->has_note[note] = true;
            next->note_color[note] = color;
        }
    for (const auto& [key, color] : parsed.direct_keys) {
        if (key < 1 || key > max_keys)
            return name + ": direct_keys: expected keys 1 to " + std::to_string(max_keys);
        next->key_color[key - 1] = color;
    }
    const std::map<unsigned, bool>* enables[3] = {&parsed.enable_midi_for_color,
                                                  &parsed.enable_direct_notes_for_color,
                                                  &parsed.enable_direct_keys_for_color};
    for (unsigned i = 0; i < 3; ++i)
        if (!keep_enables(*enables[i], next->enables[i], next->enable_count[i]))
            return name + ": colour enables: expected at most " + std::to_string(max_enables) +
                   " colours a source besides green, orange and red";
    s = *next;
    return {};
}

// The key count is a control, so a state only has to hold the keys it names. A state written
// before state_json named its count has none beside its direct keys; the reader then takes 88
// and refuses any key past them, so such a text is read again with room for every key.
std::optional<std::string> with_room_for_every_key(const std::string& json) {
    const nlohmann::json::parser_callback_t shallow = [](int depth, nlohmann::json::parse_event_t,
                                                         nlohmann::json&) {
        return depth < keyglow_core::max_settings_depth;
    };
    nlohmann::json document = nlohmann::json::parse(json, shallow, false, true);
    if (!document.is_object() || document.contains("keys") ||
        (document.contains("layout") && document.at("layout").is_array()))
        return std::nullopt;
    document["keys"] = max_keys;
    return document.dump();
}

} // namespace

std::string parse_state(const std::string& json, state_settings_t& s) {
    keyglow_core::lighting_settings_t parsed;
    try {
        parsed = keyglow_core::parse_settings(json, "state");
    } catch (const keyglow_core::settings_error& e) {
        const std::optional<std::string> roomy = with_room_for_every_key(json);
        if (!roomy)
            return e.what();
        try {
            parsed = keyglow_core::parse_settings(*roomy, "state");
        } catch (const keyglow_core::settings_error&) {
            return e.what();
        }
    }
    return keep_settings(parsed, "state", s);
}

// A regular file only, opened without waiting: a FIFO chosen in a file chooser would hold the
// host's worker thread until someone wrote to it.
std::string read_state_file(const std::filesystem::path& path, state_settings_t& s) {
    keyglow_core::lighting_settings_t parsed;
    try {
        const keyglow_core::file_contents_t file =
            keyglow_core::read_regular_file(path, keyglow_core::max_settings_bytes);
        if (!file.problem.empty())
            return path.string() + ": expected " + file.problem;
        parsed = keyglow_core::parse_settings(file.bytes, path.string());
    } catch (const std::exception& e) {
        return e.what();
    }
    return keep_settings(parsed, path.string(), s);
}

std::string state_json(const state_settings_t& s) {
    nlohmann::json j = nlohmann::json::object();
    if (s.has_layout) {
        nlohmann::json layout = nlohmann::json::array();
        for (unsigned k = 0; k < s.layout_length; ++k)
            layout.push_back(s.layout[k] >= 0 ? nlohmann::json(s.layout[k]) : nlohmann::json());
        j["keys"] = s.layout_length;
        j["layout"] = layout;
    } else {
        // Enough keys for every direct key, so that the reader takes them all back.
        unsigned keys = 88;
        for (unsigned k = 88; k < max_keys; ++k)
            if (s.key_color[k])
                keys = k + 1;
        j["keys"] = keys;
    }
    nlohmann::json channels = nlohmann::json::object();
    for (unsigned ch = 4; ch < 16; ++ch)
        channels[std::to_string(ch + 1)] = s.channel_color[ch];
    j["channel_colors"] = channels;
    nlohmann::json notes = nlohmann::json::object();
    for (unsigned n = 0; n < 128; ++n)
        if (s.has_note[n])
            notes[std::to_string(n)] = s.note_color[n];
    j["direct_notes"] = notes;
    nlohmann::json keys = nlohmann::json::object();
    for (unsigned k = 0; k < max_keys; ++k)
        if (s.key_color[k])
            keys[std::to_string(k + 1)] = s.key_color[k];
    j["direct_keys"] = keys;
    const char* names[3] = {"enable_midi_for_color", "enable_direct_notes_for_color",
                            "enable_direct_keys_for_color"};
    for (unsigned i = 0; i < 3; ++i) {
        nlohmann::json e = nlohmann::json::object();
        for (unsigned c = 0; c < s.enable_count[i]; ++c)
            e[std::to_string(s.enables[i][c].color)] = s.enables[i][c].enabled;
        j[names[i]] = e;
    }
    return j.dump();
}

void make_lighting(const controls_t& c, const state_settings_t& s, lighting_t& out) TAVC_REALTIME {
    const unsigned keys = c.keys < 1 ? 1 : c.keys > max_keys ? max_keys : c.keys;
    for (unsigned k = 0; k < max_keys; ++k) {
        int note = -1;
        if (k < keys) {
            if (c.layout == 0)
                note = k < 88 ? int(21 + k) : -1;
            else if (c.layout == 1)
                note = c.first_note + k <= 127 ? int(c.first_note + k) : -1;
            else if (s.has_layout)
                note = s.layout[k];
            else
                note = k < 88 ? int(21 + k) : -1; // no layout in the state: the piano's
        }
        out.note_for_key[k] = note >= 0 && note <= 127 ? std::uint8_t(note + 1) : 0;
    }
    for (unsigned ch = 0; ch < 16; ++ch)
        out.channel_color[ch] = ch < 4 ? c.channel_color[ch] : s.channel_color[ch];
    const std::uint16_t mask = c.scale_mode < scale_modes ? scale_masks[c.scale_mode] : 0;
    out.note_color[0] = 0;
    for (unsigned n = 0; n < 128; ++n) {
        const bool in_scale = (mask >> ((n + 12 - c.scale_root % 12) % 12)) & 1;
        out.note_color[n + 1] = s.has_note[n] ? s.note_color[n] : in_scale ? c.scale_color : 0;
    }
    out.key_color[0] = 0;
    for (unsigned k = 0; k < max_keys; ++k)
        out.key_color[k + 1] = s.key_color[k];
    // Green, orange and red as the controls say, the state's others, and a colour above red that
    // a control chooses shows unless the state says otherwise.
    const unsigned chosen[3][5] = {
        {c.channel_color[0], c.channel_color[1], c.channel_color[2], c.channel_color[3], 0},
        {c.scale_mode ? c.scale_color : 0, 0, 0, 0, 0},
        {}};
    for (unsigned i = 0; i < 3; ++i) {
        color_enable_t* list = out.enables[i];
        unsigned count = 0;
        for (unsigned color = 1; color <= 3; ++color)
            list[count++] = {color, c.color_enabled[i][color - 1]};
        for (unsigned e = 0; e < s.enable_count[i] && e < max_enables; ++e)
            if (s.enables[i][e].color < 1 || s.enables[i][e].color > 3)
                list[count++] = s.enables[i][e];
        for (unsigned color : chosen[i]) {
            bool listed = color <= 3;
            for (unsigned e = 0; e < count && !listed; ++e)
                listed = list[e].color == color;
            if (!listed)
                list[count++] = {color, true};
        }
        out.enable_count[i] = count;
        for (unsigned e = count; e < max_applied_enables; ++e)
            list[e] = {};
    }
    out.transpose = c.transpose;
    out.enable = c.enable;
    out.midi_prio = c.midi_prio;
    out.direct_notes_prio = c.direct_notes_prio;
    out.direct_keys_prio = c.direct_keys_prio;
}

void make_format(const controls_t& c, const lighting_t& l,
                 keyglow_core::led_format_t& out) TAVC_REALTIME {
    out.protocol = c.protocol;
    out.keys = c.keys < 1 ? 1 : c.keys > max_keys ? max_keys : c.keys;
    for (unsigned k = 0; k < max_keys; ++k)
        out.note[k] = l.note_for_key[k] ? std::int16_t(l.note_for_key[k] - 1) : std::int16_t(-1);
}

} // namespace keyglow_lv2

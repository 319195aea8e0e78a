/*
 * Turns a run's lighting settings into the keyboard the page draws, and that keyboard into JSON,
 * with null for a key that has no note.
 */
#include "keyboard.h"

#include <cstdio>

namespace keyglow_web {

namespace {

std::string hex_color(const keyglow_core::strip_rgb_t& rgb) {
    // Seven characters and the terminator; snprintf cuts off anything longer.
    char text[8];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", rgb.r, rgb.g, rgb.b);
    return text;
}

// Notes 60, 61, 62 pass; 60, 62 fails, as does a key without a note or an empty layout. The test
// of the current key comes first, and the previous one passed in the last round, so both
// dereferences hold a value.
bool semitone_steps(const keyglow_core::key_layout_t& notes) {
    for (std::size_t key = 0; key < notes.size(); ++key)
        if (!notes[key] || (key > 0 && *notes[key] != *notes[key - 1] + 1))
            return false;
    return !notes.empty();
}

} // namespace

keyboard_t keyboard_for(const keyglow_core::lighting_settings_t& settings) {
    return {keyglow_core::key_layout(settings), settings.strip.palette, settings.strip.other};
}

nlohmann::json keyboard_message(const keyboard_t& keyboard) {
    nlohmann::json notes = nlohmann::json::array();
    for (const auto& note : keyboard.notes)
        notes.push_back(note ? nlohmann::json(*note) : nlohmann::json(nullptr));
    nlohmann::json palette = nlohmann::json::object();
    // JSON object keys are strings, so byte 5 becomes "5".
    for (const auto& [byte, rgb] : keyboard.palette)
        palette[std::to_string(byte)] = hex_color(rgb);
    return {{"keys", keyboard.notes.size()},
            {"drawing", semitone_steps(keyboard.notes) ? "piano" : "linear"},
            {"notes", std::move(notes)},
            {"palette", std::move(palette)},
            {"other", hex_color(keyboard.other)}};
}

} // namespace keyglow_web

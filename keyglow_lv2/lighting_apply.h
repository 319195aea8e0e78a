#pragma once
// The setter calls between two lightings, in the order the tool's settings use: the key map
// (refreshed once at the end), channel colours, direct notes, direct keys, colour enables,
// priorities, transposition and the master switch last.

namespace keyglow_lv2 {

namespace detail {
// The agent starts with colours 1 to 3 enabled for every source.
inline bool default_enable(unsigned color) {
    return color >= 1 && color <= 3;
}
inline bool find_enable(const color_enable_t* list, unsigned count, unsigned color, bool& out) {
    for (unsigned i = 0; i < count; ++i)
        if (list[i].color == color) {
            out = list[i].enabled;
            return true;
        }
    return false;
}
template <class Set>
void apply_enables(const color_enable_t* from, unsigned from_count, const color_enable_t* to,
                   unsigned to_count, Set set) {
    bool v;
    for (unsigned i = 0; i < from_count; ++i)
        if (!find_enable(to, to_count, from[i].color, v) &&
            from[i].enabled != default_enable(from[i].color))
            set(from[i].color, default_enable(from[i].color));
    for (unsigned i = 0; i < to_count; ++i) {
        const bool before =
            find_enable(from, from_count, to[i].color, v) ? v : default_enable(to[i].color);
        if (before != to[i].enabled)
            set(to[i].color, to[i].enabled);
    }
}
} // namespace detail

template <class Agent> void apply_lighting(const lighting_t& from, const lighting_t& to, Agent& a) {
    bool remapped = false;
    for (unsigned k = 0; k < max_keys; ++k)
        if (from.note_for_key[k] != to.note_for_key[k]) {
            a.set_note_for_key(k + 1, to.note_for_key[k], false);
            remapped = true;
        }
    for (unsigned ch = 0; ch < 16; ++ch)
        if (from.channel_color[ch] != to.channel_color[ch])
            a.set_channel_color(ch + 1, to.channel_color[ch]);
    for (unsigned n = 1; n <= 128; ++n)
        if (from.note_color[n] != to.note_color[n])
            a.set_note(n, to.note_color[n]);
    for (unsigned k = 1; k <= max_keys; ++k)
        if (from.key_color[k] != to.key_color[k])
            a.set_key(k, to.key_color[k]);
    detail::apply_enables(from.enables[0], from.enable_count[0], to.enables[0], to.enable_count[0],
                          [&](unsigned c, bool e) { a.set_enable_midi_for_color(c, e); });
    detail::apply_enables(from.enables[1], from.enable_count[1], to.enables[1], to.enable_count[1],
                          [&](unsigned c, bool e) { a.set_enable_direct_notes_for_color(c, e); });
    detail::apply_enables(from.enables[2], from.enable_count[2], to.enables[2], to.enable_count[2],
                          [&](unsigned c, bool e) { a.set_enable_direct_keys_for_color(c, e); });
    if (from.midi_prio != to.midi_prio)
        a.set_midi_prio(to.midi_prio);
    if (from.direct_notes_prio != to.direct_notes_prio)
        a.set_direct_notes_prio(to.direct_notes_prio);
    if (from.direct_keys_prio != to.direct_keys_prio)
        a.set_direct_keys_prio(to.direct_keys_prio);
    // A transposition refreshes the whole map, so it also ends a remap.
    if (remapped || from.transpose != to.transpose)
        a.set_transpose(to.transpose);
    if (from.enable != to.enable)
        a.set_enable(to.enable);
}

} // namespace keyglow_lv2

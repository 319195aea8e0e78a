#pragma once
// The agent's lighting setters as data: one call of one setter with its arguments, to parse,
// keep, print and make on any target that has the agent's twelve setters.
//   set_midi_prio_t .. set_note_for_key_t   one type per setter, its arguments in the setter's
//                              order; name is the setter's name, argument_names the script's words
//   setter_call_t              any one setter call
//   setter_count               how many setters there are
//   setter_call_at(i)          a call of setter i (0 .. setter_count-1), every argument zero
//   find_setter(name)          a call of the setter of that name, every argument zero, if any
//   setter_name(call)          "set_key" and so on
//   setter_arguments(call)     a tuple of references to the arguments of one setter type's call
//   setter_call_text(call)     the call as a script line, like "set_key 3 1"; flags true or false
//   call_setter(call, target)  makes the call on target: the facade keyglow_plg::keyglow_t or
//                              anything else with the same twelve member functions
//   color_off ..               color numbers the agent has names for; any other number passes
//                              through
// The agent counts notes from 1 (MIDI note number + 1) and keys and channels from 1.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace keyglow_core {

struct set_midi_prio_t {
    static constexpr std::string_view name = "set_midi_prio";
    static constexpr std::array<std::string_view, 1> argument_names{"prio"};
    unsigned prio = 0;
    template <class Target> void apply_to(Target& target) const { target.set_midi_prio(prio); }
    friend bool operator==(const set_midi_prio_t&, const set_midi_prio_t&) = default;
};

struct set_direct_notes_prio_t {
    static constexpr std::string_view name = "set_direct_notes_prio";
    static constexpr std::array<std::string_view, 1> argument_names{"prio"};
    unsigned prio = 0;
    template <class Target> void apply_to(Target& target) const {
        target.set_direct_notes_prio(prio);
    }
    friend bool operator==(const set_direct_notes_prio_t&,
                           const set_direct_notes_prio_t&) = default;
};

struct set_direct_keys_prio_t {
    static constexpr std::string_view name = "set_direct_keys_prio";
    static constexpr std::array<std::string_view, 1> argument_names{"prio"};
    unsigned prio = 0;
    template <class Target> void apply_to(Target& target) const {
        target.set_direct_keys_prio(prio);
    }
    friend bool operator==(const set_direct_keys_prio_t&, const set_direct_keys_prio_t&) = default;
};

struct set_enable_t {
    static constexpr std::string_view name = "set_enable";
    static constexpr std::array<std::string_view, 1> argument_names{"flag"};
    bool enable = false;
    template <class Target> void apply_to(Target& target) const { target.set_enable(enable); }
    friend bool operator==(const set_enable_t&, const set_enable_t&) = default;
};

struct set_transpose_t {
    static constexpr std::string_view name = "set_transpose";
    static constexpr std::array<std::string_view, 1> argument_names{"transpose"};
    int semitones = 0;
    template <class Target> void apply_to(Target& target) const { target.set_transpose(semitones); }
    friend bool operator==(const set_transpose_t&, const set_transpose_t&) = default;
};

struct set_key_t {
    static constexpr std::string_view name = "set_key";
    static constexpr std::array<std::string_view, 2> argument_names{"key", "color"};
    unsigned key = 0;
    unsigned color = 0;
    template <class Target> void apply_to(Target& target) const { target.set_key(key, color); }
    friend bool operator==(const set_key_t&, const set_key_t&) = default;
};

struct set_note_t {
    static constexpr std::string_view name = "set_note";
    static constexpr std::array<std::string_view, 2> argument_names{"note", "color"};
    unsigned note = 0;
    unsigned color = 0;
    template <class Target> void apply_to(Target& target) const { target.set_note(note, color); }
    friend bool operator==(const set_note_t&, const set_note_t&) = default;
};

struct set_channel_color_t {
    static constexpr std::string_view name = "set_channel_color";
    static constexpr std::array<std::string_view, 2> argument_names{"channel", "color"};
    unsigned channel = 0;
    unsigned color = 0;
    template <class Target> void apply_to(Target& target) const {
        target.set_channel_color(channel, color);
    }
    friend bool operator==(const set_channel_color_t&, const set_channel_color_t&) = default;
};

struct set_enable_direct_keys_for_color_t {
    static constexpr std::string_view name = "set_enable_direct_keys_for_color";
    static constexpr std::array<std::string_view, 2> argument_names{"color", "flag"};
    unsigned color = 0;
    bool enable = false;
    template <class Target> void apply_to(Target& target) const {
        target.set_enable_direct_keys_for_color(color, enable);
    }
    friend bool operator==(const set_enable_direct_keys_for_color_t&,
                           const set_enable_direct_keys_for_color_t&) = default;
};

struct set_enable_direct_notes_for_color_t {
    static constexpr std::string_view name = "set_enable_direct_notes_for_color";
    static constexpr std::array<std::string_view, 2> argument_names{"color", "flag"};
    unsigned color = 0;
    bool enable = false;
    template <class Target> void apply_to(Target& target) const {
        target.set_enable_direct_notes_for_color(color, enable);
    }
    friend bool operator==(const set_enable_direct_notes_for_color_t&,
                           const set_enable_direct_notes_for_color_t&) = default;
};

struct set_enable_midi_for_color_t {
    static constexpr std::string_view name = "set_enable_midi_for_color";
    static constexpr std::array<std::string_view, 2> argument_names{"color", "flag"};
    unsigned color = 0;
    bool enable = false;
    template <class Target> void apply_to(Target& target) const {
        target.set_enable_midi_for_color(color, enable);
    }
    friend bool operator==(const set_enable_midi_for_color_t&,
                           const set_enable_midi_for_color_t&) = default;
};

struct set_note_for_key_t {
    static constexpr std::string_view name = "set_note_for_key";
    static constexpr std::array<std::string_view, 3> argument_names{"key", "note", "flag"};
    unsigned key = 0;
    unsigned note = 0;
    bool refresh = false;
    template <class Target> void apply_to(Target& target) const {
        target.set_note_for_key(key, note, refresh);
    }
    friend bool operator==(const set_note_for_key_t&, const set_note_for_key_t&) = default;
};

// A setter's index is its place here; seeded random sequences pick setters by index, so a new
// setter goes last.
using setter_call_t =
    std::variant<set_midi_prio_t, set_direct_notes_prio_t, set_direct_keys_prio_t, set_enable_t,
                 set_transpose_t, set_key_t, set_note_t, set_channel_color_t,
                 set_enable_direct_keys_for_color_t, set_enable_direct_notes_for_color_t,
                 set_enable_midi_for_color_t, set_note_for_key_t>;

inline constexpr std::size_t setter_count = std::variant_size_v<setter_call_t>;

// Throws std::out_of_range for an index of no setter. Any thread.
inline setter_call_t setter_call_at(std::size_t index) {
    static constexpr auto blank_calls = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<setter_call_t, setter_count>{setter_call_t(std::in_place_index<I>)...};
    }
    (std::make_index_sequence<setter_count>{});
    return blank_calls.at(index);
}

// Any thread.
std::optional<setter_call_t> find_setter(std::string_view name);

// Any thread.
inline std::string_view setter_name(const setter_call_t& call) {
    return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::name; }, call);
}

// The arguments are the call's data members in order, as many as argument_names; a count that
// differs does not compile. Any thread.
template <class Call> auto setter_arguments(Call& call) {
    constexpr std::size_t count = std::remove_const_t<Call>::argument_names.size();
    static_assert(count >= 1 && count <= 3, "a setter takes one to three arguments");
    if constexpr (count == 1) {
        auto& [a] = call;
        return std::tie(a);
    } else if constexpr (count == 2) {
        auto& [a, b] = call;
        return std::tie(a, b);
    } else {
        auto& [a, b, c] = call;
        return std::tie(a, b, c);
    }
}

// Any thread.
std::string setter_call_text(const setter_call_t& call);

// Not called apply: a call with a setter_call_t would find std::apply too, by the variant's
// namespace. Runs where the target's setter runs; for the facade: any thread; carried to the fast
// thread.
template <class Target> void call_setter(const setter_call_t& call, Target& target) {
    std::visit([&target](const auto& c) { c.apply_to(target); }, call);
}

inline constexpr unsigned color_off = 0;
inline constexpr unsigned color_green = 1;
inline constexpr unsigned color_orange = 2;
inline constexpr unsigned color_red = 3;

} // namespace keyglow_core

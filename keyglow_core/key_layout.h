#pragma once
// Keys and the notes they are laid out on.
//   key_layout_t      the MIDI note of each key (index 0 is key 1); empty if unmapped
//   piano_layout_t    key 1 is MIDI note 21 (A0) up to key 88 on 108 (C8)
//   linear_layout_t   key 1 is first_note, each next key a semitone up
//   layout_t          a piano, a linear or an explicit layout
//   max_keys          the most keys the tool accepts for one agent
// Notes are MIDI note numbers 0..127; keys count from 1.
//
// Any thread: plain data.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace keyglow_core {

using key_layout_t = std::vector<std::optional<std::uint8_t>>;

struct piano_layout_t {
    friend bool operator==(const piano_layout_t&, const piano_layout_t&) = default;
};

struct linear_layout_t {
    unsigned first_note = 0;
    friend bool operator==(const linear_layout_t&, const linear_layout_t&) = default;
};

using layout_t = std::variant<piano_layout_t, linear_layout_t, key_layout_t>;

// Key counts size tables and loops, so an absurd count must not get that far.
inline constexpr unsigned max_keys = 1024;

} // namespace keyglow_core

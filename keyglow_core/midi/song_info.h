#pragma once
// What a song holds, for a player choosing a part: its tracks and what is on them, its tempo
// and time signatures, its bars.
//   track_info_t     one track: its name, channels, notes and their range, the pedal
//   tempo_change_t   a tempo from a time on
//   song_info_t      the whole song's shape
//   song_info_of     reads it from a file's bytes
//   has_pickup       whether the first bar is a pickup: shorter than the bar after it
//
// Any thread: plain functions of their arguments, no shared state.

#include "midifile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace keyglow_core {

struct track_info_t {
    std::string name;           // its first name event's bytes, as the file has them
    std::uint16_t channels = 0; // bit c - 1 for each channel c with a note on it
    std::uint64_t notes = 0;    // note-ons
    std::uint8_t lowest = 127;  // of its notes, when it has any
    std::uint8_t highest = 0;
    std::uint16_t pedal_channels = 0; // bit c - 1 for each channel its sustain pedal (CC 64) is on
};

struct tempo_change_t {
    std::uint64_t time_us = 0;
    std::uint32_t us_per_quarter = 500'000;
};

struct song_info_t {
    unsigned format = 0;
    std::uint16_t division = 0; // ticks a quarter, or SMPTE frames when smpte
    bool smpte = false;
    std::vector<track_info_t> tracks;   // in file order
    std::vector<tempo_change_t> tempos; // in time order, the first at 0; empty for SMPTE
    std::vector<bar_t> bars;            // empty for SMPTE
    std::uint64_t duration_us = 0;
};

// Throws midi_error for a file that can't be read, as a song's reading would.
song_info_t song_info_of(const std::string& bytes, const std::string& name);

bool has_pickup(const std::vector<bar_t>& bars);

} // namespace keyglow_core

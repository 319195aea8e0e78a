#pragma once
// Where a practice run went right and wrong: by bar and by hand, the worst bars, each wrong and
// missed note by its place in the bar, where a wait-mode run stood.
//   practice_places_t   what places need from the song: its bars, the range, the hands' split
//   place_t             a song time as bar and beat
//   place_of            finds it
//   where_text          the lines that follow the summary's counts
//   where_json          the same as one JSON object's members, for the report
// Bars count from 1, from the first full bar when the song opens with a pickup (bar 0).
//
// Any thread: plain functions of their arguments.

#include "practice.h"

#include "keyglow_core/midi/midifile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keyglow_core {

struct practice_places_t {
    std::vector<bar_t> bars;           // the song's; empty when it has none (SMPTE time)
    std::uint64_t begin_us = 0;        // the song time the practised range starts at
    std::uint64_t song_end_us = 0;     // where the last bar ends
    std::optional<std::uint8_t> split; // both hands played: the left hand's notes are below it
};

struct place_t {
    int bar = 0;           // as a player counts it; 0 is the pickup
    unsigned beat = 1;     // from 1
    std::size_t index = 0; // of the bar in the song's bars
};

// Song time from the range's start. Nothing when the song has no bars.
std::optional<place_t> place_of(const practice_places_t& places, std::uint64_t time_us);

std::string where_text(const practice_summary_t& summary, const practice_places_t& places);
// A JSON object, its members to go beside the summary's own.
std::string where_json(const practice_summary_t& summary, const practice_places_t& places);

} // namespace keyglow_core

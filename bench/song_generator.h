#pragma once
// Songs of any length for the render benchmarks and their tests: no downloaded files.
//   generated_song(notes, tracks, seed)   notes spread over tracks, channels 1 and 2, chords,
//                                         overlapping notes and notes outside the piano's keys

#include "keyglow_core/midi/midifile.h"

#include <cstdint>

namespace bench {

keyglow_core::midi_song_t generated_song(std::uint64_t notes, unsigned tracks = 1,
                                         std::uint32_t seed = 1);

} // namespace bench

#pragma once
// Songs of any length for the render benchmarks and their tests: no downloaded files.
//   generated_song(notes, tracks, seed)   notes spread over tracks, channels 1 and 2, chords,
//                                         overlapping notes and notes outside the piano's keys
//   generated_file(notes, tracks, seed, tempo_every)   the same notes as a file whose tempo
//                                         changes every tempo_every notes, as in real songs

#include "keyglow_core/midi/midifile.h"

#include <cstdint>
#include <vector>

namespace bench {

keyglow_core::midi_song_t generated_song(std::uint64_t notes, unsigned tracks = 1,
                                         std::uint32_t seed = 1);

// Division 480 and about 480000 µs a quarter, so a tick is about a millisecond; the tempo drifts
// by up to a tenth either way, each change at a note-on, in a track of its own before the notes'
// (0: one tempo). The notes' times are generated_song's in ticks of 1000 µs.
std::vector<std::uint8_t> generated_file(std::uint64_t notes, unsigned tracks, std::uint32_t seed,
                                         unsigned tempo_every);

} // namespace bench

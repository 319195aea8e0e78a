#pragma once
// The demo: a short tune and the settings that light it.
//   demo_song()       14.4 s in D dorian, a melody on channel 1 and bass with chords on channel 2,
//                     built in memory (streamed_song_t::from_song plays it)
//   demo_bars()       its bars, for charts
//   demo_settings()   the D dorian scale lit orange through direct notes, channel 1 green,
//                     channel 2 red, on an 88-key piano layout
//
// Any thread: plain functions, no shared state.

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/settings/settings.h"

namespace keyglow_core {

// Track 0 holds channel 1, track 1 channel 2.
midi_song_t demo_song();
// Its eight bars of 4/4.
std::vector<bar_t> demo_bars();
lighting_settings_t demo_settings();

} // namespace keyglow_core

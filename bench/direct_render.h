#pragma once
// The render without the runtime: the lighting rule for the default settings (piano layout,
// 88 keys, channel 1 green, 2 red, others orange) in flat arrays, written as the same JSON
// lines. The yardstick for keyglow render's speed and memory; it reads the song as keyglow
// render does, streamed.
//   direct_render(song, out)   the lines of keyglow render on one wire; returns the frames

#include "keyglow_core/midi/song_stream.h"

#include <cstdint>
#include <iosfwd>

namespace bench {

std::uint64_t direct_render(const keyglow_core::streamed_song_t& song, std::ostream& out);

} // namespace bench

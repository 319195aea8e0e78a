#pragma once
// The render without the runtime, as tight as it goes: one pass over the file, each track
// through a buffer of its own, the lighting rule for the default settings (piano layout, 88 keys,
// channel 1 green, 2 red, others orange) in flat arrays, the JSON lines written into one buffer.
// The floor for keyglow render's speed and memory; it writes the bytes keyglow render writes.
//   direct_render(song_fd, out_fd)   the lines of keyglow render on one wire; returns the frames
// Files with a metric division whose ticks are never shorter than a microsecond (other files
// take keyglow's other ways of timing, which a floor has no need of); throws
// std::runtime_error for any other file and for a file that is not whole.

#include <cstdint>

namespace bench {

std::uint64_t direct_render(int song_fd, int out_fd);

} // namespace bench

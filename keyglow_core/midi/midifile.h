#pragma once
// Standard MIDI Files: the messages they hold, and songs built in memory written as one.
//   timed_message_t   one complete channel message, status byte first, at its time in µs
//   midi_song_t       a song built in memory, track by track (the demo piece, generated songs)
//   bar_t             where a bar starts, in µs, and its time signature
//   midi_error        a file that can't be read; what() is "FILE: byte OFFSET: expected WHAT"
//   max_midi_bytes    the largest file read whole
//   write_midi(song)  a format 1 file holding the song, exact to the microsecond
// Files are read, and songs played, rendered and practised, as a streamed_song_t
// (song_stream.h); a built song becomes one through its file's bytes.
//
// Any thread: plain functions of their arguments, no shared state.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyglow_core {

// Far beyond any real song (those are kilobytes, rarely a few megabytes).
inline constexpr std::size_t max_midi_bytes = std::size_t(64) << 20;

struct timed_message_t {
    std::uint64_t time_us = 0;
    std::uint8_t bytes[3] = {0, 0, 0}; // unused bytes stay 0
    std::uint8_t length = 0;           // 3 for 8x 9x Ax Bx Ex, 2 for Cx Dx
    std::uint16_t track = 0;           // its track's index in the file

    friend bool operator==(const timed_message_t&, const timed_message_t&) = default;
};

struct midi_song_t {
    std::vector<std::vector<timed_message_t>> tracks; // each in time order
    std::uint64_t duration_us = 0; // each track's end, or its last message's time if later

    std::size_t track_count() const { return tracks.size(); }
    friend bool operator==(const midi_song_t&, const midi_song_t&) = default;
};

// Bars follow the time signatures (4/4 until the first, a change starting a new bar) over the
// tempo map, up to the song's end. SMPTE files have no bars.
struct bar_t {
    std::uint64_t start_us = 0;
    std::uint8_t numerator = 4;
    std::uint8_t denominator = 4;
    friend bool operator==(const bar_t&, const bar_t&) = default;
};

class midi_error : public std::runtime_error {
public:
    midi_error(const std::string& file, std::size_t offset, const std::string& expected);
};

// Throws std::invalid_argument for a message that is not a complete channel message or that
// comes before the one ahead of it, and for no tracks or more than 65535.
std::vector<std::uint8_t> write_midi(const midi_song_t& song);

} // namespace keyglow_core

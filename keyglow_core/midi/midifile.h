#pragma once
// Standard MIDI Files, read into timed channel messages and written back.
//   timed_message_t         one complete channel message, status byte first, at its time in µs
//   midi_song_t             the messages of each track, the duration and the track count
//   midi_error              a file that can't be read; what() is "FILE: byte OFFSET: expected WHAT"
//   read_midi_file(path)    reads and parses the file at path
//   parse_midi(bytes, name) parses a file held in memory; name goes into error messages
//   bar_t                   where a bar starts, in µs, and its time signature
//   merge_tracks(song)      all tracks in one time-ordered list, by track index for equal times
//   write_midi(song)        a format 1 file that parse_midi reads back to the same song
// Formats 0 and 1. Times follow the tempo map of all tracks (500000 µs per quarter until the
// first tempo change); SMPTE divisions (24, 25, 29.97 and 30 frames per second) count real time
// and ignore tempo. Meta events, SysEx and stray system real-time bytes between events are
// skipped; SysEx and meta events cancel running status. Unknown chunk types are skipped.
// Memory stays within a small multiple of the file size whatever the header claims.
// read_midi_file reads no further than the first bytes of a file that does not start with a
// header, and refuses files larger than max_midi_bytes.
//
// Any thread: plain functions of their arguments, no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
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
    std::uint16_t track = 0;

    friend bool operator==(const timed_message_t&, const timed_message_t&) = default;
};

struct midi_song_t {
    std::vector<std::vector<timed_message_t>> tracks; // each in time order
    std::uint64_t duration_us = 0;                    // the latest end of track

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

// bars, when given, receives the song's bars.
midi_song_t read_midi_file(const std::filesystem::path& path, std::vector<bar_t>* bars = nullptr);
midi_song_t parse_midi(std::span<const std::uint8_t> bytes, const std::string& name,
                       std::vector<bar_t>* bars = nullptr);
std::vector<timed_message_t> merge_tracks(const midi_song_t& song);
// Throws std::invalid_argument for a message that is not a complete channel message or that
// comes before the one ahead of it, and for no tracks or more than 65535.
std::vector<std::uint8_t> write_midi(const midi_song_t& song);

} // namespace keyglow_core

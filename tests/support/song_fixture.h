#pragma once
// Small songs for tests: a three-byte channel message at a time, and a song written as a MIDI
// file that reads back to the same messages.
//   message(t, status, data1, data2)   a timed channel message of three bytes, on track 0
//   write_song(path, messages, end)    one track of messages ending at end µs, as a MIDI file

#include "keyglow_core/midi/midifile.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace songtest {

inline keyglow_core::timed_message_t message(std::uint64_t t, std::uint8_t status,
                                             std::uint8_t data1, std::uint8_t data2) {
    keyglow_core::timed_message_t m;
    m.time_us = t;
    m.bytes[0] = status;
    m.bytes[1] = data1;
    m.bytes[2] = data2;
    m.length = 3;
    return m;
}

inline void write_song(const std::filesystem::path& path,
                       std::vector<keyglow_core::timed_message_t> messages, std::uint64_t end_us) {
    keyglow_core::midi_song_t song;
    song.tracks.push_back(std::move(messages));
    song.duration_us = end_us;
    const std::vector<std::uint8_t> bytes = keyglow_core::write_midi(song);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace songtest

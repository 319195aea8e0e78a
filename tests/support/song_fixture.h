#pragma once
// Small songs for tests: a three-byte channel message at a time, a song written as a MIDI file
// that reads back to the same messages, and what a song's file holds, track by track.
//   message(t, status, data1, data2)   a timed channel message of three bytes, on track 0
//   write_song(path, messages, end)    one track of messages ending at end µs, as a MIDI file
//   song_from(file, name, options)     a song from a file's bytes
//   tracks_of(song)                    a song's messages split back into its tracks, with its
//                                      duration: the song as it was built, for one written

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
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

inline keyglow_core::streamed_song_t
song_from(const std::vector<std::uint8_t>& file, const std::string& name = "t.mid",
          keyglow_core::streamed_song_t::options_t options = {}) {
    return keyglow_core::streamed_song_t::from_bytes({file.begin(), file.end()}, name, options);
}

inline keyglow_core::midi_song_t tracks_of(const keyglow_core::streamed_song_t& song) {
    keyglow_core::midi_song_t out;
    out.tracks.resize(song.track_count());
    out.duration_us = song.duration_us();
    auto reader = song.reader();
    for (; const keyglow_core::timed_message_t* m = reader.peek(); reader.pop())
        out.tracks.at(m->track).push_back(*m);
    if (reader.problem())
        throw *reader.problem();
    return out;
}

} // namespace songtest

#pragma once
// A song: a MIDI file read as it plays, in memory that does not grow with the song. Whatever
// plays, renders or is practised is one of these, from a file, from standard input or built in
// memory, and is read one way: a reader merging its tracks.
//   streamed_song_t            opening checks the whole file (a broken one fails before anything
//                              plays) and keeps only the song's shape: where each track is and
//                              ends, the duration, the message count
//   streamed_song_t::reader_t  the song's messages in time order, equal times in track order and
//                              then in file order; each track read through a small buffer of its
//                              own and decoded as it is read, the tempo map with it
//   max_streamed_midi_bytes    the largest file that open_file streams
// Made by open_file (a regular file, streamed), read_file (any file, read whole up to
// max_midi_bytes), from_bytes (a file held in memory) or from_song (a song built in memory,
// through write_midi's bytes, so it reads exactly as written).
//
// Files of format 0 and 1. Times follow the tempo map of all tracks (500000 µs per quarter until
// the first tempo change), exactly: a message's time is its tick's, rounded down to the
// microsecond once, however many tempo changes come before it. SMPTE divisions (24, 25, 29.97
// and 30 frames per second) count real time and ignore tempo. Meta events, SysEx and stray
// system real-time bytes between events are skipped; SysEx and meta events cancel running
// status. Unknown chunk types are skipped. A file that does not start with a header is read no
// further than its first bytes. With sustain, the messages are those the pedal lets through
// (song_sustain_t): a pedal holds its channel's notes on every track, and a note-off it lets go
// comes right after the message that lets it go, on the note-off's own track.
//
// A regular file is read again by each reader, so it must not change while the song plays; a
// reader that finds it changed (its size or times of change are not what they were at opening,
// or its tracks no longer read as they did) ends there and says so in problem(). Anything else
// (a pipe, a device) is read whole, up to max_midi_bytes.
//
// Memory holds each track's place, not its tempo changes, except in a song whose tempo makes a
// tick shorter than a microsecond: there ticks apart can share a time, and the tempo map is held
// to keep their track order.
//
// One thread at a time for a song and its readers; the song outlives its readers.

#include "midifile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keyglow_core {

// Memory no longer bounds the file; this keeps a render within hours (some 110 million notes).
inline constexpr std::size_t max_streamed_midi_bytes = std::size_t(1) << 30;

class streamed_song_t {
public:
    struct options_t {
        bool sustain = false;
        std::vector<bar_t>* bars = nullptr; // receives the song's bars
    };

    // Each throws midi_error for a file that can't be read; what() names it by path or name.
    // open_file refuses a regular file larger than max_streamed_midi_bytes; read_file, and
    // open_file for anything else, a file larger than max_midi_bytes.
    static streamed_song_t open_file(const std::filesystem::path& path, options_t options);
    static streamed_song_t read_file(const std::filesystem::path& path, options_t options);
    static streamed_song_t from_bytes(std::string bytes, const std::string& name,
                                      options_t options);
    // Throws std::invalid_argument for a song that write_midi refuses.
    static streamed_song_t from_song(const midi_song_t& song);

    streamed_song_t(streamed_song_t&&) noexcept;
    streamed_song_t& operator=(streamed_song_t&&) noexcept;
    ~streamed_song_t();

    std::uint64_t duration_us() const;
    std::size_t track_count() const;
    std::uint64_t message_count() const;
    // The latest message's time, 0 for none.
    std::uint64_t last_time_us() const;

    class reader_t {
    public:
        reader_t(reader_t&&) noexcept;
        reader_t& operator=(reader_t&&) noexcept;
        ~reader_t();

        // The next message, or null when there is none left.
        const timed_message_t* peek() const { return done_ ? nullptr : &current_; }
        void pop();
        // The bytes this reader's buffers hold: fixed when it is made.
        std::size_t buffer_bytes() const;
        // What a read found wrong with the file, once it did; the messages ended there.
        const std::optional<midi_error>& problem() const { return problem_; }

    private:
        friend class streamed_song_t;
        struct track_t;
        struct impl_t;
        explicit reader_t(const streamed_song_t& song);
        bool later(unsigned a, unsigned b) const;
        void advance_earliest();
        bool merged(timed_message_t& out);
        void load_next();

        std::unique_ptr<impl_t> impl_;
        timed_message_t current_{};
        bool done_ = true;
        std::optional<midi_error> problem_;
    };

    reader_t reader() const;

private:
    struct impl_t;
    explicit streamed_song_t(std::unique_ptr<impl_t> impl);
    static streamed_song_t opened(std::unique_ptr<impl_t> impl);
    std::unique_ptr<impl_t> impl_;
};

} // namespace keyglow_core

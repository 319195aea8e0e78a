#pragma once
// The reading of Standard MIDI Files behind the streamed song: one pass that checks the whole
// file, then readers that decode each track again as it plays, saying the same thing, at the
// same byte, about a file that is wrong.
//   byte_window_t   a file's bytes: all of them in memory, or as many as a buffer holds
//   cursor_t        reads a range of the file; every error names the file and the offset
//   track_reader_t  one track's events, a channel message at a time
//   tick_clock_t    ticks to microseconds over the tempo map
//   read_header, read_track_chunks, apply_tempos, bars_of   the steps of reading a whole file
// Internal to keyglow_core.

#include "midifile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keyglow_core::reading {

// Either every byte of the file in memory, or a buffer over a file descriptor that holds the
// bytes around the latest read; reads past the buffer refill it. The descriptor stays the
// caller's.
class byte_window_t {
public:
    explicit byte_window_t(std::span<const std::uint8_t> bytes)
        : data_(bytes.data()), held_(bytes.size()), size_(bytes.size()) {}
    byte_window_t(int fd, std::size_t file_size, std::size_t capacity, const std::string& name)
        : size_(file_size), fd_(fd), buffer_(capacity), name_(&name) {}
    byte_window_t(const byte_window_t&) = delete;
    byte_window_t& operator=(const byte_window_t&) = delete;
    byte_window_t(byte_window_t&&) = default;
    byte_window_t& operator=(byte_window_t&&) = default;

    std::size_t file_size() const { return size_; }
    std::size_t capacity() const { return buffer_.size(); }

    // offset < file_size().
    std::uint8_t at(std::size_t offset) {
        if (offset - start_ >= held_)
            load(offset);
        return data_[offset - start_];
    }

private:
    void load(std::size_t offset);

    const std::uint8_t* data_ = nullptr;
    std::size_t start_ = 0;
    std::size_t held_ = 0;
    std::size_t size_ = 0;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    const std::string* name_ = nullptr;
};

std::string hex_byte(std::uint8_t byte);

inline std::uint8_t channel_message_length(std::uint8_t status) {
    const std::uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

class cursor_t {
public:
    cursor_t(byte_window_t& bytes, std::size_t pos, std::size_t end, const std::string& name,
             const char* where)
        : bytes_(&bytes), pos_(pos), end_(end), name_(&name), where_(where) {}

    std::size_t pos() const { return pos_; }
    std::size_t end() const { return end_; }
    std::size_t left() const { return end_ - pos_; }

    [[noreturn]] void fail(std::size_t at, const std::string& expected) const {
        throw midi_error(*name_, at, expected);
    }

    std::uint8_t byte(const char* what) {
        if (pos_ == end_)
            fail(pos_, std::string(what) + ", got the end of the " + where_);
        return bytes_->at(pos_++);
    }

    void unread() { --pos_; }

    std::uint8_t data_byte() {
        const std::size_t at = pos_;
        const std::uint8_t value = byte("a data byte (00..7F)");
        if (value >= 0x80)
            fail(at, "a data byte (00..7F), got " + hex_byte(value));
        return value;
    }

    std::uint32_t big_endian(int count, const char* what) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value << 8 | byte(what);
        return value;
    }

    std::uint32_t var_length() {
        const std::size_t at = pos_;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t part = byte("a variable-length number");
            value = value << 7 | (part & 0x7F);
            if (part < 0x80)
                return value;
        }
        fail(at, "a variable-length number of at most 4 bytes");
    }

    void skip(std::uint32_t length, const char* what) {
        if (length > left())
            fail(pos_, std::string(what) + " of " + std::to_string(length) + " bytes within the " +
                           where_ + " (bytes left: " + std::to_string(left()) + ")");
        pos_ += length;
    }

    bool next_is(std::string_view tag) const {
        if (left() < tag.size())
            return false;
        for (std::size_t i = 0; i < tag.size(); ++i)
            if (bytes_->at(pos_ + i) != std::uint8_t(tag[i]))
                return false;
        return true;
    }

    // The body of the chunk whose 4-byte length is next; this cursor moves past it.
    cursor_t chunk(const char* where) {
        const std::size_t at = pos_;
        const std::uint32_t length = big_endian(4, "a chunk length");
        if (length > left())
            fail(at, "a chunk length of " + std::to_string(length) +
                         " within the file (bytes left: " + std::to_string(left()) + ")");
        cursor_t body(*bytes_, pos_, pos_ + length, *name_, where);
        pos_ += length;
        return body;
    }

    // The same range read through another window of the same file.
    cursor_t through(byte_window_t& bytes) const {
        return cursor_t(bytes, pos_, end_, *name_, where_);
    }

private:
    byte_window_t* bytes_;
    std::size_t pos_;
    std::size_t end_;
    const std::string* name_;
    const char* where_;
};

struct tempo_change_t {
    std::uint64_t tick;
    std::uint32_t us_per_quarter;
    std::size_t offset;
};

struct meter_change_t {
    std::uint64_t tick;
    std::uint8_t numerator;
    std::uint8_t denominator_power;
    std::size_t offset;
};

struct track_end_t {
    std::uint64_t tick;
    std::size_t offset;
};

// Tempo changes and time signatures go where the caller asks, or nowhere once they are known.
struct track_meta_t {
    std::vector<tempo_change_t>* tempos = nullptr;
    std::vector<meter_change_t>* meters = nullptr;
};

class track_reader_t {
public:
    explicit track_reader_t(cursor_t track) : track_(track) {}

    // The next channel message, its tick in time_us; false at the end of track, whose tick and
    // offset end() then gives.
    bool next(timed_message_t& message, std::uint16_t index, track_meta_t meta);
    track_end_t end() const { return {tick_, end_at_}; }

private:
    cursor_t track_;
    std::uint64_t tick_ = 0;
    std::uint8_t running_ = 0; // status that a data byte continues; 0 when there is none
    std::size_t end_at_ = 0;
};

// Ticks to microseconds, piecewise: each segment runs at us_per_unit / ticks_per_unit.
class tick_clock_t {
public:
    tick_clock_t(std::uint64_t us_per_unit, std::uint64_t ticks_per_unit)
        : ticks_per_unit_(ticks_per_unit), segments_{{0, 0, us_per_unit}} {}

    // Changes must come in tick order.
    bool change(std::uint64_t tick, std::uint64_t us_per_unit);

    // Empty when the time doesn't fit in 64 bits.
    std::optional<std::uint64_t> at(std::uint64_t tick) const;

    // The same for ticks that never go down from one call to the next, with hint kept between
    // calls (0 at first): no search.
    std::uint64_t at_rising(std::uint64_t tick, std::size_t& hint) const {
        while (hint + 1 < segments_.size() && segments_[hint + 1].tick <= tick)
            ++hint;
        const segment_t& s = segments_[hint];
        return static_cast<std::uint64_t>(s.us + static_cast<unsigned __int128>(tick - s.tick) *
                                                     s.us_per_unit / ticks_per_unit_);
    }

private:
    struct segment_t {
        std::uint64_t tick;
        std::uint64_t us;
        std::uint64_t us_per_unit;
    };
    std::uint64_t ticks_per_unit_;
    std::vector<segment_t> segments_;
};

struct header_t {
    std::uint16_t track_count;
    std::uint16_t division;
    tick_clock_t clock;
};

// The header chunk, from the start of the file; file moves past it.
header_t read_header(cursor_t& file);

// Calls on_track(body, index) for each of the header's track chunks in file order, skipping
// other chunks; file moves past the last.
template <class F> void read_track_chunks(cursor_t& file, std::uint16_t track_count, F&& on_track) {
    std::uint16_t found = 0;
    while (found < track_count) {
        const std::size_t at = file.pos();
        if (file.left() < 8)
            file.fail(at, std::to_string(track_count) +
                              " track chunks (MTrk) as the header says, found " +
                              std::to_string(found));
        const bool is_track = file.next_is("MTrk");
        file.skip(4, "a chunk type");
        cursor_t body = file.chunk("track chunk");
        if (is_track)
            on_track(body, found++);
    }
}

// The tempo map of every track onto the clock (metric time only); fails at the first change
// whose time does not fit.
void apply_tempos(std::vector<tempo_change_t> tempos, tick_clock_t& clock, const cursor_t& file);

// The song's duration: the latest end of track; fails at the first, in track order, whose time
// does not fit.
std::uint64_t duration_of(const std::vector<track_end_t>& ends, const tick_clock_t& clock,
                          const cursor_t& file);

std::vector<bar_t> bars_of(std::vector<meter_change_t> meters, std::uint16_t division,
                           const std::vector<track_end_t>& ends, const tick_clock_t& clock);

} // namespace keyglow_core::reading

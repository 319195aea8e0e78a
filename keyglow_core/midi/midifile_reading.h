#pragma once
// The reading of Standard MIDI Files behind the streamed song: one pass that checks the whole
// file, then readers that decode each track again as it plays, saying the same thing, at the
// same byte, about a file that is wrong.
//   file_identity_t  what a file was when it was opened, so that a later read sees a change
//   byte_window_t    a file's bytes: all of them in memory, or as many as a buffer holds
//   cursor_t         reads a range of the file; every error names the file and the offset
//   track_reader_t   one track's events: channel messages, and the tempo changes, time
//                    signatures and track names asked for
//   tick_timer_t     ticks to microseconds, exactly, from the latest tempo change on
//   tempo_map_t      the whole tempo map, for a song whose ticks may be shorter than 1 µs
//   timing_sweep_t   the song's times in tick order: the times asked for, and the bars
//   read_header, read_track_chunks   the steps of reading a whole file
// Internal to keyglow_core.

#include "midifile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace keyglow_core::reading {

// Size and times of change, which any write moves on, and which file it is.
struct file_identity_t {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
};

file_identity_t identity_of(const struct stat& status);
bool same_file(const file_identity_t& a, const file_identity_t& b);

inline constexpr const char* unchanged_file = "a file that does not change while it is read";

// Either every byte of the file in memory, or a buffer over a file descriptor that holds the
// bytes around the latest read; reads past the buffer refill it, and each refill checks that
// the file is still what it was when opened. The descriptor stays the caller's.
class byte_window_t {
public:
    explicit byte_window_t(std::span<const std::uint8_t> bytes)
        : data_(bytes.data()), held_(bytes.size()), size_(bytes.size()) {}
    byte_window_t(int fd, const file_identity_t& identity, std::size_t capacity,
                  const std::string& name)
        : size_(std::size_t(identity.size)), fd_(fd), buffer_(capacity), name_(&name),
          identity_(&identity) {}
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

    // The count bytes from offset on, side by side; offset + count <= file_size(), and count is
    // at most a buffer's smallest capacity, 256.
    const std::uint8_t* run(std::size_t offset, std::size_t count) {
        if (offset - start_ >= held_ || held_ - (offset - start_) < count)
            load(offset);
        return data_ + (offset - start_);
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
    const file_identity_t* identity_ = nullptr;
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

    // The next count bytes (at most 256) side by side, or null when the range has fewer left;
    // the cursor stays, and skip_read moves it past what was read.
    const std::uint8_t* peek_run(std::size_t count) {
        if (left() < count)
            return nullptr;
        return bytes_->run(pos_, count);
    }
    void skip_read(std::size_t count) { pos_ += count; }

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

private:
    byte_window_t* bytes_;
    std::size_t pos_;
    std::size_t end_;
    const std::string* name_;
    const char* where_;
};

struct track_end_t {
    std::uint64_t tick;
    std::size_t offset;
    friend bool operator==(const track_end_t&, const track_end_t&) = default;
};

enum class track_event_t : std::uint8_t { message, tempo, meter, name, end };

// The meta events a reader hands back besides channel messages.
inline constexpr unsigned with_tempos = 1;
inline constexpr unsigned with_meters = 2;
inline constexpr unsigned with_names = 4;

struct meta_event_t {
    std::size_t offset = 0;           // where the event starts
    std::uint32_t us_per_quarter = 0; // a tempo change
    std::uint8_t numerator = 0;       // a time signature
    std::uint8_t denominator_power = 0;
    std::size_t text_at = 0; // a track name: its bytes
    std::uint32_t text_length = 0;
};

class track_reader_t {
public:
    explicit track_reader_t(cursor_t track) : track_(track) {}

    // The next channel message (its tick in message.time_us), or the next tempo change, time
    // signature or track name that wanted asks for (into meta); at the end of track, end() gives
    // its tick and offset. A time signature that can't make a bar (0 beats, a note shorter than
    // 1/64) is skipped rather than refused: the notes still play.
    track_event_t next(timed_message_t& message, std::uint16_t index, unsigned wanted,
                       meta_event_t& meta);
    // The latest event's tick.
    std::uint64_t tick() const { return tick_; }
    // Where the cursor is.
    std::size_t pos() const { return track_.pos(); }
    track_end_t end() const { return {tick_, end_at_}; }

private:
    cursor_t track_;
    std::uint64_t tick_ = 0;
    std::uint8_t running_ = 0; // status that a data byte continues; 0 when there is none
    std::size_t end_at_ = 0;
};

// Ticks to microseconds, exactly: a tick's time is the sum over the tempo map before it of ticks
// times microseconds per unit, divided once by the ticks per unit and rounded down, so times do
// not drift with the number of tempo changes. Changes come in tick order, and times are asked
// from the latest change on.
class tick_timer_t {
public:
    tick_timer_t(std::uint64_t us_per_unit, std::uint64_t ticks_per_unit)
        : ticks_per_unit_(ticks_per_unit), us_per_unit_(us_per_unit) {}

    std::uint64_t ticks_per_unit() const { return ticks_per_unit_; }
    // The latest change's tick.
    std::uint64_t tick() const { return tick_; }

    // tick >= tick().
    void change(std::uint64_t tick, std::uint64_t us_per_unit) {
        scaled_ += static_cast<unsigned __int128>(tick - tick_) * us_per_unit_;
        tick_ = tick;
        us_per_unit_ = us_per_unit;
    }

    // tick >= tick(); empty when the time doesn't fit in 64 bits.
    std::optional<std::uint64_t> at(std::uint64_t tick) const {
        const unsigned __int128 n =
            scaled_ + static_cast<unsigned __int128>(tick - tick_) * us_per_unit_;
        if (static_cast<std::uint64_t>(n >> 64) >= ticks_per_unit_)
            return std::nullopt;
        // Most times, scaled, fit in 64 bits, where division is much cheaper.
        if (n >> 64 == 0)
            return static_cast<std::uint64_t>(n) / ticks_per_unit_;
        return static_cast<std::uint64_t>(n / ticks_per_unit_);
    }

private:
    std::uint64_t ticks_per_unit_;
    std::uint64_t us_per_unit_;
    std::uint64_t tick_ = 0;
    unsigned __int128 scaled_ = 0; // microseconds times ticks per unit, at tick_
};

// Every tempo change of a song, each as the timer from it on.
class tempo_map_t {
public:
    explicit tempo_map_t(const tick_timer_t& start) : segments_{start} {}

    // Changes in tick order.
    void add(const tick_timer_t& from) {
        if (segments_.back().tick() == from.tick())
            segments_.back() = from;
        else
            segments_.push_back(from);
    }

    // For ticks that never go down from one call to the next, with hint kept between calls (0
    // at first); the time must fit.
    std::uint64_t at_rising(std::uint64_t tick, std::size_t& hint) const {
        while (hint + 1 < segments_.size() && segments_[hint + 1].tick() <= tick)
            ++hint;
        return *segments_[hint].at(tick);
    }

private:
    std::vector<tick_timer_t> segments_;
};

// The song's times, taken in tick order: tempo changes and time signatures as they come, the
// time of each tick asked for once every change before it is in, and the bars when they are
// wanted. Bars follow the time signatures (4/4 until the first, a change in the middle of a bar
// starting the next there) up to the song's end. A change, or a tick asked for, that comes
// before a change already taken is refused: the caller takes them in order another way.
class timing_sweep_t {
public:
    // Bars go to bars when it is not null; every tempo change goes to map when it is not null.
    timing_sweep_t(const tick_timer_t& timer, std::uint16_t division, std::size_t slots,
                   std::vector<bar_t>* bars, tempo_map_t* map);

    bool tempo(std::uint64_t tick, std::uint32_t us_per_quarter, std::size_t offset);
    bool meter(std::uint64_t tick, std::uint8_t numerator, std::uint8_t power);
    // The time of tick goes to answer(slot) once it is known.
    bool ask(std::uint64_t tick, std::size_t slot);
    // Every change is in: the rest of the answers, and the bars before end_tick.
    void finish(std::uint64_t end_tick);

    // Empty when the time did not fit in 64 bits, or was not asked for.
    std::optional<std::uint64_t> answer(std::size_t slot) const { return answers_[slot]; }
    // The first tempo change whose time does not fit; the sweep stopped there.
    std::optional<std::size_t> tempo_overflow() const { return tempo_overflow_; }

private:
    struct question_t {
        std::uint64_t tick;
        std::size_t slot;
    };
    void answer_up_to(std::uint64_t tick);
    void bars_before(std::uint64_t tick);
    bool in_order(std::uint64_t tick);

    tick_timer_t timer_;
    std::uint16_t division_;
    std::vector<question_t> questions_; // a heap, earliest first
    std::vector<std::optional<std::uint64_t>> answers_;
    std::uint64_t latest_ = 0; // the latest change's tick
    std::optional<std::size_t> tempo_overflow_;
    tempo_map_t* map_;
    std::vector<bar_t>* bars_;
    bool bars_done_ = false;
    std::uint64_t next_bar_ = 0; // where the next bar starts, unless a time signature moves it
    std::uint8_t numerator_ = 4;
    std::uint8_t power_ = 2;
};

struct header_t {
    std::uint16_t track_count;
    std::uint16_t division;
    tick_timer_t timer;
    bool metric() const { return division < 0x8000; }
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

} // namespace keyglow_core::reading

#include "direct_render.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr unsigned keys = 88;
constexpr unsigned first_note = 21; // key 1 is A0
constexpr std::uint8_t color_of_channel[16] = {1, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("direct render: ") + what);
}

void read_at(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
    while (length) {
        const ssize_t n = ::pread(fd, into, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("a file read whole");
        into += n;
        length -= std::size_t(n);
        offset += std::uint64_t(n);
    }
}

std::uint32_t big_endian(const std::uint8_t* p, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | p[i];
    return value;
}

// One track chunk read through a buffer of its own, an event ahead.
class track_t {
public:
    enum class kind_t : std::uint8_t { message, tempo, end };

    track_t(int fd, std::uint64_t begin, std::uint64_t end, std::size_t capacity)
        : fd_(fd), pos_(begin), end_(end), capacity_(capacity),
          buffer_(std::make_unique<std::uint8_t[]>(capacity)) {}

    // The next channel message, tempo change or end of track into the head.
    void advance() {
        for (;;) {
            // The longest event read below in one go: delta 4, FF, type, length 4, tempo 3.
            const std::uint8_t* p = window(16);
            const std::uint8_t* const limit = limit_;
            std::uint32_t delta = 0;
            for (int i = 0;; ++i) {
                if (p == limit || i == 4)
                    fail("a variable-length number");
                const std::uint8_t part = *p++;
                delta = delta << 7 | (part & 0x7f);
                if (part < 0x80)
                    break;
            }
            tick += delta;
            if (p == limit)
                fail("an event");
            std::uint8_t event_status = *p;
            if (event_status < 0x80) {
                if (!running_)
                    fail("a status byte");
                event_status = running_;
            } else {
                ++p;
            }
            if (event_status < 0xf0) {
                running_ = event_status;
                const bool two = (event_status & 0xe0) == 0xc0; // program change, channel pressure
                if (limit - p < (two ? 1 : 2) || p[0] >= 0x80 || (!two && p[1] >= 0x80))
                    fail("data bytes");
                status = event_status;
                data1 = p[0];
                data2 = two ? 0 : p[1];
                seek(p + (two ? 1 : 2));
                kind = kind_t::message;
                return;
            }
            if (event_status == 0xff) {
                running_ = 0;
                if (p == limit)
                    fail("a meta event type");
                const std::uint8_t type = *p++;
                const std::uint32_t length = var_length(p, limit);
                if (type == 0x51) {
                    if (length != 3 || limit - p < 3)
                        fail("a tempo of 3 bytes");
                    tempo = big_endian(p, 3);
                    if (tempo == 0)
                        fail("a non-zero tempo");
                    seek(p + 3);
                    kind = kind_t::tempo;
                    return;
                }
                skip(p, length);
                if (type == 0x2f) {
                    kind = kind_t::end;
                    return;
                }
            } else if (event_status == 0xf0 || event_status == 0xf7) {
                running_ = 0;
                skip(p, var_length(p, limit));
            } else if (event_status < 0xf8) {
                fail("an event");
            } else {
                seek(p); // system real-time: no data, running status stays
            }
        }
    }

    kind_t kind = kind_t::end;
    std::uint64_t tick = 0;
    std::uint8_t status = 0, data1 = 0, data2 = 0;
    std::uint32_t tempo = 0;

private:
    static std::uint32_t var_length(const std::uint8_t*& p, const std::uint8_t* limit) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (p == limit)
                break;
            const std::uint8_t part = *p++;
            value = value << 7 | (part & 0x7f);
            if (part < 0x80)
                return value;
        }
        fail("a variable-length number");
    }

    // At least wanted bytes from the position on, or all the chunk has left; limit_ ends them.
    const std::uint8_t* window(std::size_t wanted) {
        const std::uint64_t want_end = std::min(pos_ + wanted, end_);
        if (want_end > held_at_ + held_ || pos_ < held_at_) {
            held_at_ = pos_;
            held_ = std::size_t(std::min<std::uint64_t>(capacity_, end_ - pos_));
            read_at(fd_, buffer_.get(), held_, held_at_);
        }
        limit_ = buffer_.get() + (std::min(end_, held_at_ + held_) - held_at_);
        return buffer_.get() + (pos_ - held_at_);
    }
    void seek(const std::uint8_t* p) { pos_ = held_at_ + std::uint64_t(p - buffer_.get()); }
    void skip(const std::uint8_t* p, std::uint32_t length) {
        seek(p);
        if (length > end_ - pos_)
            fail("an event within its chunk");
        pos_ += length;
    }

    int fd_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t held_at_ = 0; // the file offset of the buffer's first byte
    std::size_t held_ = 0;
    const std::uint8_t* limit_ = nullptr;
    std::uint8_t running_ = 0; // the status a data byte continues; 0 for none
};

// Ticks to microseconds over the tempo map, exactly as the song reader times them: the sum of
// ticks times microseconds a quarter, divided once.
class timer_t {
public:
    explicit timer_t(std::uint64_t division) : division_(division) {}
    void change(std::uint64_t tick, std::uint32_t us_per_quarter) {
        scaled_ += static_cast<unsigned __int128>(tick - tick_) * us_;
        tick_ = tick;
        us_ = us_per_quarter;
    }
    std::uint64_t at(std::uint64_t tick) const {
        const unsigned __int128 n = scaled_ + static_cast<unsigned __int128>(tick - tick_) * us_;
        if (n >> 64 == 0)
            return std::uint64_t(n) / division_;
        if (std::uint64_t(n >> 64) >= division_)
            fail("times within 2^64 microseconds");
        return std::uint64_t(n / division_);
    }

private:
    std::uint64_t division_;
    std::uint64_t us_ = 500000;
    std::uint64_t tick_ = 0;
    unsigned __int128 scaled_ = 0;
};

// The lines go into one buffer, written out when it is nearly full. A line is its time and a
// tail that stays from line to line but for the one digit a change makes: colours are 0 to 3.
class writer_t {
public:
    explicit writer_t(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(capacity)) {
        char* p = tail_;
        std::memcpy(p, ",\"wire\":\"1\",\"leds\":[", 20);
        p += 20;
        for (unsigned k = 0; k < keys; ++k) {
            *p++ = '0';
            *p++ = ',';
        }
        std::memcpy(p - 1, "]}\n", 3);
    }

    void set(unsigned key, std::uint8_t color) { tail_[20 + 2 * key] = char('0' + color); }

    void line(std::uint64_t time) {
        if (used_ > capacity - line_room)
            flush();
        if (time != time_) {
            time_ = time;
            std::memcpy(head_, "{\"t\":", 5);
            head_length_ =
                std::size_t(std::to_chars(head_ + 5, head_ + sizeof(head_), time).ptr - head_);
        }
        char* p = buffer_.get() + used_;
        std::memcpy(p, head_, sizeof(head_));
        p += head_length_;
        std::memcpy(p, tail_, sizeof(tail_));
        used_ += head_length_ + sizeof(tail_);
    }

    void flush() {
        for (const char* p = buffer_.get(); used_;) {
            const ssize_t n = ::write(fd_, p, used_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("an output that takes every byte");
            p += n;
            used_ -= std::size_t(n);
        }
    }

private:
    static constexpr std::size_t capacity = std::size_t(1) << 20;
    static constexpr std::size_t line_room = 256;
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    char head_[32] = {};
    std::size_t head_length_ = 0;
    std::uint64_t time_ = UINT64_MAX;
    char tail_[20 + 2 * keys + 2] = {};
};

} // namespace

std::uint64_t direct_render(int song_fd, int out_fd) {
    struct stat status {};
    if (::fstat(song_fd, &status) != 0 || status.st_size < 14)
        fail("a MIDI file");
    const std::uint64_t size = std::uint64_t(status.st_size);
    std::uint8_t header[14];
    read_at(song_fd, header, sizeof(header), 0);
    const std::uint32_t header_length = big_endian(header + 4, 4);
    if (std::memcmp(header, "MThd", 4) != 0 || header_length < 6)
        fail("a MIDI file header");
    const unsigned track_count = big_endian(header + 10, 2);
    const std::uint32_t division = big_endian(header + 12, 2);
    if (division == 0 || division >= 0x8000)
        fail("a metric division");

    const std::size_t share = std::clamp<std::size_t>(
        (std::size_t(1) << 20) / std::max(track_count, 1u), 256, std::size_t(64) << 10);
    std::vector<track_t> tracks;
    tracks.reserve(track_count);
    for (std::uint64_t at = 8 + std::uint64_t(header_length); tracks.size() < track_count;) {
        std::uint8_t chunk[8];
        if (size - std::min(size, at) < 8)
            fail("the track chunks the header counts");
        read_at(song_fd, chunk, 8, at);
        const std::uint64_t body = at + 8, end = body + big_endian(chunk + 4, 4);
        if (end > size)
            fail("a chunk within the file");
        if (std::memcmp(chunk, "MTrk", 4) == 0)
            tracks.emplace_back(song_fd, body, end, share);
        at = end;
    }

    // The merge: the earliest tick first, equal ticks in track order.
    std::vector<track_t*> live;
    for (track_t& track : tracks) {
        track.advance();
        live.push_back(&track);
    }
    timer_t timer(division);
    writer_t writer(out_fd);
    std::uint8_t leds[keys] = {};
    std::uint8_t held[16][128] = {};
    std::uint64_t frames = 0;
    std::uint64_t end_time = 0;
    std::uint64_t timed_tick = UINT64_MAX, time = 0;
    while (!live.empty()) {
        std::size_t earliest = 0;
        for (std::size_t i = 1; i < live.size(); ++i)
            if (live[i]->tick < live[earliest]->tick)
                earliest = i;
        track_t& track = *live[earliest];
        if (track.kind == track_t::kind_t::message) {
            const std::uint8_t s = track.status;
            if ((s & 0xe0) == 0x80) {
                const unsigned channel = s & 0x0f, note = track.data1;
                const bool on = (s & 0xf0) == 0x90 && track.data2 != 0;
                std::uint8_t& count = held[channel][note];
                count = on ? std::uint8_t(count + (count < 255)) : 0;
                const unsigned key = note - first_note;
                const std::uint8_t color = on ? color_of_channel[channel] : 0;
                if (key < keys && leds[key] != color) {
                    leds[key] = color;
                    writer.set(key, color);
                    if (track.tick != timed_tick) {
                        timed_tick = track.tick;
                        time = timer.at(timed_tick);
                    }
                    writer.line(time);
                    ++frames;
                }
            }
        } else if (track.kind == track_t::kind_t::tempo) {
            // Ticks shorter than a microsecond time equal ticks otherwise: not a floor's case.
            if (track.tempo < division)
                fail("ticks of a microsecond or more");
            timer.change(track.tick, track.tempo);
            timed_tick = UINT64_MAX;
        } else {
            end_time = std::max(end_time, timer.at(track.tick));
            live.erase(live.begin() + std::ptrdiff_t(earliest));
            continue;
        }
        track.advance();
    }
    // The end lets go of every note still on, channel by channel, note by note.
    for (unsigned channel = 0; channel < 16; ++channel)
        for (unsigned note = 0; note < 128; ++note) {
            const unsigned key = note - first_note;
            if (held[channel][note] && key < keys && leds[key] != 0) {
                leds[key] = 0;
                writer.set(key, 0);
                writer.line(end_time);
                ++frames;
            }
        }
    writer.flush();
    return frames;
}

} // namespace bench

#include "midifile.h"

#include "midifile_reading.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <unistd.h>

namespace keyglow_core {

namespace reading {

std::string hex_byte(std::uint8_t byte) {
    const char* digits = "0123456789ABCDEF";
    return {digits[byte >> 4], digits[byte & 15]};
}

void byte_window_t::load(std::size_t offset) {
    const std::size_t want = std::min(buffer_.size(), size_ - offset);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd_, buffer_.data() + got, want - got, off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw midi_error(*name_, offset + got, "a readable file");
        if (n == 0)
            throw midi_error(*name_, offset + got, "a file that does not change while it is read");
        got += std::size_t(n);
    }
    data_ = buffer_.data();
    start_ = offset;
    held_ = want;
}

bool track_reader_t::next(timed_message_t& message, std::uint16_t index, track_meta_t meta) {
    for (;;) {
        if (track_.left() == 0)
            track_.fail(track_.pos(), "an end of track event (FF 2F 00) before the chunk ends");
        tick_ += track_.var_length();
        const std::size_t at = track_.pos();
        std::uint8_t status = track_.byte("an event");
        if (status < 0x80) {
            if (running_ == 0)
                track_.fail(at, "a status byte (running status with no status before it), got " +
                                    hex_byte(status));
            track_.unread();
            status = running_;
        }
        if (status < 0xF0) {
            running_ = status;
            message.time_us = tick_;
            message.bytes[0] = status;
            message.length = channel_message_length(status);
            message.bytes[1] = track_.data_byte();
            message.bytes[2] = message.length == 3 ? track_.data_byte() : 0;
            message.track = index;
            return true;
        }
        if (status == 0xFF) {
            running_ = 0;
            const std::uint8_t type = track_.byte("a meta event type");
            const std::uint32_t length = track_.var_length();
            if (type == 0x51) {
                if (length != 3)
                    track_.fail(at, "a tempo event with 3 bytes of data, got " +
                                        std::to_string(length));
                const std::uint32_t tempo = track_.big_endian(3, "a tempo");
                if (tempo == 0)
                    track_.fail(at, "a non-zero tempo");
                if (meta.tempos)
                    meta.tempos->push_back({tick_, tempo, at});
            } else if (type == 0x58 && length >= 2) {
                // A signature that can't make a bar (0 beats, a note shorter than 1/64) is
                // ignored rather than refused: the notes still play.
                const std::uint8_t numerator = track_.byte("a time signature");
                const std::uint8_t power = track_.byte("a time signature");
                track_.skip(length - 2, "time signature data");
                if (meta.meters && numerator > 0 && power <= 6)
                    meta.meters->push_back({tick_, numerator, power, at});
            } else {
                track_.skip(length, "meta event data");
            }
            if (type == 0x2F) {
                end_at_ = at;
                return false;
            }
        } else if (status == 0xF0 || status == 0xF7) {
            running_ = 0;
            track_.skip(track_.var_length(), "SysEx data");
        } else if (status < 0xF8) {
            track_.fail(at, "an event (a channel message, FF, F0 or F7), got " + hex_byte(status));
        }
        // F8..FE are system real-time bytes: no data, and running status stays.
    }
}

bool tick_clock_t::change(std::uint64_t tick, std::uint64_t us_per_unit) {
    const auto us = at(tick);
    if (!us)
        return false;
    if (segments_.back().tick == tick)
        segments_.back().us_per_unit = us_per_unit;
    else
        segments_.push_back({tick, *us, us_per_unit});
    return true;
}

std::optional<std::uint64_t> tick_clock_t::at(std::uint64_t tick) const {
    const auto after =
        std::upper_bound(segments_.begin(), segments_.end(), tick,
                         [](std::uint64_t t, const segment_t& s) { return t < s.tick; });
    const segment_t& s = *std::prev(after);
    const unsigned __int128 us =
        s.us + static_cast<unsigned __int128>(tick - s.tick) * s.us_per_unit / ticks_per_unit_;
    if (us > std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return static_cast<std::uint64_t>(us);
}

namespace {

// Bit 15 of the division selects SMPTE time: -frames per second, then ticks per frame.
tick_clock_t clock_for(std::uint16_t division, const cursor_t& file) {
    constexpr std::size_t at = 12;
    if (division == 0)
        file.fail(at, "a non-zero division");
    if (division < 0x8000)
        return {500000, division};
    const int fps = -static_cast<std::int8_t>(division >> 8);
    const unsigned ticks_per_frame = division & 0xFF;
    if (fps != 24 && fps != 25 && fps != 29 && fps != 30)
        file.fail(at, "an SMPTE rate of 24, 25, 29 or 30 frames per second, got " +
                          std::to_string(fps));
    if (ticks_per_frame == 0)
        file.fail(at, "a non-zero number of ticks per SMPTE frame");
    // 29 stands for 29.97 (30000 / 1001) frames per second.
    if (fps == 29)
        return {1'000'000ull * 1001, 30000ull * ticks_per_frame};
    return {1'000'000, static_cast<std::uint64_t>(fps) * ticks_per_frame};
}

} // namespace

header_t read_header(cursor_t& file) {
    if (!file.next_is("MThd"))
        file.fail(0, file.left() == 0 ? "a MIDI file header (MThd), got an empty file"
                                      : "a MIDI file header (MThd)");
    file.skip(4, "a chunk type");
    const std::size_t length_at = file.pos();
    cursor_t header = file.chunk("header chunk");
    if (header.left() < 6)
        file.fail(length_at, "a header length of at least 6, got " + std::to_string(header.left()));
    const std::uint16_t format = header.big_endian(2, "a format");
    const std::uint16_t track_count = header.big_endian(2, "a track count");
    const std::uint16_t division = header.big_endian(2, "a division");
    if (format == 2)
        file.fail(8, "format 0 or 1 (format 2, independent patterns, is not supported)");
    if (format > 2)
        file.fail(8, "format 0 or 1, got " + std::to_string(format));
    if (format == 0 && track_count != 1)
        file.fail(10, "one track in a format 0 file, got " + std::to_string(track_count));
    if (track_count == 0)
        file.fail(10, "at least one track, got 0");
    return {track_count, division, clock_for(division, file)};
}

void apply_tempos(std::vector<tempo_change_t> tempos, tick_clock_t& clock, const cursor_t& file) {
    // Offsets grow along the file, so at one tick the later change wins.
    std::sort(tempos.begin(), tempos.end(), [](const tempo_change_t& a, const tempo_change_t& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.offset < b.offset;
    });
    for (const tempo_change_t& tempo : tempos)
        if (!clock.change(tempo.tick, tempo.us_per_quarter))
            file.fail(tempo.offset, "a tempo change within 2^64 microseconds");
}

std::uint64_t duration_of(const std::vector<track_end_t>& ends, const tick_clock_t& clock,
                          const cursor_t& file) {
    std::uint64_t duration = 0;
    for (const track_end_t& end : ends) {
        const auto end_us = clock.at(end.tick);
        if (!end_us)
            file.fail(end.offset, "an end of track within 2^64 microseconds");
        duration = std::max(duration, *end_us);
    }
    return duration;
}

// Bar starts from tick 0 to the latest end of track. A bar has numerator beats of a 1/2^power
// note, so numerator * 4 * division / 2^power ticks; the listing stops at a bound no real song
// reaches.
std::vector<bar_t> bars_of(std::vector<meter_change_t> meters, std::uint16_t division,
                           const std::vector<track_end_t>& ends, const tick_clock_t& clock) {
    if (division >= 0x8000)
        return {};
    std::uint64_t end_tick = 0;
    for (const track_end_t& end : ends)
        end_tick = std::max(end_tick, end.tick);
    constexpr std::size_t most_bars = 1'000'000;
    // Offsets are unique, so this order is total and a plain sort is stable enough; stable_sort's
    // temporary buffer is deprecated in libstdc++ 12 and fails the clang builds.
    std::sort(meters.begin(), meters.end(), [](const meter_change_t& a, const meter_change_t& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.offset < b.offset;
    });
    std::vector<bar_t> bars;
    std::uint8_t numerator = 4, power = 2;
    std::size_t next = 0;
    std::uint64_t tick = 0;
    while (tick < end_tick && bars.size() < most_bars) {
        while (next < meters.size() && meters[next].tick <= tick) {
            numerator = meters[next].numerator;
            power = meters[next].denominator_power;
            ++next;
        }
        const auto start = clock.at(tick);
        if (!start)
            break;
        bars.push_back({*start, numerator, std::uint8_t(1u << power)});
        const std::uint64_t length =
            std::max<std::uint64_t>(1, (std::uint64_t(numerator) * 4 * division) >> power);
        std::uint64_t bar_end = tick + length;
        // A change in the middle of a bar starts the next bar there.
        if (next < meters.size() && meters[next].tick > tick && meters[next].tick < bar_end)
            bar_end = meters[next].tick;
        tick = bar_end;
    }
    return bars;
}

} // namespace reading

midi_error::midi_error(const std::string& file, std::size_t offset, const std::string& expected)
    : std::runtime_error(file + ": byte " + std::to_string(offset) + ": expected " + expected) {}

namespace {

void put_big_endian(std::vector<std::uint8_t>& out, std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_var_length(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t groups[4];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    for (int i = count - 1; i > 0; --i)
        out.push_back(groups[i] | 0x80);
    out.push_back(groups[0]);
}

// A delta too long for four bytes is spread over empty text events.
void put_delta(std::vector<std::uint8_t>& out, std::uint64_t delta) {
    constexpr std::uint32_t longest = 0x0FFFFFFF;
    for (; delta > longest; delta -= longest) {
        put_var_length(out, longest);
        out.insert(out.end(), {0xFF, 0x01, 0x00});
    }
    put_var_length(out, static_cast<std::uint32_t>(delta));
}

bool is_channel_message(const timed_message_t& message) {
    const std::uint8_t status = message.bytes[0];
    if (status < 0x80 || status >= 0xF0 ||
        message.length != reading::channel_message_length(status))
        return false;
    return std::all_of(message.bytes + 1, message.bytes + message.length,
                       [](std::uint8_t b) { return b < 0x80; });
}

} // namespace

std::vector<std::uint8_t> write_midi(const midi_song_t& song) {
    if (song.tracks.empty() || song.tracks.size() > 0xFFFF)
        throw std::invalid_argument("write_midi: a song needs 1..65535 tracks");
    // Division 1000 with 1000 µs per quarter makes a tick one microsecond, so times stay exact.
    constexpr std::uint32_t ticks_per_quarter = 1000;
    std::vector<std::uint8_t> out{'M', 'T', 'h', 'd'};
    put_big_endian(out, 6, 4);
    put_big_endian(out, 1, 2);
    put_big_endian(out, static_cast<std::uint32_t>(song.tracks.size()), 2);
    put_big_endian(out, ticks_per_quarter, 2);
    for (std::size_t t = 0; t < song.tracks.size(); ++t) {
        std::vector<std::uint8_t> body;
        if (t == 0)
            body.insert(body.end(), {0x00, 0xFF, 0x51, 0x03, 0x00, 0x03, 0xE8});
        std::uint64_t now = 0;
        for (const timed_message_t& message : song.tracks[t]) {
            if (!is_channel_message(message))
                throw std::invalid_argument("write_midi: track " + std::to_string(t) +
                                            " holds an incomplete channel message");
            if (message.time_us < now)
                throw std::invalid_argument("write_midi: track " + std::to_string(t) +
                                            " is not in time order");
            put_delta(body, message.time_us - now);
            now = message.time_us;
            body.insert(body.end(), message.bytes, message.bytes + message.length);
        }
        put_delta(body, std::max(song.duration_us, now) - now);
        body.insert(body.end(), {0xFF, 0x2F, 0x00});
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        put_big_endian(out, static_cast<std::uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

} // namespace keyglow_core

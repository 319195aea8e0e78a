#include "midifile.h"

#include "midifile_reading.h"
#include "smf_bytes.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace keyglow_core {

namespace reading {

file_identity_t identity_of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool same_file(const file_identity_t& a, const file_identity_t& b) {
    const auto same_time = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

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
            throw midi_error(*name_, offset + got, unchanged_file);
        got += std::size_t(n);
    }
    // Checked after the read: bytes a write had already changed are not taken for the song's.
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !same_file(identity_of(status), *identity_))
        throw midi_error(*name_, offset, unchanged_file);
    data_ = buffer_.data();
    start_ = offset;
    held_ = want;
}

track_event_t track_reader_t::next(timed_message_t& message, std::uint16_t index, unsigned wanted,
                                   meta_event_t& meta) {
    // Most events are channel messages whose bytes the window holds: read them in one go, and
    // leave everything else, errors too, to the byte-by-byte way below.
    if (const std::uint8_t* p = track_.peek_run(7)) {
        std::size_t n = 0;
        std::uint32_t delta = 0;
        for (; n < 4; ++n) {
            delta = delta << 7 | (p[n] & 0x7F);
            if (p[n] < 0x80)
                break;
        }
        if (n < 4) {
            std::uint8_t status = p[++n];
            if (status >= 0x80)
                ++n;
            else
                status = running_;
            const std::uint8_t length = channel_message_length(status);
            if (status >= 0x80 && status < 0xF0 && p[n] < 0x80 &&
                (length == 2 || p[n + 1] < 0x80)) {
                tick_ += delta;
                running_ = status;
                message.time_us = tick_;
                message.bytes[0] = status;
                message.length = length;
                message.bytes[1] = p[n];
                message.bytes[2] = length == 3 ? p[n + 1] : 0;
                message.track = index;
                track_.skip_read(n + length - 1);
                return track_event_t::message;
            }
        }
    }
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
            return track_event_t::message;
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
                if (wanted & with_tempos) {
                    meta.offset = at;
                    meta.us_per_quarter = tempo;
                    return track_event_t::tempo;
                }
            } else if (type == 0x58 && length >= 2) {
                const std::uint8_t numerator = track_.byte("a time signature");
                const std::uint8_t power = track_.byte("a time signature");
                track_.skip(length - 2, "time signature data");
                if ((wanted & with_meters) && numerator > 0 && power <= 6) {
                    meta.offset = at;
                    meta.numerator = numerator;
                    meta.denominator_power = power;
                    return track_event_t::meter;
                }
            } else if (type == 0x03 && (wanted & with_names)) {
                meta.offset = at;
                meta.text_at = track_.pos();
                meta.text_length = length;
                track_.skip(length, "meta event data");
                return track_event_t::name;
            } else {
                track_.skip(length, "meta event data");
            }
            if (type == 0x2F) {
                end_at_ = at;
                return track_event_t::end;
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

timing_sweep_t::timing_sweep_t(const tick_timer_t& timer, std::uint16_t division, std::size_t slots,
                               std::vector<bar_t>* bars, tempo_map_t* map)
    : timer_(timer), division_(division), answers_(slots), map_(map), bars_(bars),
      bars_done_(!bars || division >= 0x8000) {
    if (bars_)
        bars_->clear();
}

bool timing_sweep_t::in_order(std::uint64_t tick) {
    if (tick < latest_)
        return false;
    latest_ = tick;
    answer_up_to(tick);
    bars_before(tick);
    return true;
}

bool timing_sweep_t::tempo(std::uint64_t tick, std::uint32_t us_per_quarter, std::size_t offset) {
    // Out of order even after an overflow: the first overflow in tick order is the one said.
    if (!in_order(tick))
        return false;
    if (tempo_overflow_)
        return true;
    if (!timer_.at(tick)) {
        tempo_overflow_ = offset;
        return true;
    }
    timer_.change(tick, us_per_quarter);
    if (map_)
        map_->add(timer_);
    return true;
}

bool timing_sweep_t::meter(std::uint64_t tick, std::uint8_t numerator, std::uint8_t power) {
    if (!in_order(tick))
        return false;
    // A change in the middle of a bar starts the next bar there.
    if (next_bar_ > tick)
        next_bar_ = tick;
    numerator_ = numerator;
    power_ = power;
    return true;
}

bool timing_sweep_t::ask(std::uint64_t tick, std::size_t slot) {
    if (tick < timer_.tick())
        return false;
    const auto later = [](const question_t& a, const question_t& b) { return a.tick > b.tick; };
    questions_.push_back({tick, slot});
    std::push_heap(questions_.begin(), questions_.end(), later);
    answer_up_to(latest_);
    return true;
}

void timing_sweep_t::answer_up_to(std::uint64_t tick) {
    const auto later = [](const question_t& a, const question_t& b) { return a.tick > b.tick; };
    // A change at a tick does not move that tick's own time.
    while (!questions_.empty() && questions_.front().tick <= tick) {
        const question_t q = questions_.front();
        std::pop_heap(questions_.begin(), questions_.end(), later);
        questions_.pop_back();
        answers_[q.slot] = tempo_overflow_ ? std::nullopt : timer_.at(q.tick);
    }
}

// A bar has numerator beats of a 1/2^power note, so numerator * 4 * division / 2^power ticks;
// the listing stops at a bound no real song reaches. Each bar waits for every time signature at
// its own tick, so it is taken only once the sweep is past it.
void timing_sweep_t::bars_before(std::uint64_t tick) {
    constexpr std::size_t most_bars = 1'000'000;
    while (!bars_done_ && next_bar_ < tick) {
        const auto start = timer_.at(next_bar_);
        if (!start || bars_->size() >= most_bars) {
            bars_done_ = true;
            return;
        }
        bars_->push_back({*start, numerator_, std::uint8_t(1u << power_)});
        next_bar_ +=
            std::max<std::uint64_t>(1, (std::uint64_t(numerator_) * 4 * division_) >> power_);
    }
}

void timing_sweep_t::finish(std::uint64_t end_tick) {
    answer_up_to(UINT64_MAX);
    if (!tempo_overflow_)
        bars_before(end_tick);
}

namespace {

// Bit 15 of the division selects SMPTE time: -frames per second, then ticks per frame.
tick_timer_t timer_for(std::uint16_t division, const cursor_t& file) {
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
    const auto format = static_cast<std::uint16_t>(header.big_endian(2, "a format"));
    const auto track_count = static_cast<std::uint16_t>(header.big_endian(2, "a track count"));
    const auto division = static_cast<std::uint16_t>(header.big_endian(2, "a division"));
    if (format == 2)
        file.fail(8, "format 0 or 1 (format 2, independent patterns, is not supported)");
    if (format > 2)
        file.fail(8, "format 0 or 1, got " + std::to_string(format));
    if (format == 0 && track_count != 1)
        file.fail(10, "one track in a format 0 file, got " + std::to_string(track_count));
    if (track_count == 0)
        file.fail(10, "at least one track, got 0");
    return {track_count, division, timer_for(division, file)};
}

} // namespace reading

midi_error::midi_error(const std::string& file, std::size_t offset, const std::string& expected)
    : std::runtime_error(file + ": byte " + std::to_string(offset) + ": expected " + expected) {}

namespace {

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

#include "song_info.h"

#include "midifile_reading.h"
#include "song_stream.h"

#include <algorithm>
#include <span>
#include <tuple>

namespace keyglow_core {

using namespace reading;

song_info_t song_info_of(const std::string& bytes, const std::string& name) {
    song_info_t info;
    // The song's own reading checks the file and counts its bars and duration.
    const streamed_song_t song = streamed_song_t::from_bytes(bytes, name, {false, &info.bars});
    info.duration_us = song.duration_us();

    const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
    byte_window_t window(all);
    cursor_t file(window, 0, all.size(), name, "file");
    const header_t header = read_header(file);
    info.format = unsigned(all[8]) << 8 | all[9];
    info.division = header.division;
    info.smpte = !header.metric();

    struct tempo_at_t {
        std::uint64_t tick;
        std::uint16_t track;
        std::uint32_t us_per_quarter;
        std::size_t order; // in the track
    };
    std::vector<tempo_at_t> tempos;
    info.tracks.resize(header.track_count);
    read_track_chunks(file, header.track_count, [&](cursor_t body, std::uint16_t index) {
        track_info_t& track = info.tracks[index];
        bool named = false;
        track_reader_t reader(body);
        timed_message_t m;
        meta_event_t meta;
        for (track_event_t e;
             (e = reader.next(m, index, with_tempos | with_names, meta)) != track_event_t::end;) {
            if (e == track_event_t::name && !named) {
                track.name = bytes.substr(meta.text_at, meta.text_length);
                named = true;
            } else if (e == track_event_t::tempo && header.metric()) {
                tempos.push_back({reader.tick(), index, meta.us_per_quarter, tempos.size()});
            } else if (e == track_event_t::message) {
                const std::uint8_t kind = m.bytes[0] & 0xF0;
                const std::uint16_t channel = std::uint16_t(1u << (m.bytes[0] & 0x0F));
                if (kind == 0x90 && m.bytes[2] != 0) {
                    track.channels |= channel;
                    ++track.notes;
                    track.lowest = std::min(track.lowest, m.bytes[1]);
                    track.highest = std::max(track.highest, m.bytes[1]);
                } else if (kind == 0xB0 && m.bytes[1] == 64) {
                    track.pedal_channels |= channel;
                }
            }
        }
    });

    if (header.metric()) {
        // The tempo map of all tracks, equal ticks in track order as the song reads them.
        // (stable_sort's temporary buffer is deprecated in libstdc++ 12 and fails clang builds.)
        std::sort(tempos.begin(), tempos.end(), [](const auto& a, const auto& b) {
            return std::tie(a.tick, a.track, a.order) < std::tie(b.tick, b.track, b.order);
        });
        tick_timer_t timer = header.timer;
        info.tempos.push_back({0, 500'000});
        for (const tempo_at_t& t : tempos) {
            // The song's reading refused a file whose tempo changes do not fit in time.
            const std::uint64_t at = timer.at(t.tick).value_or(0);
            timer.change(t.tick, t.us_per_quarter);
            if (at == info.tempos.back().time_us)
                info.tempos.back().us_per_quarter = t.us_per_quarter;
            else if (t.us_per_quarter != info.tempos.back().us_per_quarter)
                info.tempos.push_back({at, t.us_per_quarter});
        }
    }
    return info;
}

bool has_pickup(const std::vector<bar_t>& bars) {
    if (bars.size() < 2)
        return false;
    // Lengths in whole notes, compared across: a / b < c / d.
    return unsigned(bars[0].numerator) * bars[1].denominator <
           unsigned(bars[1].numerator) * bars[0].denominator;
}

} // namespace keyglow_core

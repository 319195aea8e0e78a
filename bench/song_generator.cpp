#include "song_generator.h"

#include "keyglow_core/midi/smf_bytes.h"

#include <algorithm>
#include <random>

namespace bench {

namespace {

using keyglow_core::put_big_endian;
using keyglow_core::put_var_length;

// Time order, equal times in the order they were added.
void sort_by_time(std::vector<keyglow_core::timed_message_t>& track) {
    std::vector<std::size_t> order(track.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return track[a].time_us != track[b].time_us ? track[a].time_us < track[b].time_us : a < b;
    });
    std::vector<keyglow_core::timed_message_t> sorted;
    sorted.reserve(track.size());
    for (std::size_t i : order)
        sorted.push_back(track[i]);
    track = std::move(sorted);
}

void put_track(std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& body) {
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put_big_endian(file, static_cast<std::uint32_t>(body.size() + 4), 4);
    file.insert(file.end(), body.begin(), body.end());
    file.insert(file.end(), {0x00, 0xFF, 0x2F, 0x00});
}

} // namespace

keyglow_core::midi_song_t generated_song(std::uint64_t notes, unsigned tracks, std::uint32_t seed) {
    std::mt19937 rng(seed);
    keyglow_core::midi_song_t song;
    song.tracks.resize(std::max(tracks, 1u));
    const auto add = [&](unsigned track, std::uint64_t t, std::uint8_t a, std::uint8_t b,
                         std::uint8_t c) {
        keyglow_core::timed_message_t m;
        m.time_us = t;
        m.bytes[0] = a;
        m.bytes[1] = b;
        m.bytes[2] = c;
        m.length = 3;
        m.track = static_cast<std::uint16_t>(track);
        song.tracks[track].push_back(m);
    };
    std::uint64_t t = 0;
    for (std::uint64_t i = 0; i < notes; ++i) {
        // A chord now and then: several notes at one time.
        if (rng() % 4 != 0)
            t += 1000 + rng() % 9000;
        const unsigned track = static_cast<unsigned>(i % song.tracks.size());
        const std::uint8_t channel = static_cast<std::uint8_t>(rng() % 3 == 0 ? 1 : 0);
        const std::uint8_t note =
            static_cast<std::uint8_t>(rng() % 20 == 0 ? rng() % 128 : 21 + rng() % 88);
        add(track, t, static_cast<std::uint8_t>(0x90 | channel), note,
            static_cast<std::uint8_t>(1 + rng() % 127));
        // Most notes end within half a second; a velocity-0 note-on ends some.
        const std::uint64_t off = t + 20000 + rng() % 500000;
        add(track, off, static_cast<std::uint8_t>((rng() % 4 ? 0x80 : 0x90) | channel), note, 0);
    }
    for (auto& track : song.tracks) {
        sort_by_time(track);
        if (!track.empty())
            song.duration_us = std::max(song.duration_us, track.back().time_us);
    }
    return song;
}

std::vector<std::uint8_t> generated_file(std::uint64_t notes, unsigned tracks, std::uint32_t seed,
                                         unsigned tempo_every) {
    const keyglow_core::midi_song_t song = generated_song(notes, tracks, seed);
    constexpr std::uint64_t us_per_tick = 1000;
    std::vector<std::uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_big_endian(file, static_cast<std::uint32_t>(song.tracks.size() + 1), 2);
    put_big_endian(file, 480, 2);
    // The conductor: a change at every tempo_every-th note-on of the whole song.
    std::vector<std::uint64_t> note_ons;
    for (const auto& track : song.tracks)
        for (const keyglow_core::timed_message_t& m : track)
            if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0)
                note_ons.push_back(m.time_us / us_per_tick);
    std::sort(note_ons.begin(), note_ons.end());
    std::mt19937 rng(seed ^ 0x7E3F0u);
    std::vector<std::uint8_t> conductor;
    std::uint64_t now = 0;
    for (std::size_t i = tempo_every; tempo_every && i < note_ons.size(); i += tempo_every) {
        put_var_length(conductor, static_cast<std::uint32_t>(note_ons[i] - now));
        now = note_ons[i];
        conductor.insert(conductor.end(), {0xFF, 0x51, 0x03});
        put_big_endian(conductor, static_cast<std::uint32_t>(432000 + rng() % 96001), 3);
    }
    put_track(file, conductor);
    for (const auto& track : song.tracks) {
        std::vector<std::uint8_t> body;
        now = 0;
        for (const keyglow_core::timed_message_t& m : track) {
            const std::uint64_t tick = m.time_us / us_per_tick;
            put_var_length(body, static_cast<std::uint32_t>(tick - now));
            now = tick;
            body.insert(body.end(), m.bytes, m.bytes + m.length);
        }
        put_track(file, body);
    }
    return file;
}

} // namespace bench

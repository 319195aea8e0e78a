#include "song_generator.h"

#include <algorithm>
#include <random>

namespace bench {

namespace {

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

} // namespace bench

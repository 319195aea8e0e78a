#include "sustain.h"

#include <algorithm>
#include <queue>
#include <vector>

namespace keyglow_core {

void song_sustain_t::held_t::hold(std::uint8_t channel, std::uint8_t note,
                                  const timed_message_t& m) {
    const std::uint16_t t = m.track;
    if (tracks.size() <= t)
        tracks.resize(std::size_t(t) + 1);
    if (!tracks[t])
        tracks[t] = std::make_unique<track_t>();
    track_t& track = *tracks[t];
    const unsigned at = channel * 128u + note;
    if (track.notes[at])
        return;
    track.notes[at] = true;
    ++holders[at];
    if (track.channels & (1u << channel))
        return;
    track.channels |= std::uint16_t(1u << channel);
    std::vector<std::uint16_t>& list = holding[channel];
    list.insert(std::lower_bound(list.begin(), list.end(), t), t);
}

midi_song_t with_sustain(const midi_song_t& song) {
    midi_song_t out;
    out.duration_us = song.duration_us;
    out.tracks.resize(song.tracks.size());
    // Each track's next message, earliest first, equal times in track order.
    using head_t = std::pair<std::uint64_t, std::size_t>; // time, track
    std::priority_queue<head_t, std::vector<head_t>, std::greater<>> heads;
    std::vector<std::size_t> next(song.tracks.size(), 0);
    for (std::size_t t = 0; t < song.tracks.size(); ++t)
        if (!song.tracks[t].empty())
            heads.push({song.tracks[t][0].time_us, t});
    song_sustain_t filter;
    while (!heads.empty()) {
        const std::size_t t = heads.top().second;
        heads.pop();
        timed_message_t m = song.tracks[t][next[t]++];
        m.track = std::uint16_t(t);
        filter.feed(
            m, [&](const timed_message_t& passed) { out.tracks[passed.track].push_back(passed); });
        if (next[t] < song.tracks[t].size())
            heads.push({song.tracks[t][next[t]].time_us, t});
    }
    return out;
}

} // namespace keyglow_core

#include "sustain.h"

#include <algorithm>
#include <vector>

namespace keyglow_core {

midi_song_t with_sustain(const midi_song_t& song) {
    midi_song_t out;
    out.duration_us = song.duration_us;
    for (const std::vector<timed_message_t>& track : song.tracks) {
        sustain_filter_t filter;
        std::vector<timed_message_t>& held = out.tracks.emplace_back();
        for (const timed_message_t& m : track) {
            channel_message_t in;
            std::copy(m.bytes, m.bytes + 3, in.bytes);
            in.length = m.length;
            filter.feed(in, [&](const channel_message_t& passed) {
                timed_message_t t = m;
                std::copy(passed.bytes, passed.bytes + 3, t.bytes);
                t.length = passed.length;
                held.push_back(t);
            });
        }
    }
    return out;
}

} // namespace keyglow_core

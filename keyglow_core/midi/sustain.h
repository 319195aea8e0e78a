#pragma once
// The sustain pedal (CC 64), the same for every MIDI stream: a file's tracks, live input and the
// player's keys in practice.
//   sustain_filter_t   holds note-offs back while the pedal is down, per channel
//   with_sustain       a song's note-offs held back the same way, track by track
//
// Any thread: plain data and functions; one filter belongs to the thread that feeds it.

#include "midifile.h"
#include "midistream.h"

#include <bitset>
#include <cstdint>

namespace keyglow_core {

// Holds back note-offs while the pedal is down and sends them when it comes up; a note struck
// again while held back is ended first, so the agent sees it end and start. Fixed size: usable
// on the fast thread.
class sustain_filter_t {
public:
    template <class Out> void feed(const channel_message_t& m, Out&& out) {
        const std::uint8_t kind = m.bytes[0] & 0xF0, channel = m.bytes[0] & 0x0F;
        const bool note_off = kind == 0x80 || (kind == 0x90 && m.length == 3 && m.bytes[2] == 0);
        if (kind == 0xB0 && m.length == 3 && m.bytes[1] == 64) {
            const bool down = m.bytes[2] >= 64;
            out(m);
            if (!down && pedal_[channel])
                for (unsigned note = 0; note < 128; ++note)
                    if (held_[channel * 128u + note]) {
                        held_[channel * 128u + note] = false;
                        out(off(channel, std::uint8_t(note)));
                    }
            pedal_[channel] = down;
            return;
        }
        if (note_off && pedal_[channel]) {
            held_[channel * 128u + (m.bytes[1] & 0x7F)] = true;
            return;
        }
        if (kind == 0x90 && !note_off && held_[channel * 128u + (m.bytes[1] & 0x7F)]) {
            held_[channel * 128u + (m.bytes[1] & 0x7F)] = false;
            out(off(channel, m.bytes[1]));
        }
        out(m);
    }

private:
    static channel_message_t off(std::uint8_t channel, std::uint8_t note) {
        channel_message_t m;
        m.bytes[0] = std::uint8_t(0x80 | channel);
        m.bytes[1] = note;
        m.length = 3;
        return m;
    }

    bool pedal_[16] = {};
    std::bitset<2048> held_; // channel * 128 + note; small, as a streamed song has one a track
};

midi_song_t with_sustain(const midi_song_t& song);

} // namespace keyglow_core

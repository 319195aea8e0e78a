#pragma once
// The sustain pedal (CC 64), the same for every MIDI stream: a song's tracks, live input and the
// player's keys in practice. The pedal belongs to its channel: it holds that channel's notes,
// whichever track of a song they or the pedal are on.
//   sustain_filter_t   holds note-offs back while the pedal is down, per channel, on one stream
//   song_sustain_t     the same over a song's tracks merged: a note-off held back keeps its
//                      track and takes the time of the message that lets it go
//   with_sustain       a song's note-offs held back the same way
//
// Any thread: plain data and functions; one filter belongs to the thread that feeds it.

#include "midifile.h"
#include "midistream.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

namespace keyglow_core {

namespace sustain_rule {

// The pedal's own message passes; while it is down a note-off of its channel is held back, and
// when it comes up every held note-off of the channel goes out; a note struck again while held
// back is ended first, so the agent sees it end and start.
template <class Held, class Message, class Out>
void feed(Held& held, bool (&pedal)[16], const Message& m, Out&& out) {
    const std::uint8_t kind = m.bytes[0] & 0xF0, channel = m.bytes[0] & 0x0F;
    const bool note_off = kind == 0x80 || (kind == 0x90 && m.length == 3 && m.bytes[2] == 0);
    if (kind == 0xB0 && m.length == 3 && m.bytes[1] == 64) {
        const bool down = m.bytes[2] >= 64;
        out(m);
        if (!down && pedal[channel])
            held.release_channel(channel, m, out);
        pedal[channel] = down;
        return;
    }
    const std::uint8_t note = m.bytes[1] & 0x7F;
    if (note_off && pedal[channel]) {
        held.hold(channel, note, m);
        return;
    }
    if (kind == 0x90 && !note_off)
        held.release_note(channel, note, m, out);
    out(m);
}

// A note-off like the message that lets it go, for channel and note.
template <class Message>
Message note_off(const Message& like, std::uint8_t channel, std::uint8_t note) {
    Message m = like;
    m.bytes[0] = std::uint8_t(0x80 | channel);
    m.bytes[1] = note;
    m.bytes[2] = 0;
    m.length = 3;
    return m;
}

} // namespace sustain_rule

// Fixed size: usable on the fast thread.
class sustain_filter_t {
public:
    template <class Out> void feed(const channel_message_t& m, Out&& out) {
        sustain_rule::feed(held_, pedal_, m, out);
    }

private:
    struct held_t {
        template <class Out>
        void release_channel(std::uint8_t channel, const channel_message_t& m, Out& out) {
            for (unsigned note = 0; note < 128; ++note)
                release_note(channel, std::uint8_t(note), m, out);
        }
        template <class Out>
        void release_note(std::uint8_t channel, std::uint8_t note, const channel_message_t& m,
                          Out& out) {
            if (!notes[channel * 128u + note])
                return;
            notes[channel * 128u + note] = false;
            out(sustain_rule::note_off(m, channel, note));
        }
        void hold(std::uint8_t channel, std::uint8_t note, const channel_message_t&) {
            notes[channel * 128u + note] = true;
        }
        std::bitset<2048> notes; // channel * 128 + note
    };

    bool pedal_[16] = {};
    held_t held_;
};

// Fed a song's messages in the order they play; what lets a note-off go hands it out, notes in
// ascending order and each note's tracks in track order. Memory grows only with the tracks that
// hold a note-off back.
class song_sustain_t {
public:
    template <class Out> void feed(const timed_message_t& m, Out&& out) {
        sustain_rule::feed(held_, pedal_, m, out);
    }

private:
    struct held_t {
        struct track_t {
            std::bitset<2048> notes;    // channel * 128 + note
            std::uint16_t channels = 0; // those whose list names this track
        };

        template <class Out>
        void release_channel(std::uint8_t channel, const timed_message_t& m, Out& out) {
            if (holding[channel].empty())
                return;
            for (unsigned note = 0; note < 128; ++note)
                release_note(channel, std::uint8_t(note), m, out);
            for (std::uint16_t t : holding[channel])
                tracks[t]->channels &= std::uint16_t(~(1u << channel));
            holding[channel].clear();
        }
        template <class Out>
        void release_note(std::uint8_t channel, std::uint8_t note, const timed_message_t& m,
                          Out& out) {
            const unsigned at = channel * 128u + note;
            if (holders[at] == 0)
                return;
            holders[at] = 0;
            for (std::uint16_t t : holding[channel])
                if (tracks[t]->notes[at]) {
                    tracks[t]->notes[at] = false;
                    timed_message_t off = sustain_rule::note_off(m, channel, note);
                    off.track = t;
                    out(off);
                }
        }
        void hold(std::uint8_t channel, std::uint8_t note, const timed_message_t& m);

        std::vector<std::unique_ptr<track_t>> tracks; // by index, made once one holds a note
        std::vector<std::uint16_t> holding[16]; // tracks holding a note of each channel, ascending
        std::uint32_t holders[2048] = {};       // tracks holding each channel's note
    };

    bool pedal_[16] = {};
    held_t held_;
};

// Each track's messages as they play with the pedal (song_sustain_t over the tracks merged in
// time order, equal times in track order), each carrying its track's index. Read back as a song
// of its own, equal times go in track order: a note-off that a pedal on a later track lets go
// then comes before that pedal.
midi_song_t with_sustain(const midi_song_t& song);

} // namespace keyglow_core

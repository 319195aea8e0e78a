#include "demo_piece.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace keyglow_core {

namespace {

constexpr std::uint64_t eighth_us = 225'000; // 133 beats a minute
constexpr unsigned bar_eighths = 8;
constexpr unsigned bars = 8;

// D dorian has no accidentals, so a letter and an octave name every note; C4 is 60.
constexpr std::uint8_t n(char letter, int octave) {
    constexpr int steps[] = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G
    return static_cast<std::uint8_t>(12 * (octave + 1) + steps[letter - 'A']);
}

struct melody_note_t {
    std::uint8_t pitch;
    unsigned eighths;
};

// Over i IV i IV bIII bVII IV i; the B natural against D minor is what makes it dorian.
constexpr melody_note_t melody[] = {
    {n('D', 5), 2}, {n('F', 5), 1}, {n('E', 5), 1}, {n('D', 5), 2}, {n('A', 4), 2}, // Dm
    {n('B', 4), 2}, {n('D', 5), 1}, {n('B', 4), 1}, {n('G', 4), 4},                 // G
    {n('A', 4), 1}, {n('C', 5), 1}, {n('D', 5), 2}, {n('F', 5), 2}, {n('E', 5), 1},
    {n('D', 5), 1},                                                                 // Dm
    {n('E', 5), 3}, {n('D', 5), 1}, {n('B', 4), 4},                                 // G
    {n('A', 4), 2}, {n('C', 5), 2}, {n('F', 5), 2}, {n('E', 5), 1}, {n('F', 5), 1}, // F
    {n('G', 5), 2}, {n('E', 5), 2}, {n('C', 5), 4},                                 // C
    {n('D', 5), 1}, {n('E', 5), 1}, {n('D', 5), 1}, {n('B', 4), 1}, {n('G', 4), 2},
    {n('B', 4), 2}, // G
    {n('D', 5), 8}, // Dm
};

struct chord_t {
    std::uint8_t root;
    std::uint8_t fifth;
    std::array<std::uint8_t, 3> voicing;
};

constexpr chord_t d_minor{n('D', 2), n('A', 2), {n('F', 3), n('A', 3), n('D', 4)}};
constexpr chord_t g_major{n('G', 2), n('D', 3), {n('G', 3), n('B', 3), n('D', 4)}};
constexpr chord_t f_major{n('F', 2), n('C', 3), {n('F', 3), n('A', 3), n('C', 4)}};
constexpr chord_t c_major{n('C', 2), n('G', 2), {n('E', 3), n('G', 3), n('C', 4)}};
constexpr chord_t progression[bars] = {d_minor, g_major, d_minor, g_major,
                                       f_major, c_major, g_major, d_minor};

class track_builder_t {
public:
    track_builder_t(std::uint8_t channel, std::uint16_t track) : channel_(channel), track_(track) {}

    // Released a little early so repeated notes are heard as two.
    void note(std::uint8_t pitch, std::uint64_t start_eighths, std::uint64_t eighths,
              std::uint8_t velocity) {
        const std::uint64_t begin = start_eighths * eighth_us;
        const std::uint64_t end = begin + eighths * eighth_us - eighth_us / 8;
        add(begin, 0x90, pitch, velocity);
        add(end, 0x80, pitch, 64);
    }

    // Time order, with releases before attacks at the same time.
    std::vector<timed_message_t> take() {
        std::sort(messages_.begin(), messages_.end(),
                  [](const timed_message_t& a, const timed_message_t& b) {
                      return std::tie(a.time_us, a.bytes[0], a.bytes[1]) <
                             std::tie(b.time_us, b.bytes[0], b.bytes[1]);
                  });
        return std::move(messages_);
    }

private:
    void add(std::uint64_t time, std::uint8_t kind, std::uint8_t pitch, std::uint8_t velocity) {
        timed_message_t message;
        message.time_us = time;
        message.bytes[0] = kind | channel_;
        message.bytes[1] = pitch;
        message.bytes[2] = velocity;
        message.length = 3;
        message.track = track_;
        messages_.push_back(message);
    }

    std::uint8_t channel_;
    std::uint16_t track_;
    std::vector<timed_message_t> messages_;
};

} // namespace

std::vector<bar_t> demo_bars() {
    std::vector<bar_t> out;
    for (unsigned b = 0; b < bars; ++b)
        out.push_back({b * bar_eighths * eighth_us, 4, 4});
    return out;
}

midi_song_t demo_song() {
    track_builder_t lead(0, 0);
    std::uint64_t at = 0;
    for (const melody_note_t& note : melody) {
        lead.note(note.pitch, at, note.eighths, at % bar_eighths == 0 ? 100 : 84);
        at += note.eighths;
    }

    // Root and fifth on beats 1 and 3, chord stabs on 2 and 4; the last bar rings.
    track_builder_t band(1, 1);
    for (unsigned bar = 0; bar < bars; ++bar) {
        const chord_t& chord = progression[bar];
        const std::uint64_t start = bar * bar_eighths;
        if (bar + 1 == bars) {
            band.note(chord.root, start, bar_eighths, 90);
            for (std::uint8_t pitch : chord.voicing)
                band.note(pitch, start, bar_eighths, 70);
            continue;
        }
        band.note(chord.root, start, 4, 90);
        band.note(chord.fifth, start + 4, 4, 80);
        for (std::uint64_t stab : {start + 2, start + 6})
            for (std::uint8_t pitch : chord.voicing)
                band.note(pitch, stab, 1, 64);
    }

    midi_song_t song;
    song.tracks.push_back(lead.take());
    song.tracks.push_back(band.take());
    song.duration_us = bars * bar_eighths * eighth_us;
    return song;
}

lighting_settings_t demo_settings() {
    return parse_settings(R"({
        "scale": {"root": "D", "mode": "dorian", "color": "orange"},
        "channel_colors": {"1": "green", "2": "red"}
    })",
                          "demo settings");
}

} // namespace keyglow_core

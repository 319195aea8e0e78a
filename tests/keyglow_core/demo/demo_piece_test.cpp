/*
 * Holds the demo tune and its lighting settings to musical facts rather than to a stored copy:
 * scale, channels, pairing of strikes and releases, range and closing chord. Each test asks for
 * its own song or settings, so the tests share no state. The scale helper judges both the notes of
 * the tune and the orange lights, which ties the two together.
 */
#include "keyglow_core/demo/demo_piece.h"
#include "keyglow_core/midi/song_stream.h"
#include "song_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace keyglow_core {
namespace {

// Counts semitones up from D and looks the step up in the scale: 60 gives 70 % 12 = 10, in the
// scale, and 61 gives 11, outside it. Adding 12 first keeps the unsigned subtraction from wrapping
// for notes 0 and 1.
bool in_d_dorian(unsigned note) {
    const std::set<unsigned> steps = {0, 2, 3, 5, 7, 9, 10};
    return steps.count((note + 12 - 2) % 12) == 1;
}

TEST(demo_piece, is_a_short_two_channel_tune_in_d_dorian) {
    const midi_song_t song = demo_song();
    ASSERT_EQ(song.track_count(), 2u);
    EXPECT_GE(song.duration_us, 12'000'000u);
    EXPECT_LE(song.duration_us, 15'000'000u);
    for (std::uint16_t track = 0; track < 2; ++track) {
        std::map<std::uint8_t, std::uint64_t> sounding; // pitch -> since
        std::uint64_t last = 0;
        for (const timed_message_t& m : song.tracks[track]) {
            const unsigned kind = m.bytes[0] & 0xF0;
            EXPECT_EQ(m.bytes[0] & 0x0F, track) << "track " << track << " is channel " << track + 1;
            EXPECT_EQ(m.track, track);
            EXPECT_GE(m.time_us, last);
            EXPECT_LE(m.time_us, song.duration_us);
            EXPECT_TRUE(in_d_dorian(m.bytes[1])) << int(m.bytes[1]);
            last = m.time_us;
            if (kind == 0x90) {
                EXPECT_GT(m.bytes[2], 0);
                EXPECT_TRUE(sounding.emplace(m.bytes[1], m.time_us).second)
                    << "note " << int(m.bytes[1]) << " struck while sounding";
            } else {
                // A strike at velocity 0, which MIDI reads as a release, is refused above, so a
                // release has to be an 0x80 message.
                ASSERT_EQ(kind, 0x80u);
                EXPECT_EQ(sounding.erase(m.bytes[1]), 1u) << "release of a silent note";
            }
        }
        EXPECT_TRUE(sounding.empty()) << "every note is released";
    }
}

TEST(demo_piece, melody_starts_and_ends_on_the_tonic_over_a_d_minor_chord) {
    const midi_song_t song = demo_song();
    const auto& melody = song.tracks[0];
    ASSERT_FALSE(melody.empty());
    EXPECT_EQ(melody.front().bytes[1] % 12, 2u);
    EXPECT_EQ(melody.back().bytes[1] % 12, 2u);
    const auto [low, high] = std::minmax_element(
        melody.begin(), melody.end(),
        [](const timed_message_t& a, const timed_message_t& b) { return a.bytes[1] < b.bytes[1]; });
    EXPECT_LE(high->bytes[1] - low->bytes[1], 19) << "a singable range";

    // The notes struck together last on channel 2 spell D minor.
    const auto& band = song.tracks[1];
    // Times do not decrease along a track, so the loop leaves the time of the final strike here.
    std::uint64_t last_attack = 0;
    for (const timed_message_t& m : band)
        if ((m.bytes[0] & 0xF0) == 0x90)
            last_attack = m.time_us;
    std::set<unsigned> chord;
    for (const timed_message_t& m : band)
        if ((m.bytes[0] & 0xF0) == 0x90 && m.time_us == last_attack)
            chord.insert(m.bytes[1] % 12);
    // Pitch classes D, F and A; the set merges octave doublings, and any other note struck at that
    // moment fails the test.
    EXPECT_EQ(chord, (std::set<unsigned>{2, 5, 9}));
}

TEST(demo_piece, survives_the_file_writer) {
    const midi_song_t song = demo_song();
    EXPECT_EQ(songtest::tracks_of(streamed_song_t::from_song(song)), song);
}

TEST(demo_piece, settings_light_the_scale_orange_and_the_channels_green_and_red) {
    const lighting_settings_t settings = demo_settings();
    EXPECT_EQ(settings.keys, 88u);
    EXPECT_EQ(settings.layout, layout_t{piano_layout_t{}});
    EXPECT_EQ(settings.channel_colors[0], color_green);
    EXPECT_EQ(settings.channel_colors[1], color_red);
    std::map<unsigned, unsigned> expected;
    // Covers all 128 MIDI notes, not just the 88 keys: 75 entries. Comparing whole maps also
    // catches a light on a note outside the scale.
    for (unsigned note = 0; note < 128; ++note)
        if (in_d_dorian(note))
            expected[note] = color_orange;
    EXPECT_EQ(settings.direct_notes, expected);
}

} // namespace
} // namespace keyglow_core

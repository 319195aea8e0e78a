// The sustain pedal's rule, on a live stream and on a song's tracks.
#include "keyglow_core/midi/sustain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace keyglow_core {
namespace {

// Feeds MIDI messages through the sustain filters and compares what comes out, in order, with what
// is expected. Small builders make a three-byte message, then add a time and a track.
// sustain_filter_t is checked on a bare stream, song_sustain_t on timed messages from several
// tracks, and with_sustain on a whole song. Both filters remember the pedal and the held note-offs
// between feed calls, so messages must go in playing order, and one feed may call back zero, one
// or several times.
channel_message_t key(std::uint8_t status, std::uint8_t note, std::uint8_t velocity = 100) {
    channel_message_t m;
    m.bytes[0] = status;
    m.bytes[1] = note;
    m.bytes[2] = velocity;
    m.length = 3;
    return m;
}

// Three bytes are copied whatever c.length says, which fits because key fills all three. The track
// is not set here; on_track does that.
timed_message_t at(std::uint64_t t, const channel_message_t& c) {
    timed_message_t m;
    m.time_us = t;
    std::copy(c.bytes, c.bytes + 3, m.bytes);
    m.length = c.length;
    return m;
}

TEST(sustain_filter, holds_note_offs_while_the_pedal_is_down) {
    // Controller 64 is the sustain pedal: 127 presses it and 0 lifts it. The low four bits of the
    // status are the channel, so 0x91 and 0x81 are on another channel than 0xB0.
    const channel_message_t on = key(0x90, 60), off = key(0x80, 60, 0),
                            off_as_on = key(0x90, 60, 0), down = key(0xB0, 64, 127),
                            up = key(0xB0, 64, 0), other = key(0x91, 60);
    struct row_t {
        const char* what;
        std::vector<channel_message_t> in;
        std::vector<channel_message_t> out;
    };
    // A held note-off leaves after the pedal-up message, and a note-on with velocity 0 leaves as a
    // real 0x80. In the fourth row the off waits for the second on and goes out just ahead of it,
    // so output equals input.
    const std::vector<row_t> rows = {
        {"no pedal", {on, off}, {on, off}},
        {"held until the pedal comes up", {down, on, off, up}, {down, on, up, off}},
        {"a note-on with velocity 0 too", {down, on, off_as_on, up}, {down, on, up, off}},
        {"struck again while held: ended first", {down, on, off, on}, {down, on, off, on}},
        {"the pedal is per channel",
         {down, other, key(0x81, 60, 0)},
         {down, other, key(0x81, 60, 0)}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        // A new filter for each row: the last two rows end with the pedal down, which must not
        // reach the next row.
        sustain_filter_t filter;
        std::vector<channel_message_t> got;
        for (const channel_message_t& m : row.in)
            filter.feed(m, [&](const channel_message_t& passed) { got.push_back(passed); });
        EXPECT_EQ(got, row.out);
    }
}

timed_message_t on_track(std::uint16_t track, std::uint64_t t, const channel_message_t& c) {
    timed_message_t m = at(t, c);
    m.track = track;
    return m;
}

// The pedal belongs to its channel: wherever it is, it holds that channel's notes on every track,
// and a note-off it lets go stays on its own track, at the time the pedal comes up.
TEST(song_sustain, the_pedal_holds_its_channels_notes_on_every_track) {
    const channel_message_t down = key(0xB0, 64, 127), up = key(0xB0, 64, 0);
    struct row_t {
        const char* what;
        std::vector<timed_message_t> in; // in the order they play
        std::vector<timed_message_t> out;
    };
    // Notes let go together come out by note number, then by track. In the first row 48 precedes
    // 60 though 60 was released earlier; in the second, track 0 precedes track 3 though track 3
    // came first.
    const std::vector<row_t> rows = {
        {"a pedal on its own track",
         {on_track(2, 0, down), on_track(0, 100, key(0x90, 60)), on_track(1, 150, key(0x90, 48)),
          on_track(0, 200, key(0x80, 60, 0)), on_track(1, 250, key(0x90, 48, 0)),
          on_track(2, 900, up)},
         {on_track(2, 0, down), on_track(0, 100, key(0x90, 60)), on_track(1, 150, key(0x90, 48)),
          on_track(2, 900, up), on_track(1, 900, key(0x80, 48, 0)),
          on_track(0, 900, key(0x80, 60, 0))}},
        {"one note held on two tracks goes up on each, in track order",
         {on_track(1, 0, down), on_track(3, 10, key(0x80, 60, 0)),
          on_track(0, 20, key(0x80, 60, 0)), on_track(1, 30, up)},
         {on_track(1, 0, down), on_track(1, 30, up), on_track(0, 30, key(0x80, 60, 0)),
          on_track(3, 30, key(0x80, 60, 0))}},
        {"struck again on another track: the held note ends first, on its own track",
         {on_track(1, 0, down), on_track(0, 10, key(0x90, 60)), on_track(0, 20, key(0x80, 60, 0)),
          on_track(2, 30, key(0x90, 60))},
         {on_track(1, 0, down), on_track(0, 10, key(0x90, 60)), on_track(0, 30, key(0x80, 60, 0)),
          on_track(2, 30, key(0x90, 60))}},
        {"another channel's pedal holds nothing",
         {on_track(1, 0, key(0xB1, 64, 127)), on_track(0, 20, key(0x80, 60, 0))},
         {on_track(1, 0, key(0xB1, 64, 127)), on_track(0, 20, key(0x80, 60, 0))}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        song_sustain_t filter;
        std::vector<timed_message_t> got;
        for (const timed_message_t& m : row.in)
            filter.feed(m, [&](const timed_message_t& passed) { got.push_back(passed); });
        EXPECT_EQ(got, row.out);
    }
}

TEST(with_sustain, a_held_note_off_takes_the_time_the_pedal_comes_up_in_its_own_track) {
    const channel_message_t on = key(0x90, 60), off = key(0x80, 60, 0), down = key(0xB0, 64, 127),
                            up = key(0xB0, 64, 0);
    midi_song_t song;
    song.duration_us = 5000;
    // The pedal is in track 0 only; it holds track 1's note on the same channel too.
    song.tracks = {{at(0, down), at(100, on), at(200, off), at(900, up)},
                   {at(300, key(0x90, 62)), at(400, key(0x80, 62, 0))}};
    // The tracks have to be played as one sequence by time: the pedal-up at 900 in track 0 moves
    // track 1's note-off from 400 to 900.
    const midi_song_t held = with_sustain(song);
    EXPECT_EQ(held.duration_us, 5000u);
    const auto times_and_statuses = [](const std::vector<timed_message_t>& track) {
        std::vector<std::pair<std::uint64_t, int>> out;
        for (const timed_message_t& m : track)
            out.emplace_back(m.time_us, m.bytes[0]);
        return out;
    };
    // An ASSERT, because the lines below index both tracks and must not run with fewer.
    ASSERT_EQ(held.tracks.size(), 2u);
    EXPECT_EQ(times_and_statuses(held.tracks[0]),
              (std::vector<std::pair<std::uint64_t, int>>{
                  {0, 0xB0}, {100, 0x90}, {900, 0xB0}, {900, 0x80}}));
    EXPECT_EQ(times_and_statuses(held.tracks[1]),
              (std::vector<std::pair<std::uint64_t, int>>{{300, 0x90}, {900, 0x80}}));
    // at() set no track, so this number comes from with_sustain and matches the track's index in
    // the song.
    EXPECT_EQ(held.tracks[1].back().track, 1u);
}

} // namespace
} // namespace keyglow_core

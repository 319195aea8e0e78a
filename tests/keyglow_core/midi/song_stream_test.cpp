/*
 * Tests songs that are streamed from bytes or from a file and merged into one sequence of
 * messages. Hand-traced and seeded random songs are read in several ways, and the results must
 * agree on messages, order, times, bars and counts. Further tests cover exact tempo arithmetic, a
 * sustain pedal that acts across tracks, files that change or are very large, a pipe, and the heap
 * held while reading. A song is opened first and then hands out readers, each starting at the
 * beginning; after a reader runs dry, its problem tells whether it reached the end or had to stop.
 */
#include "keyglow_core/midi/song_stream.h"

#include "keyglow_core/midi/sustain.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "song_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <malloc.h>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace keyglow_core {
namespace {

using namespace smftest;
namespace fs = std::filesystem;
using scratchtest::scratch;

// Grows the buffer in place. Joining by value would copy all earlier events for each new one,
// which is slow for tracks of 400000 events.
void append(bytes_t& to, const bytes_t& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The temporary stream closes at the end of its statement, so the bytes are written out on return.
// An existing file is truncated and rewritten under the same name, which the test of changed files
// relies on. Returning the path lets the call nest inside others.
fs::path write_file(const fs::path& path, const bytes_t& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

std::string text_of(const bytes_t& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A null from peek may mean the end or a failed read, so problem is checked after the loop; its
// text is only evaluated when the check fails.
std::vector<timed_message_t> all_of(streamed_song_t::reader_t reader) {
    std::vector<timed_message_t> out;
    for (; const timed_message_t* m = reader.peek(); reader.pop())
        out.push_back(*m);
    EXPECT_FALSE(reader.problem()) << reader.problem()->what();
    return out;
}

// Events of every kind a track may hold, at random: channel messages with and without running
// status (the sustain pedal among them), SysEx, text, tempo changes, time signatures and
// real-time bytes, with deltas of one to three bytes.
bytes_t random_events(std::mt19937& rng, unsigned count, bool tempos) {
    bytes_t out;
    // The last channel status written, or 0 when running status may not be used; 0 equals no real
    // status, so the next channel message then has to write its own.
    std::uint8_t running = 0;
    // Takes remainders rather than a standard distribution: the C++ standard fixes the numbers
    // std::mt19937 yields for a seed, but not what the distributions make of them.
    const auto pick = [&rng](unsigned n) { return unsigned(rng() % n); };
    for (unsigned i = 0; i < count; ++i) {
        const unsigned spread = pick(10);
        // Four in ten deltas are 0, which makes many equal times for the merge to order. Half are
        // below 200, and the rest go up to 39999; from 16384 on a delta takes three bytes.
        append(out, var_length(spread < 4 ? 0 : spread < 9 ? pick(200) : pick(40000)));
        const unsigned kind = pick(100);
        if (kind < 70) {
            static const std::uint8_t kinds[] = {0x90, 0x90, 0x80, 0xB0, 0xC0, 0xD0, 0xE0, 0xA0};
            const std::uint8_t status = std::uint8_t(kinds[pick(8)] | pick(3));
            // When the status repeats, it is left out about half the time, so both forms of the
            // same message occur.
            if (status != running || pick(2) == 0)
                out.push_back(status);
            running = status;
            const bool pedal = (status & 0xF0) == 0xB0;
            // Pitches keep to the twenty from 40 to 59, so on three channels the same note is
            // often struck again while it sounds or is held. Controller 64 is the sustain pedal.
            out.push_back(std::uint8_t(pedal ? 64 : 40 + pick(20)));
            // Program change and channel pressure have one data byte and skip this. The pedal goes
            // fully up or down, and a third of the other values are 0, which turns a note on into
            // a release.
            if ((status & 0xF0) != 0xC0 && (status & 0xF0) != 0xD0)
                out.push_back(std::uint8_t(pedal ? pick(2) * 127 : pick(3) == 0 ? 0 : pick(128)));
        } else if (kind < 78) {
            running = 0;
            // Lengths up to 299 make the length field itself take one or two bytes.
            const unsigned length = pick(300);
            append(out, bytes_t{0xF0} + var_length(length) + bytes_t(length, 0x11));
        } else if (kind < 86) {
            running = 0;
            const unsigned length = pick(20);
            append(out, bytes_t{0xFF, 0x01} + var_length(length) + bytes_t(length, 'a'));
        } else if (kind < 90 && tempos) {
            running = 0;
            // The middle byte varies the tempo from 65568 to 130848 µs a quarter.
            append(out, {0xFF, 0x51, 0x03, 0x01, std::uint8_t(pick(256)), 0x20});
        } else if (kind < 93) {
            // Without tempo changes this branch also takes the kinds from 86 to 89, so the track
            // still has the events asked for, with more time signatures among them.
            running = 0;
            append(out, {0xFF, 0x58, 0x04, std::uint8_t(1 + pick(7)), 2, 24, 8});
        } else {
            out.push_back(0xF8); // running status stays
        }
    }
    return out;
}

timed_message_t m(std::uint64_t time_us, std::initializer_list<std::uint8_t> bytes,
                  std::uint16_t track = 0) {
    timed_message_t out;
    out.time_us = time_us;
    std::copy(bytes.begin(), bytes.end(), out.bytes);
    out.length = std::uint8_t(bytes.size());
    out.track = track;
    return out;
}

struct fixture_t {
    const char* what;
    bytes_t file;
    std::vector<timed_message_t> messages; // without sustain; unchecked when empty
};

std::vector<fixture_t> fixtures() {
    std::mt19937 rng(7);
    const bytes_t faster = {0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90};
    // At 96 ticks a quarter, tick 16 is 83333.3 µs and tick 53 is 276041.7, both rounded down. In
    // the tempo row tick 192 is one quarter at 500000 and one at 250000 µs: 750000. The division
    // E728 means 25 frames of 40 ticks, so a tick is 1 ms. E302 means two ticks a frame at 29.97
    // frames a second: 384 ticks are 192 frames, or 6406400 µs.
    std::vector<fixture_t> out = {
        {"format 0: running status, SysEx, meta and real-time bytes",
         header(0, 1, 96) + track({0x00, 0x90, 60,   100,  0x10, 62,   90,   0x00, 0xF0, 0x02,
                                   1,    0xF7, 0x00, 0xFF, 0x01, 0x01, 'x',  0x00, 0xF8, 0x00,
                                   0x80, 60,   0,    0x20, 0xC1, 5,    0x05, 0xD1, 9}),
         {m(0, {0x90, 60, 100}), m(83333, {0x90, 62, 90}), m(83333, {0x80, 60, 0}),
          m(250000, {0xC1, 5}), m(276041, {0xD1, 9})}},
        {"format 1: equal times go in track order",
         header(1, 3, 96) + track({0x00, 0x90, 60, 1, 0x60, 0x80, 60, 0}) +
             track({0x00, 0x91, 61, 1, 0x60, 0x81, 61, 0}) +
             track({0x00, 0x92, 62, 1, 0x30, 0x82, 62, 0, 0x30, 0x92, 62, 1}),
         {m(0, {0x90, 60, 1}, 0), m(0, {0x91, 61, 1}, 1), m(0, {0x92, 62, 1}, 2),
          m(250000, {0x82, 62, 0}, 2), m(500000, {0x80, 60, 0}, 0), m(500000, {0x81, 61, 0}, 1),
          m(500000, {0x92, 62, 1}, 2)}},
        {"format 1: a tempo change in a later track times the earlier ones",
         header(1, 3, 96) + track({0x00, 0x90, 60, 1, 0x81, 0x40, 0x80, 60, 0}) +
             track(var_length(96 * 4) + bytes_t{0x91, 61, 1}) +
             track(bytes_t{0x60} + faster + bytes_t{0x60} + faster),
         {m(0, {0x90, 60, 1}, 0), m(750000, {0x80, 60, 0}, 0), m(1250000, {0x91, 61, 1}, 1)}},
        {"SMPTE time ignores tempo",
         header(0, 1, 0xE728) +
             track(bytes_t{0x00} + faster + bytes_t{0x81, 0x10, 0x90, 60, 1, 0x28, 0x80, 60, 0}),
         {m(144000, {0x90, 60, 1}), m(184000, {0x80, 60, 0})}},
        {"29.97 frames a second",
         header(0, 1, 0xE302) + track({0x00, 0x90, 60, 1, 0x83, 0x00, 0x80, 60, 0}),
         {m(0, {0x90, 60, 1}), m(6406400, {0x80, 60, 0})}},
        {"unknown chunks, bytes after the end of track, an empty track",
         header(1, 2, 96) + chunk("XFIH", bytes_t(40, 0x90)) +
             chunk("MTrk", bytes_t{0x00, 0x90, 60, 1} + end_of_track + bytes_t{0x90, 61}) +
             track({}),
         {m(0, {0x90, 60, 1})}},
        {"the sustain pedal holds a note that is struck again",
         header(0, 1, 96) + track({0x00, 0xB0, 64, 127, 0x00, 0x90, 60, 1, 0x10, 0x80, 60, 0,
                                   0x10, 0x90, 60, 2,   0x10, 0x90, 60, 0, 0x10, 0xB0, 64, 0}),
         {m(0, {0xB0, 64, 127}), m(0, {0x90, 60, 1}), m(83333, {0x80, 60, 0}),
          m(166666, {0x90, 60, 2}), m(250000, {0x90, 60, 0}), m(333333, {0xB0, 64, 0})}},
    };
    // Tracks longer than a reader's buffer, so that every read crosses refills.
    bytes_t long_tracks = header(1, 3, 480);
    for (unsigned t = 0; t < 3; ++t)
        append(long_tracks, track(random_events(rng, 12000, t == 1)));
    // No messages are listed for the random songs; the test compares the ways of reading them with
    // each other instead.
    out.push_back({"three long tracks, tempo changes in the second", long_tracks, {}});
    // So many tracks that each reads through the smallest buffer.
    bytes_t many_tracks = header(1, 5000, 96);
    // One track in seven, 714 in all, changes the tempo for all the others too.
    for (unsigned t = 0; t < 5000; ++t)
        append(many_tracks, track(random_events(rng, 30, t % 7 == 3)));
    out.push_back({"5000 short tracks", many_tracks, {}});
    return out;
}

// The one merge: time order, equal times in track order, each track's own in file order. Given
// the messages of each track, that fixes the whole sequence.
bool in_merge_order(const std::vector<timed_message_t>& messages) {
    // Messages of one track at one time count as equal here, so this does not see them swapped.
    // The caller covers that by comparing the tracks one by one.
    return std::is_sorted(
        messages.begin(), messages.end(), [](const timed_message_t& a, const timed_message_t& b) {
            return a.time_us != b.time_us ? a.time_us < b.time_us : a.track < b.track;
        });
}

// A weaker check for songs with sustain, where a held note-off follows its pedal and may so come
// before or after messages of lower tracks at the same time.
bool in_time_order(const std::vector<timed_message_t>& messages) {
    return std::is_sorted(
        messages.begin(), messages.end(),
        [](const timed_message_t& a, const timed_message_t& b) { return a.time_us < b.time_us; });
}

TEST(song_stream, reads_each_track_in_the_one_merge_order_from_bytes_and_from_a_file) {
    // Guards against an empty proof: if no fixture had a note held by the pedal, the runs with and
    // without sustain would be the same and show nothing.
    bool sustain_changed_something = false;
    for (const fixture_t& fixture : fixtures()) {
        const fs::path path = write_file(scratch() / "song.mid", fixture.file);
        std::vector<bar_t> bars;
        // The reference for the fixture: read from memory without sustain, it supplies the bars
        // and the tracks that the four combinations of sustain and source below are compared with.
        const streamed_song_t plain =
            streamed_song_t::from_bytes(text_of(fixture.file), path.string(), {false, &bars});
        if (!fixture.messages.empty()) {
            EXPECT_EQ(all_of(plain.reader()), fixture.messages) << fixture.what;
        }
        for (const bool sustain : {false, true}) {
            SCOPED_TRACE(std::string(fixture.what) + (sustain ? ", sustain" : ""));
            midi_song_t tracks = songtest::tracks_of(plain);
            if (sustain) {
                // Applies the pedal to the whole song in memory, a separate route to the result
                // that streaming with sustain has to match message for message.
                midi_song_t held = with_sustain(tracks);
                sustain_changed_something |= held != tracks;
                tracks = std::move(held);
            }
            std::size_t count = 0;
            std::uint64_t last = 0;
            for (const auto& track : tracks.tracks) {
                count += track.size();
                // Each track is in time order, so its last message is its latest. An empty track
                // has none, and calling back on it would be undefined.
                if (!track.empty())
                    last = std::max(last, track.back().time_us);
            }
            for (const bool from_file : {false, true}) {
                SCOPED_TRACE(from_file ? "from a file" : "from bytes");
                // Filled with a wrong bar first, so a reader that left the list alone, or only
                // added to it, would fail the comparison.
                std::vector<bar_t> streamed_bars{{1, 1, 1}};
                const streamed_song_t::options_t options{sustain, &streamed_bars};
                const streamed_song_t streamed =
                    from_file ? streamed_song_t::open_file(path, options)
                              : streamed_song_t::from_bytes(text_of(fixture.file), path.string(),
                                                            options);
                const std::vector<timed_message_t> messages = all_of(streamed.reader());
                // A note-off the pedal lets go comes right after it, whatever its track.
                EXPECT_TRUE(sustain ? in_time_order(messages) : in_merge_order(messages));
                EXPECT_EQ(songtest::tracks_of(streamed), tracks);
                EXPECT_EQ(streamed.track_count(), tracks.track_count());
                EXPECT_EQ(streamed.message_count(), count);
                EXPECT_EQ(messages.size(), count);
                EXPECT_EQ(streamed.last_time_us(), last);
                EXPECT_EQ(streamed_bars, bars);
                // A second reader starts from the beginning again.
                EXPECT_EQ(all_of(streamed.reader()), messages);
            }
        }
    }
    EXPECT_TRUE(sustain_changed_something);
}

// Carries no delta; the caller puts one in front. The three bytes hold tempos up to 16777215 µs a
// quarter.
bytes_t tempo_event(std::uint32_t us_per_quarter) {
    return bytes_t{0xFF, 0x51, 0x03} + big_endian(us_per_quarter, 3);
}

// A time is its tick's over the whole tempo map, rounded down once: before, each change started
// at a whole microsecond rounded down, and times drifted earlier with every change. The rows
// cover the tempo map taken as the file is checked, taken in a second pass (changes out of tick
// order in the file, or after the last note), and held (ticks shorter than a microsecond).
TEST(song_stream, times_follow_the_tempo_map_exactly_however_many_changes) {
    bytes_t repeats;
    for (unsigned i = 0; i < 10000; ++i)
        append(repeats, var_length(1) + tempo_event(500000));
    bytes_t conductor;
    for (unsigned i = 1; i <= 100; ++i)
        append(conductor, var_length(10) + tempo_event(i % 2 ? 400000 : 600000));
    struct row_t {
        const char* what;
        bytes_t file;
        std::vector<timed_message_t> messages;
    };
    // Row one: 10000 ticks of 500000 / 480 µs make 10416666.7, while cutting each tick to 1041 µs
    // would give 10410000. Row two: tick 400 has 100 ticks at each of 500000, 400000, 250000 and
    // 300000 µs a quarter, 145000000 / 96 = 1510416.7. Row three: the tempo alternates every 10
    // ticks, so tick 50 is at 25000000 / 96 = 260416.7. Row four: ticks 3 and 2 are 1.5 and 1 µs,
    // both 1 once rounded, so track 0 goes first despite its later tick.
    const std::vector<row_t> rows = {
        {"10000 changes to one tempo (was 10410000, 6.7 ms early)",
         header(0, 1, 480) + track(repeats + bytes_t{0x00, 0x90, 60, 1}),
         {m(10416666, {0x90, 60, 1})}},
        {"changes in two tracks, out of tick order in the file (was 1 µs early)",
         header(1, 2, 96) +
             track(var_length(100) + tempo_event(400000) + var_length(200) + tempo_event(300000) +
                   var_length(100) + bytes_t{0x90, 60, 1}) +
             track(var_length(200) + tempo_event(250000) + var_length(300) + bytes_t{0x91, 61, 1}),
         {m(1510416, {0x90, 60, 1}, 0), m(1822916, {0x91, 61, 1}, 1)}},
        {"changes after the last note (was 17 µs early)",
         header(1, 2, 96) + track(conductor) +
             track(var_length(50) + bytes_t{0x90, 60, 1} + var_length(450) + bytes_t{0x80, 60, 0}),
         {m(260416, {0x90, 60, 1}, 1), m(2593750, {0x80, 60, 0}, 1)}},
        {"half a microsecond a tick: ticks apart at one time go in track order",
         header(1, 2, 960) +
             track(bytes_t{0x00} + tempo_event(480) + var_length(3) + bytes_t{0x90, 60, 1}) +
             track(var_length(2) + bytes_t{0x91, 61, 1} + var_length(1998) + bytes_t{0x81, 61, 0}),
         {m(1, {0x90, 60, 1}, 0), m(1, {0x91, 61, 1}, 1), m(1000, {0x81, 61, 0}, 1)}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path path = write_file(scratch() / "song.mid", row.file);
        for (const streamed_song_t& song :
             {streamed_song_t::from_bytes(text_of(row.file), "song.mid", {}),
              streamed_song_t::open_file(path, {})}) {
            EXPECT_EQ(all_of(song.reader()), row.messages);
            // Each row lists its latest message last, so the time known without reading the
            // messages can be checked against it.
            EXPECT_EQ(song.last_time_us(), row.messages.back().time_us);
        }
    }
}

// The pedal belongs to its channel: on a track of its own, it holds the notes of its channel on
// every other track, each note-off on its own track, right after the pedal comes up.
TEST(song_stream, a_pedal_on_its_own_track_holds_its_channels_notes_on_every_track) {
    const bytes_t file =
        header(1, 3, 96) + track({0x00, 0x90, 60, 1, 0x60, 0x80, 60, 0}) +
        track({0x30, 0x90, 64, 1, 0x60, 0x80, 64, 0, 0x00, 0x91, 67, 1, 0x10, 0x81, 67, 0}) +
        track({0x00, 0xB0, 64, 127, 0x83, 0x60, 0xB0, 64, 0});
    // The pedal is down on channel 1 from 0 to tick 480, at 2500000 µs. Note 60 is struck at time
    // 0 before the pedal message in track order, yet it is held because its release at tick 96
    // falls while the pedal is down. Note 67 is on channel 2 and ends at tick 160, 833333 µs, as
    // written. The two held releases follow the pedal in track order.
    const std::vector<timed_message_t> held = {
        m(0, {0x90, 60, 1}, 0),       m(0, {0xB0, 64, 127}, 2),     m(250000, {0x90, 64, 1}, 1),
        m(750000, {0x91, 67, 1}, 1),  m(833333, {0x81, 67, 0}, 1),  m(2500000, {0xB0, 64, 0}, 2),
        m(2500000, {0x80, 60, 0}, 0), m(2500000, {0x80, 64, 0}, 1),
    };
    const fs::path path = write_file(scratch() / "song.mid", file);
    for (const streamed_song_t& song :
         {streamed_song_t::from_bytes(text_of(file), "song.mid", {true, nullptr}),
          streamed_song_t::open_file(path, {true, nullptr})}) {
        EXPECT_EQ(all_of(song.reader()), held);
        EXPECT_EQ(song.message_count(), held.size());
        EXPECT_EQ(song.last_time_us(), 2500000u);
    }
    // Without the pedal each note ends where its track says.
    const std::vector<timed_message_t> plain = all_of(songtest::song_from(file).reader());
    // The pedal only moves releases and drops none, so both readings have the same number of
    // messages. Here note 60 ends at tick 96, 500000 µs.
    EXPECT_EQ(plain.size(), held.size());
    EXPECT_EQ(plain[2], m(250000, {0x90, 64, 1}, 1));
    EXPECT_EQ(plain[3], m(500000, {0x80, 60, 0}, 0));
}

// A file rewritten after opening (cp other.mid song.mid) ends the messages where a read finds
// it changed, whether the reader was made before or after; none comes from the other file,
// however late its messages are.
TEST(song_stream, a_file_changed_after_opening_ends_the_messages_and_says_so) {
    std::mt19937 rng(3);
    const bytes_t file = header(0, 1, 96) + track(random_events(rng, 40000, false));
    // Changes only bytes in the second half and leaves the final end of track event alone. The
    // size stays the same, so comparing sizes would not reveal the change.
    bytes_t same_size = file;
    for (std::size_t i = file.size() / 2; i < file.size() - 4; ++i)
        same_size[i] = file[i] == 0x3C ? 0x3D : file[i];
    // A note 2^28 - 1 ticks (some 16 days) after every other.
    const bytes_t late = header(0, 1, 96) + track(random_events(rng, 40000, false) +
                                                  bytes_t{0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 1});
    struct row_t {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const row_t rows[] = {
        {"cut to half", [&](const fs::path& p) { fs::resize_file(p, file.size() / 2); }},
        {"the same size, other bytes", [&](const fs::path& p) { write_file(p, same_size); }},
        {"another song, with a note days later", [&](const fs::path& p) { write_file(p, late); }},
    };
    for (const row_t& row : rows)
        for (const bool while_reading : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (while_reading ? ", while reading" : ""));
            const fs::path path = write_file(scratch() / "song.mid", file);
            const streamed_song_t song = streamed_song_t::open_file(path, {});
            // Optional because the reader is made either before or after the file changes,
            // depending on the run.
            std::optional<streamed_song_t::reader_t> reader;
            if (while_reading)
                reader.emplace(song.reader());
            std::uint64_t read = 0;
            // Takes 1000 messages before the change so that the reader is in the middle of the
            // file; without a reader yet, the loop does not run at all.
            for (; while_reading && read < 1000; reader->pop())
                ++read;
            row.change(path);
            if (!while_reading)
                reader.emplace(song.reader());
            // The duration was fixed when the song was opened. The note some 16 days later in the
            // replacement file would exceed it, so this catches messages taken from the wrong
            // file.
            for (; const timed_message_t* m = reader->peek(); reader->pop(), ++read)
                ASSERT_LE(m->time_us, song.duration_us());
            // Strictly fewer: a reader that delivered every message would not have noticed the
            // change.
            EXPECT_LT(read, song.message_count());
            ASSERT_TRUE(reader->problem());
            const std::string what = reader->problem()->what();
            // Position 0 means the text starts with the path; the byte after it depends on where
            // the read noticed, so it is not compared.
            EXPECT_EQ(what.find(path.string() + ": byte "), 0u) << what;
            EXPECT_NE(what.find(": expected a file that does not change while it is read"),
                      std::string::npos)
                << what;
        }
}

// Sparse files: their size costs no disk.
TEST(song_stream, streams_files_past_the_whole_file_limit_up_to_its_own) {
    const bytes_t song = header(0, 1, 96) + track({0x00, 0x90, 60, 1});
    const fs::path path = write_file(scratch() / "large.mid", song);
    // Extending the file fills it with zeros after the only track the header announces, so the one
    // note must still be found, at twice the limit for reading a file whole.
    fs::resize_file(path, max_midi_bytes * 2);
    EXPECT_EQ(streamed_song_t::open_file(path, {}).message_count(), 1u);

    fs::resize_file(path, max_streamed_midi_bytes + 1);
    try {
        streamed_song_t::open_file(path, {});
        ADD_FAILURE();
    } catch (const midi_error& error) {
        EXPECT_EQ(error.what(), path.string() + ": byte 1073741824: expected a file of at most "
                                                "1024 MiB (1073741824 bytes)");
    }
    // What is no MIDI file is said to be that, whatever its size.
    const fs::path other = write_file(scratch() / "other.mid", bytes_t(16, 'x'));
    // The same size that was refused above for being too large. Here the missing header has to be
    // reported instead, which requires looking at the first bytes before judging the size.
    fs::resize_file(other, max_streamed_midi_bytes + 1);
    try {
        streamed_song_t::open_file(other, {});
        ADD_FAILURE();
    } catch (const midi_error& error) {
        EXPECT_EQ(error.what(), other.string() + ": byte 0: expected a MIDI file header (MThd)");
    }
}

// A pipe can't be read twice: it is read whole, as read_file reads any file.
TEST(song_stream, reads_a_pipe_whole) {
    const bytes_t song = header(0, 1, 96) + track({0x00, 0x90, 60, 1, 0x10, 0x80, 60, 0});
    const fs::path fifo = scratch() / "song.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing waits until the other end is opened for reading, so the writer
    // needs a thread of its own. For the same reason it is joined only after open_file has
    // returned; joining earlier would wait for ever.
    std::thread writer([&] { write_file(fifo, song); });
    const streamed_song_t streamed = streamed_song_t::open_file(fifo, {});
    writer.join();
    EXPECT_EQ(all_of(streamed.reader()), all_of(songtest::song_from(song).reader()));
    EXPECT_EQ(streamed.message_count(), 2u);
}

// The allocated bytes as glibc's allocator counts them. The figure covers the whole process, so
// only differences between two readings say something about a song.
size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// The most heap a song's opening and reading ever held, sampled every 1000 messages.
size_t peak_heap(const fs::path& path, size_t& buffers) {
    // Taken before opening. The bytes the caller wrote to the file are a temporary that lives
    // until this function returns, so they are part of this figure and drop out of the difference.
    const size_t before = heap_in_use();
    const streamed_song_t song = streamed_song_t::open_file(path, {true, nullptr});
    streamed_song_t::reader_t reader = song.reader();
    buffers = reader.buffer_bytes();
    size_t peak = heap_in_use();
    for (std::uint64_t i = 0; reader.peek(); reader.pop(), ++i)
        if (i % 1000 == 0)
            peak = std::max(peak, heap_in_use());
    // The min keeps the unsigned difference at 0 instead of wrapping should the peak lie below the
    // starting figure.
    return peak - std::min(peak, before);
}

// Real performances change tempo every few notes: neither their tempo map nor their length may
// grow what opening and reading hold, whether the changes come in a track of their own or among
// the notes.
TEST(song_stream, memory_does_not_grow_with_the_song) {
    std::mt19937 rng(11);
    const bytes_t two_changes =
        track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x60, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90});
    // Makes a track of tempo changes only, with deltas below 16000 ticks and tempos from 400000 to
    // 599999 µs a quarter, so nearly every change differs from the one before.
    const auto conductor = [&](unsigned changes) {
        bytes_t out;
        for (unsigned i = 0; i < changes; ++i)
            append(out, var_length(static_cast<std::uint32_t>(rng() % 16000)) +
                            tempo_event(static_cast<std::uint32_t>(400000 + rng() % 200000)));
        return track(out);
    };
    struct layout_t {
        const char* what;
        std::function<bytes_t(unsigned events)> song_of;
    };
    // Each layout is built twice, with 40000 and with 400000 events a track. In the second, the
    // number of tempo changes grows from 10000 to 100000.
    const layout_t layouts[] = {
        {"two tempo changes",
         [&](unsigned events) {
             return header(1, 3, 96) + two_changes + track(random_events(rng, events, false)) +
                    track(random_events(rng, events, false));
         }},
        {"a change every four events, in a track of their own",
         [&](unsigned events) {
             return header(1, 3, 96) + conductor(events / 4) +
                    track(random_events(rng, events, false)) +
                    track(random_events(rng, events, false));
         }},
        {"changes among the notes of one track",
         [&](unsigned events) {
             return header(0, 1, 96) + track(random_events(rng, events, true));
         }},
    };
    for (const layout_t& layout : layouts) {
        SCOPED_TRACE(layout.what);
        size_t short_buffers = 0, long_buffers = 0;
        const size_t short_peak =
            peak_heap(write_file(scratch() / "short.mid", layout.song_of(40000)), short_buffers);
        const size_t long_peak =
            peak_heap(write_file(scratch() / "long.mid", layout.song_of(400000)), long_buffers);
        // Buffers depend on the number of tracks, not on their length: at most 64 KiB for each of
        // up to three tracks.
        EXPECT_EQ(long_buffers, short_buffers);
        EXPECT_LE(long_buffers, 3u * 64 * 1024);
        // Ten times the events may cost at most 64 KiB more. In the second layout 90000 more tempo
        // changes, at even one byte each, would pass that, so a map held in memory fails here.
        EXPECT_LE(long_peak, short_peak + 64 * 1024) << short_peak;
    }
}

} // namespace
} // namespace keyglow_core

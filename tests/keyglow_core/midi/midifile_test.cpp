/*
 * Feeds hand-built byte sequences to the MIDI file reader and compares the messages, times, bars
 * or error text that come out. Small builders nest to make a file: events go into a track, which
 * closes them with an end of track event, a chunk puts type and length in front, and a header
 * chunk leads. Malformed files are read from memory and from disk, and both must give the same
 * complaint. The writer is tested by reading its output back. Times rest on the MIDI default of
 * 500000 µs a quarter note until a tempo event says otherwise.
 */
#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"
#include "scratch_dir.h"
#include "song_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace keyglow_core {
namespace {

using songtest::song_from;
using songtest::tracks_of;
using bytes_t = std::vector<std::uint8_t>;

// Takes the left side by value and appends to that copy, so the shared event constants can be
// joined into many files without changing.
bytes_t operator+(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the lowest count bytes of value, highest first: 480 in two bytes is 01 E0. Higher bytes
// are dropped, so count has to be large enough for the value.
bytes_t big_endian(std::uint32_t value, int count) {
    bytes_t out;
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// Builds a MIDI variable-length number from its end: the last byte carries the low seven bits with
// the top bit clear, and each byte put before it has the top bit set. 240 gives 70, then 81 in
// front: 81 70. Zero still gives one byte, 00.
bytes_t var_length(std::uint32_t value) {
    bytes_t out{static_cast<std::uint8_t>(value & 0x7F)};
    for (value >>= 7; value != 0; value >>= 7)
        out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    return out;
}

// The length counts the body alone, not the eight bytes of type and length before it. No padding
// follows a body of odd size.
bytes_t chunk(const std::string& type, const bytes_t& body) {
    return bytes_t(type.begin(), type.end()) +
           big_endian(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// 14 bytes, so the first track chunk starts at byte 14 and its body at byte 22.
bytes_t header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
    // The three fields fall at bytes 8, 10 and 12, which are the offsets the malformed header rows
    // expect to see named.
    return chunk("MThd", big_endian(format, 2) + big_endian(tracks, 2) + big_endian(division, 2));
}

// The first byte is a delta of 0, so the track ends at the tick of its last event.
const bytes_t end_of_track = {0x00, 0xFF, 0x2F, 0x00};

// Rows that need a track cut short, or one that ends later than its last event, call chunk with
// MTrk directly instead.
bytes_t track(const bytes_t& events) {
    return chunk("MTrk", events + end_of_track);
}

// The bytes are copied into the fixed array of the message with no bounds check, so pass no more
// than a channel message holds. The length is the number passed, which lets a test build a message
// that is deliberately too short.
timed_message_t message(std::uint64_t time_us, std::initializer_list<std::uint8_t> bytes,
                        std::uint16_t track = 0) {
    timed_message_t m;
    m.time_us = time_us;
    std::copy(bytes.begin(), bytes.end(), m.bytes);
    m.length = static_cast<std::uint8_t>(bytes.size());
    m.track = track;
    return m;
}

// Turns the outcome into a string, so a read that unexpectedly succeeds shows up as a mismatch
// with the text "no error". An exception of another type passes through and fails the test.
template <class F> std::string error_text(F&& read) {
    try {
        read();
    } catch (const midi_error& error) {
        return error.what();
    }
    return "no error";
}

// The error of a song read from bytes; read from a file, streamed or whole, it must say the same.
std::string error_of(const bytes_t& file) {
    const std::string parsed = error_text([&] { song_from(file); });
    const std::filesystem::path path = scratchtest::scratch() / "t.mid";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the two reads below open the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string streamed = error_text([&] { streamed_song_t::open_file(path, {}); });
    const std::string whole = error_text([&] { streamed_song_t::read_file(path, {}); });
    // The songs go by different names, five characters of t.mid here and a full path there, so
    // both names are cut off before comparing. The min keeps substr from throwing when the text is
    // shorter than the name.
    EXPECT_EQ(streamed.substr(std::min(streamed.size(), path.string().size())),
              parsed.substr(std::min(parsed.size(), std::size_t(5))));
    EXPECT_EQ(whole, streamed);
    return parsed;
}

TEST(midi_file, reads_every_kind_of_channel_message_and_skips_the_rest) {
    const bytes_t events = {
        0x00, 0x90, 0x3C, 0x40,                   // note on at tick 0
        0x81, 0x70, 0x3C, 0x00,                   // running status, 240 ticks later
        0x00, 0xFF, 0x01, 0x03, 'a',  'b',  'c',  // text
        0x00, 0xC5, 0x07,                         // program change, two bytes
        0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7,       // SysEx
        0x00, 0xF7, 0x02, 0x01, 0x02,             // SysEx escape
        0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, // 1 s a quarter from tick 240
        0x83, 0x60, 0xBF, 0x07, 0x64,             // channel 16 at tick 720
        0x00, 0xF8,                               // stray clock byte between events
        0x00, 0x07, 0x7F,                         // running status survives it
        0x60, 0xE0, 0x00, 0x40,                   // pitch bend at tick 816
        0x00, 0xD3, 0x30,                         // channel pressure
    };
    const midi_song_t song = tracks_of(song_from(header(0, 1, 480) + track(events)));
    // With 480 ticks a quarter, tick 240 is at 250000 µs by the default tempo. From there a
    // quarter lasts 1 s, so the 480 ticks to tick 720 add 1000000 µs and the 96 ticks to tick 816
    // add 200000. A note on with velocity 0 comes out as it stands, not turned into a note off.
    const std::vector<timed_message_t> expected = {
        message(0, {0x90, 0x3C, 0x40}),       message(250000, {0x90, 0x3C, 0x00}),
        message(250000, {0xC5, 0x07}),        message(1250000, {0xBF, 0x07, 0x64}),
        message(1250000, {0xBF, 0x07, 0x7F}), message(1450000, {0xE0, 0x00, 0x40}),
        message(1450000, {0xD3, 0x30}),
    };
    ASSERT_EQ(song.track_count(), 1u);
    EXPECT_EQ(song.tracks[0], expected);
    EXPECT_EQ(song.duration_us, 1450000u);
}

TEST(midi_file, tempo_changes_in_any_track_time_all_tracks) {
    // Track 0 sets 250 ms a quarter; track 1 slows to 1 s a quarter at tick 960.
    const bytes_t first = {0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90,         // 250000
                           0x83, 0x60, 0x90, 0x40, 0x7F,                     // tick 480
                           0x87, 0x40, 0x80, 0x40, 0x00};                    // tick 1440
    const bytes_t second = {0x87, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}; // tick 960
    const midi_song_t song = tracks_of(song_from(header(1, 2, 480) + track(first) + track(second)));
    ASSERT_EQ(song.track_count(), 2u);
    // Tick 480 is one quarter at 250 ms. Tick 1440 is two quarters at 250 ms, up to the change at
    // tick 960, and one at 1 s: 500000 + 1000000 µs. The reader therefore has to know the tempo of
    // track 1 before it can time the end of track 0.
    EXPECT_EQ(song.tracks[0], (std::vector{message(250000, {0x90, 0x40, 0x7F}),
                                           message(1500000, {0x80, 0x40, 0x00})}));
    EXPECT_TRUE(song.tracks[1].empty());
    EXPECT_EQ(song.duration_us, 1500000u);
}

TEST(midi_file, smpte_divisions_count_real_time_and_ignore_tempo) {
    struct row_t {
        int fps;
        std::uint8_t ticks_per_frame;
        std::uint32_t ticks;
        std::uint64_t expected_us;
    };
    // Ticks a second are frames times ticks per frame: 24 * 4 = 96, so 96 ticks last 1 s, and 30 *
    // 100 = 3000, so 300 ticks last 0.1 s. A rate of 29 stands for 30 frames in 1.001 s, hence the
    // extra 1000 µs.
    const row_t rows[] = {
        {24, 4, 96, 1000000},
        {25, 40, 1000, 1000000},
        {30, 100, 300, 100000},
        {29, 1, 30, 1001000}, // 29.97 frames a second
    };
    for (const row_t& row : rows) {
        // The high byte holds the negated frame rate in two's complement: 25 becomes E7, and with
        // 40 ticks a frame the division is E728. The inner cast cuts the negative number to eight
        // bits before the shift.
        const auto division = static_cast<std::uint16_t>(static_cast<std::uint8_t>(-row.fps) << 8 |
                                                         row.ticks_per_frame);
        // The tempo event of 1 s a quarter comes first, so a reader that applied it to SMPTE time
        // would miss the expected times.
        const bytes_t events = bytes_t{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40} +
                               var_length(row.ticks) + bytes_t{0x90, 0x3C, 0x40};
        const midi_song_t song = tracks_of(song_from(header(1, 1, division) + track(events)));
        ASSERT_EQ(song.tracks[0].size(), 1u) << row.fps;
        EXPECT_EQ(song.tracks[0][0].time_us, row.expected_us) << row.fps;
    }
}

TEST(midi_file, skips_unknown_chunks_and_takes_the_latest_track_end_as_duration) {
    // The header counts only the two MTrk chunks, though four chunks follow it. The unknown chunk
    // has an odd length and no padding, so the next one starts straight after its third byte.
    const bytes_t file = header(1, 2, 96) + chunk("XFIH", {1, 2, 3}) +
                         chunk("MTrk", {0x60, 0xFF, 0x2F, 0x00}) + chunk("JUNK", {}) +
                         chunk("MTrk", {0x00, 0x91, 0x30, 0x20, 0x83, 0x60, 0xFF, 0x2F, 0x00});
    const midi_song_t song = tracks_of(song_from(file));
    ASSERT_EQ(song.track_count(), 2u);
    EXPECT_EQ(song.tracks[1], std::vector{message(0, {0x91, 0x30, 0x20}, 1)});
    EXPECT_EQ(song.duration_us, 2500000u); // 480 ticks at 96 a quarter
}

TEST(midi_file, merge_is_in_time_order_and_by_track_for_equal_times) {
    midi_song_t song;
    song.tracks = {
        {message(0, {0x90, 1, 1}, 0), message(100, {0x90, 2, 1}, 0), message(100, {0x80, 2, 0}, 0)},
        {message(50, {0x91, 3, 1}, 1), message(100, {0x91, 4, 1}, 1)},
        {message(100, {0x92, 5, 1}, 2)}};
    // At time 100 both messages of track 0 come first, in their own order, although the second is
    // a release; then tracks 1 and 2 follow. Sorting by kind of message would break this.
    const std::vector<timed_message_t> expected = {
        message(0, {0x90, 1, 1}, 0),   message(50, {0x91, 3, 1}, 1),  message(100, {0x90, 2, 1}, 0),
        message(100, {0x80, 2, 0}, 0), message(100, {0x91, 4, 1}, 1), message(100, {0x92, 5, 1}, 2),
    };
    std::vector<timed_message_t> merged;
    const streamed_song_t built = streamed_song_t::from_song(song);
    // peek returns null once the messages run out, which ends the loop; each message is copied out
    // before pop moves the reader on.
    for (auto reader = built.reader(); const timed_message_t* m = reader.peek(); reader.pop())
        merged.push_back(*m);
    EXPECT_EQ(merged, expected);
}

TEST(midi_file, writer_output_reads_back_unchanged) {
    midi_song_t song;
    // The largest four-byte delta is 2^28 - 1 = 268435455. The empty track in the middle has to
    // survive, or the third would come back as track 1, and the duration lies 1 s past the last
    // message, so it cannot be rebuilt from the messages alone.
    song.tracks = {{message(0, {0x90, 60, 100}, 0), message(0, {0xC0, 5}, 0),
                    message(1, {0x80, 60, 0}, 0),
                    // longer than a four-byte delta can hold
                    message(300'000'000, {0xEF, 0x7F, 0x7F}, 0)},
                   {},
                   {message(123456, {0xDA, 0x11}, 2), message(123457, {0xB3, 7, 127}, 2)}};
    song.duration_us = 301'000'000;
    EXPECT_EQ(tracks_of(song_from(write_midi(song), "written")), song);
    EXPECT_EQ(tracks_of(streamed_song_t::from_song(song)), song);
}

// Each song breaks one rule: a note on lacks its velocity, a data byte is above 7F, the first byte
// is no status, the status is not a channel message, time runs backwards, or there is no track at
// all. The exception is std::invalid_argument because the argument is at fault, not a file.
TEST(midi_file, writer_rejects_what_it_cannot_write) {
    midi_song_t incomplete;
    incomplete.tracks = {{message(0, {0x90, 60})}};
    midi_song_t data_high;
    data_high.tracks = {{message(0, {0x90, 60, 0x80})}};
    midi_song_t no_status;
    no_status.tracks = {{message(0, {0x60, 60, 1})}};
    midi_song_t system;
    system.tracks = {{message(0, {0xF2, 1, 1})}};
    midi_song_t backwards;
    backwards.tracks = {{message(10, {0x90, 60, 1}), message(5, {0x80, 60, 0})}};
    midi_song_t no_tracks;
    for (const midi_song_t* song :
         {&incomplete, &data_high, &no_status, &system, &backwards, &no_tracks})
        EXPECT_THROW(write_midi(*song), std::invalid_argument);
}

// Bytes that push the time past 2^64 µs at the slowest tempo and finest division.
bytes_t huge_time() {
    // The tempo is 16777215 µs a quarter and each delta 2^28 - 1 ticks, carried by an empty text
    // event. At one tick a quarter a delta adds just under 2^52 µs, so 4096 of them stay just
    // below 2^64 and 5000 pass it. The tick count itself stays near 2^40, so it is the time that
    // overflows.
    bytes_t events = {0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 5000; ++i)
        events = events + bytes_t{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00};
    return events;
}

TEST(midi_file, malformed_files_name_the_byte_and_what_was_expected) {
    const bytes_t one = header(0, 1, 96);
    const bytes_t overflow = huge_time();
    // A further tempo change at a time already out of range; it precedes the end of track, so the
    // error has to name the tempo change instead.
    const bytes_t late_tempo = overflow + bytes_t{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    struct row_t {
        const char* name;
        bytes_t file;
        std::string message;
    };
    // Offsets count from the start of the file. A bad length is named at its length field, 18 for
    // the first track, and an event at its status byte: a delta at 22 puts the status at 23. Data
    // running past its track is named where the data starts. A missing track is named at the end
    // of the file: two empty tracks of 12 bytes after the 14-byte header give 38.
    const row_t rows[] = {
        {"empty", {}, "byte 0: expected a MIDI file header (MThd), got an empty file"},
        {"not midi", chunk("RIFF", {0, 0, 0, 0, 0, 0}),
         "byte 0: expected a MIDI file header (MThd)"},
        {"cut header",
         {'M', 'T', 'h', 'd', 0, 0},
         "byte 6: expected a chunk length, got the end of the file"},
        {"header below 6", chunk("MThd", {0, 0, 0, 1, 0}) + track({}),
         "byte 4: expected a header length of at least 6, got 5"},
        {"header past end", bytes_t{'M', 'T', 'h', 'd', 0, 0, 0, 0xFF, 0, 0, 0, 1, 0, 96},
         "byte 4: expected a chunk length of 255 within the file (bytes left: 6)"},
        {"format 2", header(2, 1, 96) + track({}),
         "byte 8: expected format 0 or 1 (format 2, independent patterns, is not supported)"},
        {"format 7", header(7, 1, 96) + track({}), "byte 8: expected format 0 or 1, got 7"},
        {"format 0, two tracks", header(0, 2, 96) + track({}) + track({}),
         "byte 10: expected one track in a format 0 file, got 2"},
        {"no tracks", header(1, 0, 96), "byte 10: expected at least one track, got 0"},
        {"division 0", header(0, 1, 0) + track({}), "byte 12: expected a non-zero division"},
        {"23 frames a second", header(0, 1, 0xE90A) + track({}),
         "byte 12: expected an SMPTE rate of 24, 25, 29 or 30 frames per second, got 23"},
        {"no ticks a frame", header(0, 1, 0xE700) + track({}),
         "byte 12: expected a non-zero number of ticks per SMPTE frame"},
        {"track past end", one + bytes_t{'M', 'T', 'r', 'k', 0, 0, 0, 100, 0, 0xFF, 0x2F, 0},
         "byte 18: expected a chunk length of 100 within the file (bytes left: 4)"},
        {"five-byte number", one + track({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 1, 1}),
         "byte 22: expected a variable-length number of at most 4 bytes"},
        {"running status first", one + track({0x00, 0x3C, 0x40}),
         "byte 23: expected a status byte (running status with no status before it), got 3C"},
        {"running status after meta",
         one + track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C, 0x00}),
         "byte 31: expected a status byte (running status with no status before it), got 3C"},
        {"running status after SysEx",
         one + track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x00}),
         "byte 31: expected a status byte (running status with no status before it), got 3C"},
        {"no end of track", one + chunk("MTrk", {0x00, 0x90, 0x3C, 0x40}),
         "byte 26: expected an end of track event (FF 2F 00) before the chunk ends"},
        {"fewer tracks", header(1, 3, 96) + track({}) + track({}),
         "byte 38: expected 3 track chunks (MTrk) as the header says, found 2"},
        {"count far past the file", header(1, 65535, 96) + track({}),
         "byte 26: expected 65535 track chunks (MTrk) as the header says, found 1"},
        {"tempo 0", one + track({0x00, 0xFF, 0x51, 0x03, 0, 0, 0}),
         "byte 23: expected a non-zero tempo"},
        {"short tempo", one + track({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}),
         "byte 23: expected a tempo event with 3 bytes of data, got 2"},
        {"SysEx past track", one + chunk("MTrk", {0x00, 0xF0, 0x05, 0x01, 0x02}),
         "byte 25: expected SysEx data of 5 bytes within the track chunk (bytes left: 2)"},
        {"meta past track", one + chunk("MTrk", {0x00, 0xFF, 0x01, 0x09, 0x41}),
         "byte 26: expected meta event data of 9 bytes within the track chunk (bytes left: 1)"},
        {"cut note", one + chunk("MTrk", {0x00, 0x90, 0x3C}),
         "byte 25: expected a data byte (00..7F), got the end of the track chunk"},
        {"clock inside a note", one + track({0x00, 0x90, 0x3C, 0xF8, 0x40}),
         "byte 25: expected a data byte (00..7F), got F8"},
        {"system common", one + track({0x00, 0xF2, 0x00, 0x00}),
         "byte 23: expected an event (a channel message, FF, F0 or F7), got F2"},
        {"end past 2^64 us", header(0, 1, 1) + track(overflow),
         "byte " + std::to_string(22 + overflow.size() + 1) +
             ": expected an end of track within 2^64 microseconds"},
        {"tempo past 2^64 us", header(0, 1, 1) + track(late_tempo),
         "byte " + std::to_string(22 + overflow.size() + 1) +
             ": expected a tempo change within 2^64 microseconds"},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(error_of(row.file), "t.mid: " + row.message) << row.name;
}

// Division 96, 500000 µs a quarter until a tempo change: a 4/4 bar is 2 s.
TEST(midi_file, bars_follow_time_signatures_over_the_tempo_map) {
    // The denominator is stored as a power of two: 2 means quarters and 3 means eighths. These
    // events carry no delta, so each use has to put one in front.
    const bytes_t three_four = {0xFF, 0x58, 0x04, 3, 2, 24, 8};
    const bytes_t six_eight = {0xFF, 0x58, 0x04, 6, 3, 24, 8};
    const bytes_t faster = {0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90}; // 250000 µs a quarter
    struct row_t {
        const char* what;
        bytes_t file;
        std::vector<bar_t> bars;
    };
    // A bar is listed by its start, and one that would start just as the song ends is left out:
    // eight quarters of 4/4 last 4 s and give bars at 0 and 2 s only. A 6/8 bar is three quarters
    // long, 750000 µs at the faster tempo. In the two-track row the tempo doubles at 2 s, inside
    // the second 3/4 bar, so that bar lasts 500000 + 500000 µs and the next starts at 2.5 s.
    const std::vector<row_t> rows = {
        {"no signature is 4/4",
         header(0, 1, 96) + track(var_length(96 * 8) + bytes_t{0x90, 60, 1}),
         {{0, 4, 4}, {2'000'000, 4, 4}}},
        {"3/4 from the start",
         header(0, 1, 96) +
             track(bytes_t{0} + three_four + var_length(96 * 6) + bytes_t{0x90, 60, 1}),
         {{0, 3, 4}, {1'500'000, 3, 4}}},
        {"6/8 after one 4/4 bar, then twice the tempo",
         header(0, 1, 96) + track(var_length(96 * 4) + six_eight + bytes_t{0} + faster +
                                  var_length(96 * 6) + bytes_t{0x90, 60, 1}),
         {{0, 4, 4}, {2'000'000, 6, 8}, {2'750'000, 6, 8}}},
        {"a change inside a bar starts the next bar there",
         header(0, 1, 96) +
             track(var_length(96 * 2) + three_four + var_length(96 * 3) + bytes_t{0x90, 60, 1}),
         {{0, 4, 4}, {1'000'000, 3, 4}}},
        {"the tempo in one track, the signature in a later one",
         header(1, 2, 96) +
             track(var_length(96 * 4) + faster + var_length(96 * 8) + bytes_t{0x90, 60, 1}) +
             track(bytes_t{0} + three_four),
         {{0, 3, 4}, {1'500'000, 3, 4}, {2'500'000, 3, 4}, {3'250'000, 3, 4}}},
        {"SMPTE time has no bars",
         header(0, 1, 0xE728) + track(var_length(4000) + bytes_t{0x90, 60, 1}),
         {}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts with a bar no song here has, so the test also shows that reading replaces the old
        // contents, even with an empty list for SMPTE time.
        std::vector<bar_t> bars{{1, 1, 1}};
        song_from(row.file, "bars.mid", {false, &bars});
        EXPECT_EQ(bars, row.bars);
    }
}

TEST(midi_file, reads_from_disk_and_names_the_file_it_cannot_read) {
    const auto dir = scratchtest::scratch();
    const auto path = dir / "one.mid";
    {
        const bytes_t file = header(0, 1, 96) + track({0x00, 0x90, 0x3C, 0x40});
        // The enclosing block closes the stream, so the bytes are on disk before the file is read
        // below.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    EXPECT_EQ(tracks_of(streamed_song_t::read_file(path, {})).tracks.at(0),
              std::vector{message(0, {0x90, 0x3C, 0x40})});

    const auto missing = dir / "missing.mid";
    // Both ways of reading must give the same text, with the path in front and byte 0 as the
    // place, since no byte was read.
    for (const auto& [where, expected] :
         {std::pair{missing, missing.string() + ": byte 0: expected an existing file"},
          std::pair{dir, dir.string() + ": byte 0: expected a file, not a directory"}}) {
        EXPECT_EQ(error_text([&] { streamed_song_t::read_file(where, {}); }), expected);
        EXPECT_EQ(error_text([&] { streamed_song_t::open_file(where, {}); }), expected);
    }
}

// An endless stream is read no further than its first bytes when they are no header, and a
// stream with a header no further than the limit.
TEST(midi_file, reads_no_more_than_it_needs_to_refuse_a_file) {
    for (const auto& read : {&streamed_song_t::read_file, &streamed_song_t::open_file})
        EXPECT_EQ(error_text([&] { read("/dev/zero", {}); }),
                  "/dev/zero: byte 0: expected a MIDI file header (MThd)");
    const auto path = scratchtest::scratch() / "large.mid";
    bytes_t file = header(0, 1, 96);
    // The two sizes straddle the limit: 67108864 bytes may be parsed, one more may not.
    for (const std::size_t size : {max_midi_bytes, max_midi_bytes + 1}) {
        SCOPED_TRACE(size);
        // Growing the vector fills it with zeros after the header, so neither file is valid and
        // both reads have to throw. Only the text of the error tells a refusal for size from a
        // failed parse.
        file.resize(size);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        try {
            streamed_song_t::read_file(path, {});
            ADD_FAILURE();
        } catch (const midi_error& error) {
            // At the limit the parser reads it (and finds a chunk of zeros); past it, it is
            // refused unread.
            const std::string limit = path.string() + ": byte 67108864: expected a file of at "
                                                      "most 64 MiB (67108864 bytes)";
            if (size > max_midi_bytes)
                EXPECT_EQ(error.what(), limit);
            else
                EXPECT_NE(error.what(), limit);
        }
    }
}

} // namespace
} // namespace keyglow_core

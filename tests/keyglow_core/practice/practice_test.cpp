// Practice on its own: which notes make up the part, what the keys show, how presses count.
#include "keyglow_core/practice/practice.h"
#include "smf_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace keyglow_core {
namespace {

// The channel counts from 1, as people do, and goes into the status byte less one: channel 2 gives
// 0x91. The track counts from 0, so track 0 here is track 1 in a part_choice_t.
timed_message_t note_on(std::uint64_t t, std::uint8_t note, std::uint8_t channel = 1,
                        std::uint16_t track = 0) {
    timed_message_t m;
    m.time_us = t;
    m.bytes[0] = std::uint8_t(0x90 | (channel - 1));
    m.bytes[1] = note;
    m.bytes[2] = 100;
    m.length = 3;
    m.track = track;
    return m;
}

channel_message_t key(std::uint8_t status, std::uint8_t note, std::uint8_t velocity = 100) {
    return three_byte_message(status, note, velocity);
}

// Spreads the messages over the tracks they name, each track keeping the order given, so the
// messages of one track must come in time order. The duration is given apart because a song may
// run on after its last note.
streamed_song_t song_of(std::vector<timed_message_t> messages, std::uint64_t duration) {
    midi_song_t song;
    for (const timed_message_t& m : messages) {
        // Grows the list up to the track named; a track number left out becomes an empty track.
        if (song.tracks.size() <= m.track)
            song.tracks.resize(m.track + 1u);
        song.tracks[m.track].push_back(m);
    }
    song.duration_us = duration;
    return streamed_song_t::from_song(song);
}

// The direct-note colors the practice has set so far, by MIDI note.
struct shown_t {
    std::map<unsigned, unsigned> colors;
    std::vector<channel_message_t> to_agent;
    // Applies what was put out since the last call and then clears it, so that nothing is applied
    // twice. The colors stay between calls, as they would on the keys.
    void take(practice_output_t& out) {
        for (const setter_call_t& call : out.setters) {
            // std::get throws if the practice sends any other kind of setter, which fails the
            // test. Setter notes count from 1, so MIDI note 60 arrives as 61.
            const auto& note = std::get<set_note_t>(call);
            // Color 0 turns a key off. Removing its entry makes an empty map mean that every key
            // is dark.
            if (note.color)
                colors[note.note - 1] = note.color;
            else
                colors.erase(note.note - 1);
        }
        to_agent.insert(to_agent.end(), out.to_agent.begin(), out.to_agent.end());
        out.clear();
    }
};

TEST(practice, the_part_is_chosen_by_track_channel_and_hand_and_grouped_into_chords) {
    const streamed_song_t song = song_of({note_on(0, 48, 2, 1), note_on(0, 60), note_on(20'000, 64),
                                          note_on(500'000, 67), note_on(500'000, 40, 2, 1)},
                                         1'000'000);
    struct row_t {
        const char* what;
        part_choice_t choice;
        std::vector<chord_t> chords;
        std::size_t accompaniment;
    };
    // Notes 20 ms apart form one chord, which starts at its earliest note while each note keeps
    // its own time. Within a chord the notes go from low to high. The split note belongs to the
    // right hand: with a split at 60, note 60 is not in the left hand's part. Whatever the choice
    // leaves out becomes accompaniment, so the two always add up to the five notes of the song.
    const std::vector<row_t> rows = {
        {"everything",
         {},
         {{0, {48, 60, 64}, {0, 0, 20'000}}, {500'000, {40, 67}, {500'000, 500'000}}},
         0},
        {"track 1",
         {{1}, {}, hand_t::both, 60},
         {{0, {60, 64}, {0, 20'000}}, {500'000, {67}, {500'000}}},
         2},
        {"channel 2", {{}, {2}, hand_t::both, 60}, {{0, {48}, {0}}, {500'000, {40}, {500'000}}}, 3},
        {"left hand", {{}, {}, hand_t::left, 60}, {{0, {48}, {0}}, {500'000, {40}, {500'000}}}, 3},
        {"right hand from 64",
         {{}, {}, hand_t::right, 64},
         {{20'000, {64}, {20'000}}, {500'000, {67}, {500'000}}},
         3},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        const practice_part_t part = practice_part_of(song, row.choice, 0, song.duration_us());
        EXPECT_EQ(part.chords, row.chords);
        EXPECT_EQ(part.accompaniment.size(), row.accompaniment);
    }
    // A choice or a range that holds no note is an error, not an empty part: nothing is on channel
    // 5, and nothing starts after 600 ms.
    EXPECT_THROW(practice_part_of(song, {{}, {5}, hand_t::both, 60}, 0, 1'000'000), practice_error);
    EXPECT_THROW(practice_part_of(song, {}, 600'000, 1'000'000), practice_error);
}

TEST(practice, bars_give_the_range_and_bad_bars_are_refused) {
    const std::vector<bar_t> bars = {{0, 4, 4}, {2'000'000, 4, 4}, {4'000'000, 3, 4}};
    // Bars count from 1 and both ends are included. A range ends where the following bar begins,
    // and after the last bar at the song's end, here 5.5 s.
    EXPECT_EQ(bar_range(bars, 2, 2, 5'500'000),
              (std::pair<std::uint64_t, std::uint64_t>{2'000'000, 4'000'000}));
    EXPECT_EQ(bar_range(bars, 2, 3, 5'500'000),
              (std::pair<std::uint64_t, std::uint64_t>{2'000'000, 5'500'000}));
    // Bar 0, a range that runs backwards, and a bar past the last of the three.
    for (auto [from, to] : {std::pair{0u, 1u}, {2u, 1u}, {1u, 4u}})
        EXPECT_THROW(bar_range(bars, from, to, 5'500'000), practice_error) << from << ".." << to;
    EXPECT_THROW(bar_range({}, 1, 1, 1000), practice_error);
}

TEST(practice, wait_mode_holds_the_song_at_each_chord_until_it_is_complete) {
    const streamed_song_t song =
        song_of({note_on(0, 60), note_on(0, 64), note_on(1'000'000, 67)}, 2'000'000);
    practice_options_t options;
    // With a lead of 5 s the note at 1 s is shown as coming from the start; the lead decides how
    // early that happens.
    options.lead_us = 5'000'000;
    practice_t p(practice_part_of(song, {}, 0, song.duration_us()), options);
    practice_output_t out;
    shown_t shown;
    const practice_colors_t c;

    // The first advance puts out the opening colors; no key has been pressed yet.
    p.advance(0, out);
    shown.take(out);
    EXPECT_EQ(shown.colors,
              (std::map<unsigned, unsigned>{{60, c.now}, {64, c.now}, {67, c.coming}}));

    p.play(100'000, key(0x90, 62), out); // wrong: the song stays
    p.play(200'000, key(0x90, 60), out);
    p.play(250'000, key(0x90, 60), out); // again: still right, counted once
    EXPECT_EQ(out.to_agent.back(), key(0x90, 60));
    // Almost 3 s pass with note 64 still to play. The song must not move, while note 60, which is
    // done, goes dark.
    p.advance(3'000'000, out);
    shown.take(out);
    EXPECT_EQ(p.song_time_us(), 0u) << "one note of the chord is still to play";
    EXPECT_EQ(shown.colors, (std::map<unsigned, unsigned>{{64, c.now}, {67, c.coming}}));

    p.play(3'100'000, key(0x90, 64), out);
    // The chord was completed at 3.1 s, so 400 ms of song have passed by 3.5 s. The time spent
    // waiting is not made up.
    p.advance(3'500'000, out);
    EXPECT_EQ(p.song_time_us(), 400'000u) << "on from the chord at tempo";
    // At tempo the song would be at 1.4 s by now, but it stops at the chord at 1 s.
    p.advance(4'500'000, out);
    shown.take(out);
    EXPECT_EQ(p.song_time_us(), 1'000'000u) << "and waiting at the next";
    EXPECT_EQ(shown.colors, (std::map<unsigned, unsigned>{{67, c.now}}));

    // The song goes on from 1 s at 4.6 s and has another second to run, so it ends at 5.6 s,
    // before the next advance.
    p.play(4'600'000, key(0x90, 67), out);
    p.advance(5'700'000, out);
    EXPECT_TRUE(p.done());
    p.finish(5'100'000, out);
    shown.take(out);
    EXPECT_TRUE(shown.colors.empty());
    const loop_summary_t total = p.summary().total();
    // Note 60 was pressed twice, yet asked and right both stay at 3: a repeated right note is
    // neither a second hit nor a wrong one.
    EXPECT_EQ(total.asked, 3u);
    EXPECT_EQ(total.right, 3u);
    EXPECT_EQ(total.wrong, 1u);
    EXPECT_EQ(total.missed, 0u);
    // Right notes reach the agent on channel 1, wrong ones on channel 2.
    ASSERT_GE(shown.to_agent.size(), 2u);
    // The first message is the wrong note 62. The player sent it on channel 1 and the practice
    // moved it to channel 2.
    EXPECT_EQ(shown.to_agent[0].bytes[0], 0x91);
    EXPECT_EQ(shown.to_agent[1].bytes[0], 0x90);
}

TEST(practice, follow_mode_times_each_right_note_and_counts_the_missed) {
    const streamed_song_t song = song_of(
        {note_on(1'000'000, 60), note_on(2'000'000, 62), note_on(3'000'000, 64)}, 4'000'000);
    practice_options_t options;
    options.mode = practice_mode_t::follow;
    options.speed = 0.5; // the song's second is two seconds of the run
    practice_t p(practice_part_of(song, {}, 0, song.duration_us()), options);
    practice_output_t out;
    // At half speed the note at 1 s of the song is due at 2 s of the run. Lateness is measured in
    // the player's time: 40 ms here, although that is only 20 ms of song.
    p.play(2'000'000 + 40'000, key(0x90, 60), out);  // 40 ms late
    p.play(4'000'000 - 100'000, key(0x90, 62), out); // 100 ms early
    p.play(5'000'000, key(0x90, 70), out);           // wrong
    // 64 is never played: missed once its window has passed.
    for (std::uint64_t t = 0; t <= 10'000'000 && !p.done(); t += 1000)
        p.advance(t, out);
    EXPECT_TRUE(p.done());
    const loop_summary_t total = p.summary().total();
    EXPECT_EQ(total.asked, 3u);
    EXPECT_EQ(total.right, 2u);
    EXPECT_EQ(total.wrong, 1u);
    EXPECT_EQ(total.missed, 1u);
    // Only right notes have a timing, so the wrong and the missed one add no entry. The check must
    // stop the test, because the entries are read by index below.
    ASSERT_EQ(total.timing_ms.size(), 2u);
    EXPECT_NEAR(total.timing_ms[0], 40, 1);
    EXPECT_NEAR(total.timing_ms[1], -100, 1);
    // The mean of 40 and -100 is -30. Both lie 70 from it, which makes the spread 70, a standard
    // deviation over the notes played.
    EXPECT_NEAR(total.mean_ms(), -30, 1);
    EXPECT_NEAR(total.spread_ms(), 70, 1);
}

TEST(practice, a_loop_counts_each_pass_and_stops_after_its_passes) {
    const streamed_song_t song = song_of({note_on(0, 60), note_on(500'000, 62)}, 1'000'000);
    practice_options_t options;
    options.loop = true;
    options.loops = 2;
    practice_t p(practice_part_of(song, {}, 0, song.duration_us()), options);
    practice_output_t out;
    std::uint64_t t = 0;
    // In the first pass the song starts at 10 ms, reaches the second note at 510 ms and waits
    // until 620 ms. Its last half second ends at 1.12 s, so the advance at 1.22 s is already in
    // the second pass, where the song waits for note 60 again.
    for (int pass = 0; pass < 2; ++pass) {
        p.play(t += 10'000, key(0x90, 60), out);
        p.play(t += 10'000, key(0x90, 61), out);
        p.play(t += 600'000, key(0x90, 62), out);
        p.advance(t += 600'000, out);
    }
    EXPECT_TRUE(p.done());
    ASSERT_EQ(p.summary().loops.size(), 2u);
    for (const loop_summary_t& loop : p.summary().loops) {
        EXPECT_EQ(loop.asked, 2u);
        EXPECT_EQ(loop.right, 2u);
        // A wrong press belongs to the pass in which it was played.
        EXPECT_EQ(loop.wrong, 1u);
    }
    EXPECT_NE(p.summary().text().find("loop 2: notes asked 2, right 2, wrong 1, missed 0"),
              std::string::npos)
        << p.summary().text();
    EXPECT_EQ(p.summary().json(),
              R"({"mode":"wait","total":{"asked":4,"right":4,"wrong":2,"missed":0},"loops":[)"
              R"({"asked":2,"right":2,"wrong":1,"missed":0},)"
              R"({"asked":2,"right":2,"wrong":1,"missed":0}]})"
              "\n");
    // Until stopped, with nothing played: each pass the song ran through counts.
    options.mode = practice_mode_t::follow;
    // 0 passes means a loop without end, so finish has to close the last one.
    options.loops = 0;
    practice_t idle(practice_part_of(song, {}, 0, song.duration_us()), options);
    // 2.4 s hold two whole passes and the first 400 ms of a third. Only the note at its start was
    // due by then, so the third pass asks 1 note and the total is 5, not 6.
    for (t = 0; t <= 2'400'000; t += 1000)
        idle.advance(t, out);
    idle.finish(t, out);
    EXPECT_EQ(idle.summary().text(), "notes asked 5, right 0, wrong 0, missed 5\n"
                                     "  loop 1: notes asked 2, right 0, wrong 0, missed 2\n"
                                     "  loop 2: notes asked 2, right 0, wrong 0, missed 2\n"
                                     "  loop 3: notes asked 1, right 0, wrong 0, missed 1\n");
}

TEST(practice, finishing_early_counts_the_due_notes_as_missed_and_darkens_every_key) {
    const streamed_song_t song = song_of({note_on(0, 60), note_on(0, 64)}, 1'000'000);
    // The default options are wait mode without a loop, so the song is still at the chord when it
    // is finished.
    practice_t p(practice_part_of(song, {}, 0, song.duration_us()), {});
    practice_output_t out;
    shown_t shown;
    p.play(1000, key(0x90, 60), out);
    p.finish(2000, out);
    shown.take(out);
    EXPECT_EQ(p.summary().total().missed, 1u);
    EXPECT_TRUE(shown.colors.empty());
    // The player never released note 60. The practice sends the note-off itself, as the note would
    // otherwise go on sounding.
    EXPECT_EQ(shown.to_agent.back().bytes[0], 0x80) << "the held note is let go";
}

// --- Played as a pianist plays ------------------------------------------------------------------

timed_message_t note_off(std::uint64_t t, std::uint8_t note) {
    // Made from note_on so that both carry the same channel and track; the status byte set below
    // is a note-off on channel 1.
    timed_message_t m = note_on(t, note);
    m.bytes[0] = 0x80;
    m.bytes[2] = 0;
    return m;
}

// How a host hands the player's notes on. A take: each note at its own time, the song ticked
// every millisecond. Live: the notes of a JACK cycle arrive together and are handed on at the
// host's next step.
struct host_t {
    const char* what;
    // The time between two advances of the song. It is no divisor of the live cycle, so the delay
    // from a press to its step varies from cycle to cycle.
    std::uint64_t step_us;
    std::uint64_t cycle_us; // 0: each note at its own time
};
constexpr host_t take_host{"a take", 1000, 0};
constexpr host_t live_host{"live", 1000, 5333};

// The take played into a practice as the host plays it, up to end_us or until it is done.
struct run_t {
    practice_summary_t summary;
    std::uint64_t done_us = 0; // when the practice was done; 0: it was stopped
};

// Each step first hands on the notes heard by then and only afterwards advances the song. The
// other way round, the song would already have moved past a note that arrives in time. The output
// is dropped, since callers look at the counts only.
run_t play(const practice_part_t& part, const practice_options_t& options,
           const std::vector<timed_message_t>& take, const host_t& host, std::uint64_t end_us) {
    practice_t p(part, options);
    practice_output_t out;
    std::size_t next = 0;
    std::uint64_t t = 0;
    for (;; t += host.step_us) {
        for (; next < take.size(); ++next) {
            // A live note arrives at the end of the cycle it falls in: one at 100 us is heard at
            // 5333 us and handed on at the step at 6000 us. One exactly on a cycle's start waits
            // for that whole cycle.
            const std::uint64_t heard =
                host.cycle_us ? (take[next].time_us / host.cycle_us + 1) * host.cycle_us
                              : take[next].time_us;
            // The first note not yet heard ends the round and stays next in line, so the take must
            // be in time order.
            if (heard > t)
                break;
            // A take hands on the note's own time, which may lie between two steps. Live, only the
            // time of the step is known, and the practice must cope with that delay.
            p.play(host.cycle_us ? t : heard, key(take[next].bytes[0], take[next].bytes[1]), out);
        }
        p.advance(t, out);
        out.clear();
        if (p.done() || t >= end_us)
            break;
    }
    // Read before finish is called, so that 0 stands for a run that was stopped, whatever finish
    // does to the practice.
    const std::uint64_t done_us = p.done() ? t : 0;
    p.finish(t, out);
    return {p.summary(), done_us};
}

// Items in the order of their key, those of one key as they came. (stable_sort's temporary buffer
// is deprecated in libstdc++ 12 and fails the clang builds.)
template <class T, class Key> void sort_stably(std::vector<T>& items, Key key) {
    // Sorts positions instead of items. Where two keys are equal the lower position wins, which
    // makes the order unique and so std::sort as good as a stable sort: keys 5, 3, 5 give
    // positions 1, 0, 2.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return key(items[a]) != key(items[b]) ? key(items[a]) < key(items[b]) : a < b;
    });
    std::vector<T> sorted;
    // Each position occurs once, so no item is moved from twice.
    for (std::size_t i : order)
        sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

std::uint64_t when(const timed_message_t& m) {
    return m.time_us;
}

// A player's take of the given notes: each note-on at offset_us + its time * scale + the
// jitter of its place in the take, its note-off moved with it.
std::vector<timed_message_t> take_of(const std::vector<timed_message_t>& notes,
                                     std::uint64_t offset_us, double scale,
                                     const std::function<std::int64_t(std::size_t)>& jitter_us) {
    std::vector<timed_message_t> take;
    // The jitter of the latest press of each note. Its note-off gets the same shift, so a note
    // keeps its length and can't end before it starts.
    std::map<std::uint8_t, std::int64_t> held_jitter;
    std::size_t pressed = 0;
    for (timed_message_t m : notes) {
        const bool on = (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0;
        // Counts presses and not messages: the function is asked once for each note-on, with 0 for
        // the first.
        if (on)
            held_jitter[m.bytes[1]] = jitter_us(pressed++);
        // A press at 500 ms, at scale 1.08, offset 2 s and 400 us early, falls at 2'539'600 us.
        // The sum is signed because the jitter may be negative.
        const std::int64_t t = std::int64_t(offset_us) + std::llround(double(m.time_us) * scale) +
                               held_jitter[m.bytes[1]];
        // A press at the start of the take can't come earlier than 0; without the limit a negative
        // time would wrap to a huge one.
        m.time_us = std::uint64_t(std::max<std::int64_t>(t, 0));
        take.push_back(m);
    }
    // The jitter may have put neighbours in the wrong order. Events of equal time keep the order
    // of the notes given, so a release stays before the press that follows it.
    sort_stably(take, when);
    return take;
}

// Every press up to a millisecond early or late, scattered: neighbours often swap places.
std::int64_t within_a_millisecond(std::size_t i) {
    // The remainder runs from 0 to 2000, which gives -1000 to 1000 us. It depends on the position
    // alone, so each run of the test sees the same take; press 0 is a full millisecond early and
    // press 1 is 408 us early.
    return std::int64_t((i * i * 7919 + i * 104'729) % 2001) - 1000;
}

// The note-ons and note-offs of a track within [begin, end) of song time, times from begin.
std::vector<timed_message_t> notes_of(const streamed_song_t& song, std::uint16_t track,
                                      std::uint64_t begin, std::uint64_t end) {
    std::vector<timed_message_t> out;
    // Tells for each note whether a press inside the range is still waiting for its release.
    std::map<std::uint8_t, bool> held;
    streamed_song_t::reader_t reader = song.reader();
    for (; const timed_message_t* next = reader.peek(); reader.pop()) {
        timed_message_t m = *next;
        const std::uint8_t kind = m.bytes[0] & 0xF0;
        // The track counts from 0 here, while the choice of a part counts from 1: the right hand
        // is 1 for this function and 2 for the part.
        if (m.track != track || (kind != 0x80 && kind != 0x90))
            continue;
        // By the MIDI standard a note-on with velocity 0 is a release.
        const bool on = kind == 0x90 && m.bytes[2] != 0;
        // A press counts by its time, a release only if its press was kept. So a note held into
        // the range leaves no stray release, and one held past the end still gets its own. A kept
        // release also can't lie before begin, so the subtraction below doesn't wrap.
        if (on ? m.time_us < begin || m.time_us >= end : !held[m.bytes[1]])
            continue;
        held[m.bytes[1]] = on;
        m.time_us -= begin;
        out.push_back(m);
    }
    return out;
}

// The number of notes a practice must ask for when these notes are the whole part. Releases and
// note-ons of velocity 0 don't count.
unsigned presses_in(const std::vector<timed_message_t>& notes) {
    return unsigned(std::count_if(notes.begin(), notes.end(), [](const timed_message_t& m) {
        return (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0;
    }));
}

// Takes the largest time rather than the last event, since releases may follow the last press.
// Without any press it is 0.
std::uint64_t last_press(const std::vector<timed_message_t>& notes) {
    std::uint64_t last = 0;
    for (const timed_message_t& m : notes)
        if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0)
            last = std::max(last, m.time_us);
    return last;
}

using smftest::operator+;

// A track of events at their ticks; events of one tick keep their order.
smftest::bytes_t track_at(std::vector<std::pair<std::uint32_t, smftest::bytes_t>> events) {
    // Callers may append events out of order. Sorted, the difference of two ticks can't go below
    // zero, and a release appended before the next press stays ahead of it on the same tick.
    sort_stably(events, [](const auto& e) { return e.first; });
    smftest::bytes_t body;
    std::uint32_t at = 0;
    for (const auto& [tick, bytes] : events) {
        // A MIDI file stores the distance from the event before: events at ticks 48 and 72 get 48
        // and 24.
        body = body + smftest::var_length(tick - at) + bytes;
        at = tick;
    }
    return smftest::track(body);
}

// A piece in 3/8 after a pickup of one eighth whose tempo never holds still: a new one every
// sixteenth, each sixteenth 105 to 145 ms. Track 2, the right hand, plays sixteenths legato
// with a sixth under each downbeat; track 3, the left hand, a note on each downbeat. Both
// hands on channel 1, at 96 ticks a quarter.
struct piece_t {
    streamed_song_t song;
    std::vector<bar_t> bars;
};

piece_t restless_piece(unsigned sixteenths) {
    using smftest::bytes_t;
    // In ticks: a sixteenth is 24, the pickup 48 and a bar of 3/8 is 144, so downbeats fall on 48,
    // 192, 336 and so on.
    constexpr std::uint32_t sixteenth = 24, pickup = 2 * sixteenth, bar = 6 * sixteenth;
    std::vector<std::pair<std::uint32_t, bytes_t>> tempo, right, left;
    // Time signatures, with the denominator as a power of two: 1/8 at the start, which makes the
    // pickup a bar of its own, then 3/8 from its end.
    tempo.push_back({0, {0xFF, 0x58, 0x04, 1, 3, 24, 8}});
    tempo.push_back({pickup, {0xFF, 0x58, 0x04, 3, 3, 24, 8}});
    for (unsigned i = 0; i < sixteenths; ++i) {
        // The file gives the tempo as microseconds a quarter, four times the sixteenth. The first
        // sixteenth is 105'000 us and the second 112'919 us.
        const std::uint32_t quarter_us = 4 * (105'000 + i * 7919 % 40'001);
        tempo.push_back(
            {i * sixteenth, bytes_t{0xFF, 0x51, 0x03} + smftest::big_endian(quarter_us, 3)});
        const std::uint32_t at = i * sixteenth;
        // Steps of 7 within 24 visit all 24 notes from 62 to 85 before one returns, so a note is
        // never followed by itself.
        const std::uint8_t note = std::uint8_t(62 + i * 7 % 24);
        // The first condition keeps the unsigned difference from wrapping inside the pickup. The
        // first downbeat is at i = 2.
        const bool downbeat = at >= pickup && (at - pickup) % bar == 0;
        right.push_back({at, {0x90, note, 80}});
        // The release falls on the tick of the next press, and being appended first it stays
        // before it.
        right.push_back({at + sixteenth, {0x80, note, 0}});
        if (downbeat) {
            // Nine semitones lower, the major sixth below the melody, pressed and released
            // together with it.
            right.push_back({at, {0x90, std::uint8_t(note - 9), 70}});
            right.push_back({at + sixteenth, {0x80, std::uint8_t(note - 9), 0}});
            left.push_back({at, {0x90, std::uint8_t(36 + at / bar % 7), 60}});
            // Let go a sixteenth before the next downbeat, so the left hand's notes never touch.
            left.push_back({at + bar - sixteenth, {0x80, std::uint8_t(36 + at / bar % 7), 0}});
        }
    }
    // The order of the tracks sets their numbers: the tempo is track 1, the right hand 2 and the
    // left hand 3 in a part's choice.
    const bytes_t file =
        smftest::header(1, 3, 96) + track_at(tempo) + track_at(right) + track_at(left);
    std::vector<bar_t> bars;
    streamed_song_t song = streamed_song_t::from_bytes(std::string(file.begin(), file.end()),
                                                       "restless.mid", {false, &bars});
    return {std::move(song), std::move(bars)};
}

practice_options_t in_mode(practice_mode_t mode) {
    practice_options_t options;
    options.mode = mode;
    return options;
}

const char* name_of(practice_mode_t mode) {
    return mode == practice_mode_t::wait ? "wait" : "follow";
}

// All four numbers in one text, so that a failed comparison shows the whole result at once.
std::string counts(unsigned asked, unsigned right, unsigned wrong, unsigned missed) {
    return "asked " + std::to_string(asked) + ", right " + std::to_string(right) + ", wrong " +
           std::to_string(wrong) + ", missed " + std::to_string(missed);
}

// Every note of the take right, once, and each within the given timing.
void expect_all_right(const loop_summary_t& loop, unsigned notes, practice_mode_t mode,
                      double early_ms, double late_ms) {
    EXPECT_EQ(counts(loop.asked, loop.right, loop.wrong, loop.missed), counts(notes, notes, 0, 0));
    // Only follow mode is checked for timing; in wait mode the two limits have no effect and
    // callers may pass 0.
    if (mode == practice_mode_t::follow) {
        EXPECT_EQ(loop.timing_ms.size(), notes);
        for (double ms : loop.timing_ms)
            ASSERT_TRUE(ms >= early_ms && ms <= late_ms) << ms << " ms";
    }
}

constexpr double cycle_late_ms = 1 + 5.333 + 1; // a press: its jitter, its cycle, the step after

TEST(practice, a_long_perfect_take_on_a_restless_tempo_is_all_right) {
    const piece_t piece = restless_piece(600);
    ASSERT_GE(piece.bars.size(), 2u);
    EXPECT_EQ(piece.bars[0].numerator, 1) << "the pickup";
    const practice_part_t part =
        practice_part_of(piece.song, {{2}, {}, hand_t::both, 60}, 0, piece.song.duration_us());
    const std::vector<timed_message_t> right_hand =
        notes_of(piece.song, 1, 0, piece.song.duration_us());
    const unsigned notes = presses_in(right_hand);
    // 600 sixteenths and a sixth under each of the 100 downbeats make 700 notes. The check makes
    // sure that the two-note chords are really in the take.
    ASSERT_GT(notes, 600u);
    const std::vector<timed_message_t> take = take_of(right_hand, 0, 1, within_a_millisecond);
    for (practice_mode_t mode : {practice_mode_t::wait, practice_mode_t::follow})
        for (const host_t& host : {take_host, live_host}) {
            SCOPED_TRACE(std::string(name_of(mode)) + ", " + host.what);
            const practice_summary_t summary =
                play(part, in_mode(mode), take, host, piece.song.duration_us() + 1'000'000).summary;
            ASSERT_EQ(summary.loops.size(), 1u);
            // Neither host can make a note earlier than it was played, so the early limit is the
            // jitter alone. Live playing widens the late limit only.
            expect_all_right(summary.loops[0], notes, mode, -1, host.cycle_us ? cycle_late_ms : 1);
        }
}

TEST(practice, wait_mode_follows_a_fluent_player_ahead_of_the_tempo) {
    const piece_t piece = restless_piece(300);
    const practice_part_t part =
        practice_part_of(piece.song, {{2}, {}, hand_t::both, 60}, 0, piece.song.duration_us());
    const std::vector<timed_message_t> right_hand =
        notes_of(piece.song, 1, 0, piece.song.duration_us());
    // Somewhat ahead of the song and far ahead of it; at 1.5 times the tempo a note at 1.5 s of
    // the song is played at 1 s.
    for (double faster : {1.1, 1.5})
        for (const host_t& host : {take_host, live_host}) {
            SCOPED_TRACE(std::to_string(faster) + " times the tempo, " + host.what);
            const std::vector<timed_message_t> take =
                take_of(right_hand, 0, 1 / faster, within_a_millisecond);
            const run_t run = play(part, in_mode(practice_mode_t::wait), take, host,
                                   take.back().time_us + 1'000'000);
            expect_all_right(run.summary.total(), presses_in(right_hand), practice_mode_t::wait, 0,
                             0);
            // The song kept up: from the last press it runs on at its tempo to its end.
            const std::uint64_t done_us =
                last_press(take) + piece.song.duration_us() - last_press(right_hand);
            EXPECT_GE(run.done_us, done_us);
            // The last note may reach the practice a cycle and a step late, and the song's end
            // moves with it, by 7.333 ms at most.
            EXPECT_LE(run.done_us, done_us + std::uint64_t(cycle_late_ms * 1000));
        }
}

TEST(practice, a_loop_played_seamlessly_three_times_is_all_right_in_every_pass) {
    const piece_t piece = restless_piece(120);
    // Bars 5 and 6: their last note a sixteenth before the bar line, nearer than the window.
    const auto [begin, end] = bar_range(piece.bars, 5, 6, piece.song.duration_us());
    // The range becomes the loop: the practice starts again at begin each time it reaches end, so
    // the three passes below are placed end - begin apart.
    const practice_part_t part =
        practice_part_of(piece.song, {{2}, {}, hand_t::both, 60}, begin, end);
    const std::vector<timed_message_t> pass = notes_of(piece.song, 1, begin, end);
    std::vector<timed_message_t> take;
    for (std::uint64_t k = 0; k < 3; ++k) {
        // Each pass's downbeat a fraction early, so that it falls before the seam.
        const std::vector<timed_message_t> played =
            take_of(pass, k * (end - begin), 1,
                    [](std::size_t i) { return i == 0 ? -400 : within_a_millisecond(i); });
        take.insert(take.end(), played.begin(), played.end());
    }
    // The passes overlap at the seams, where an early downbeat can precede the last release of the
    // pass before, so joining them doesn't keep the time order.
    sort_stably(take, when);
    for (practice_mode_t mode : {practice_mode_t::wait, practice_mode_t::follow})
        for (const host_t& host : {take_host, live_host}) {
            SCOPED_TRACE(std::string(name_of(mode)) + ", " + host.what);
            practice_options_t options = in_mode(mode);
            options.loop = true;
            options.loops = 3;
            const practice_summary_t summary =
                play(part, options, take, host, 3 * (end - begin) + 1'000'000).summary;
            // Counted pass by pass: an early downbeat credited to the pass before would show as a
            // wrong note there or a missed one in its own pass.
            ASSERT_EQ(summary.loops.size(), 3u);
            for (const loop_summary_t& loop : summary.loops)
                expect_all_right(loop, presses_in(pass), mode, -1,
                                 host.cycle_us ? cycle_late_ms : 1);
        }
}

// What a run hands on, tick by tick, and how many ticks it took.
struct ticked_t {
    std::vector<std::string> output;
    std::string summary;
    std::uint64_t ticks = 0;
};

// A take played on a millisecond grid: every tick, or only the ticks where something is due.
ticked_t tick_through(const practice_part_t& part, const practice_options_t& options,
                      const std::vector<timed_message_t>& take, bool jump, std::uint64_t end_us) {
    constexpr std::uint64_t tick_us = 1000;
    practice_t p(part, options);
    practice_output_t out;
    ticked_t run;
    // Puts the tick's time in front of each line, so that comparing two runs checks when something
    // was put out as well as what, then clears the output for the next tick.
    const auto record = [&](std::uint64_t t) {
        for (const setter_call_t& call : out.setters) {
            const auto& note = std::get<set_note_t>(call);
            run.output.push_back(std::to_string(t) + " show " + std::to_string(note.note) + " " +
                                 std::to_string(note.color));
        }
        for (const auto* list : {&out.to_agent, &out.accompaniment})
            for (const channel_message_t& m : *list)
                run.output.push_back(std::to_string(t) +
                                     (list == &out.to_agent ? " agent " : " song ") +
                                     std::to_string(m.bytes[0]) + " " + std::to_string(m.bytes[1]));
        out.clear();
    };
    std::size_t next = 0;
    std::uint64_t t = 0;
    for (;; ++run.ticks) {
        // Notes go in with their own times even if they fall between two ticks, in both kinds of
        // run alike.
        for (; next < take.size() && take[next].time_us <= t; ++next)
            p.play(take[next].time_us, key(take[next].bytes[0], take[next].bytes[1]), out);
        p.advance(t, out);
        record(t);
        if (p.done() || t >= end_us)
            break;
        // Asked after the advance, because a press or the passing of time may have changed what
        // comes next. The limit to end_us lets both kinds of run stop at the same tick when
        // nothing more is due. Without jumping, due is now and the next tick follows.
        std::uint64_t due = jump ? std::min(p.next_due_us(), end_us) : t;
        // The practice can't know of presses to come, so the next note of the take also ends a
        // jump.
        if (jump && next < take.size())
            due = std::min(due, take[next].time_us);
        // Rounds up to the grid and moves on by at least one tick: from 1000 us, something due at
        // 3400 us gives 4000, and something due at 1500 us gives 2000. Rounding down could stop
        // before the event and find nothing to do.
        t = due <= t + tick_us ? t + tick_us : (due + tick_us - 1) / tick_us * tick_us;
    }
    p.finish(t, out);
    record(t);
    run.summary = p.summary().json();
    // The totals could agree while single notes differ, so each note's result and each wait is
    // compared too.
    for (const note_result_t& r : p.summary().notes)
        run.summary += std::to_string(int(r.kind)) + " " + std::to_string(r.note) + " " +
                       std::to_string(r.pass) + " " + std::to_string(r.time_us) + " " +
                       std::to_string(r.late_ms) + "\n";
    for (const stall_t& stall : p.summary().stalls)
        run.summary +=
            "stall " + std::to_string(stall.time_us) + " " + std::to_string(stall.waited_us) + "\n";
    return run;
}

TEST(practice, a_run_that_jumps_to_what_is_due_is_the_run_that_ticks_every_millisecond) {
    const piece_t piece = restless_piece(120);
    const auto [begin, end] = bar_range(piece.bars, 5, 6, piece.song.duration_us());
    // The right hand is the part; the left hand plays along.
    const practice_part_t part =
        practice_part_of(piece.song, {{2}, {}, hand_t::both, 60}, begin, end);
    // Without accompaniment the comparison of the two runs would say nothing about the notes the
    // song plays.
    ASSERT_FALSE(part.accompaniment.empty());
    const std::vector<timed_message_t> pass = notes_of(piece.song, 1, begin, end);
    std::vector<timed_message_t> take;
    // A pass as written, one dragging, then a long pause and one with every third note a
    // semitone off.
    for (std::uint64_t k = 0; k < 3; ++k) {
        // The third pass starts 3 s later than its place in the loop. In wait mode the song has to
        // stand still for it, and in follow mode it runs on.
        std::vector<timed_message_t> played =
            take_of(pass, k * (end - begin) + (k == 2 ? 3'000'000 : 0), k == 1 ? 1.08 : 1,
                    within_a_millisecond);
        if (k == 2)
            for (std::size_t i = 0; i < played.size(); i += 3)
                ++played[i].bytes[1];
        take.insert(take.end(), played.begin(), played.end());
    }
    sort_stably(take, when);
    const std::uint64_t end_us = take.back().time_us + 2'000'000;
    for (practice_mode_t mode : {practice_mode_t::wait, practice_mode_t::follow})
        for (double speed : {1.0, 0.7, 1.0 / 3}) {
            SCOPED_TRACE(std::string(name_of(mode)) + " at " + std::to_string(speed));
            practice_options_t options = in_mode(mode);
            options.speed = speed;
            options.loop = true;
            options.loops = 3;
            const ticked_t every = tick_through(part, options, take, false, end_us);
            const ticked_t jumping = tick_through(part, options, take, true, end_us);
            EXPECT_EQ(jumping.summary, every.summary);
            EXPECT_EQ(jumping.output, every.output);
            // Jumping has to save at least three of four ticks; a next_due_us that always answered
            // "now" would pass the comparisons above but not this.
            EXPECT_LT(jumping.ticks * 4, every.ticks)
                << jumping.ticks << " ticks jumping, " << every.ticks << " every millisecond";
        }
}

// Short songs of the kinds that went wrong, each played as written or nearly so.
TEST(practice, takes_that_must_count_right) {
    struct tune_t {
        std::vector<timed_message_t> notes; // note-ons and note-offs, in time order
        std::uint64_t length_us;
    };
    // Each release falls on the time of the next press, 55.3 ms after its own, so an early press
    // comes while its neighbour is still due. The last release is at 13.875 s, inside the 14 s.
    tune_t legato{{}, 14'000'000};
    for (unsigned i = 0; i < 250; ++i) {
        legato.notes.push_back(note_on(50'000 + i * 55'300, std::uint8_t(60 + i % 12)));
        legato.notes.push_back(note_off(50'000 + (i + 1) * 55'300, std::uint8_t(60 + i % 12)));
    }
    const tune_t rolled{{note_on(100'000, 48), note_on(114'700, 55), note_on(129'400, 64),
                         note_off(600'000, 48), note_off(600'000, 55), note_off(600'000, 64)},
                        1'000'000};
    // Notes 0.5 to 10 ms apart, as a recording's chords and runs are, never let go.
    tune_t close{{}, 1'000'000};
    std::uint64_t at = 100'000;
    for (unsigned i = 0; i < 200; ++i) {
        const std::uint64_t gaps[] = {500, 1000, 2000, 5000, 10'000};
        // A note comes back only after 61 others, so close neighbours are never the same key.
        close.notes.push_back(note_on(at, std::uint8_t(40 + i % 61)));
        // A fixed scatter of the five gaps rather than a cycle, so that short and long ones follow
        // each other in changing order.
        at += gaps[i * 7919 % 31 % 5];
    }
    // A bar whose last note is 110 ms before the bar line, and one shorter than the window.
    const tune_t bar{
        {note_on(0, 60), note_on(250'000, 62), note_on(500'000, 64), note_on(890'000, 65)},
        1'000'000};
    const tune_t short_bar{{note_on(0, 60), note_on(60'000, 64)}, 120'000};

    using offset_t = std::int64_t (*)(std::size_t press);
    // Functions without captures, so that these and within_a_millisecond fit the same pointer type
    // and the table below can hold either.
    const offset_t on_time = [](std::size_t) -> std::int64_t { return 0; };
    const offset_t early_0_4 = [](std::size_t) -> std::int64_t { return -400; };
    const offset_t early_0_3 = [](std::size_t) -> std::int64_t { return -300; };
    struct row_t {
        const char* what;
        practice_mode_t mode;
        // A reference, so the tunes must live as long as the table; they are locals declared above
        // it.
        const tune_t& tune;
        offset_t off_us;
        double early_ms, late_ms;    // the timing follow mode must find
        unsigned passes;             // 0: no loop; else a loop, played this many times
        bool endless;                // the loop runs until the take is over
        std::uint64_t after_take_us; // the run stops this long after the take's last note
    };
    using enum practice_mode_t;
    // A loop's first downbeat can't come early: the run starts on it.
    const std::vector<row_t> rows = {
        {"250 legato notes, each 0.4 ms early", wait, legato, early_0_4, 0, 0, 0, false, 1'000'000},
        {"250 legato notes, each 0.4 ms early", follow, legato, early_0_4, -0.41, -0.39, 0, false,
         1'000'000},
        {"a rolled chord as written", wait, rolled, on_time, 0, 0, 0, false, 1'000'000},
        {"a rolled chord as written", follow, rolled, on_time, -0.01, 0.01, 0, false, 1'000'000},
        {"notes 0.5 to 10 ms apart, the run stopped with the take", wait, close, on_time, 0, 0, 0,
         false, 0},
        {"notes 0.5 to 10 ms apart, the run stopped with the take", follow, close, on_time, -0.01,
         0.01, 0, false, 0},
        {"notes 0.5 to 10 ms apart, each within a millisecond", wait, close, within_a_millisecond,
         0, 0, 0, false, 1'000'000},
        {"notes 0.5 to 10 ms apart, each within a millisecond", follow, close, within_a_millisecond,
         -1, 1, 0, false, 1'000'000},
        {"a bar looped, each note 0.3 ms early", wait, bar, early_0_3, 0, 0, 3, false, 1'000'000},
        {"a bar looped, each note 0.3 ms early", follow, bar, early_0_3, -0.31, 0.01, 3, false,
         1'000'000},
        {"a bar looped until the take ends in silence", wait, bar, on_time, 0, 0, 3, true,
         2'500'000},
        {"a bar looped until the take ends in silence", follow, bar, on_time, -0.01, 0.01, 3, true,
         2'500'000},
        {"a loop shorter than the window", wait, short_bar, within_a_millisecond, 0, 0, 6, false,
         1'000'000},
        {"a loop shorter than the window", follow, short_bar, within_a_millisecond, -1, 1, 6, false,
         1'000'000},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ", " + name_of(row.mode));
        // The song lasts exactly the tune's length and passes are placed that far apart, so the
        // take has no gap at the seams.
        const streamed_song_t song = song_of(row.tune.notes, row.tune.length_us);
        practice_options_t options = in_mode(row.mode);
        options.loop = row.passes > 0;
        options.loops = row.endless ? 0 : row.passes;
        // A row without a loop still has one pass to play and one entry in the summary.
        const unsigned passes = std::max(1u, row.passes);
        std::vector<timed_message_t> take;
        for (std::uint64_t k = 0; k < passes; ++k) {
            const std::vector<timed_message_t> pass =
                take_of(row.tune.notes, k * row.tune.length_us, 1, row.off_us);
            take.insert(take.end(), pass.begin(), pass.end());
        }
        sort_stably(take, when);
        // The run stops after_take_us behind the last event. With 0 there, notes only just played
        // must already count, since finish follows at once.
        const practice_summary_t summary =
            play(practice_part_of(song, {}, 0, row.tune.length_us), options, take, take_host,
                 take.back().time_us + row.after_take_us)
                .summary;
        // In the endless rows the loop runs on for 2.5 s after the last note. The passes in that
        // silence must not be counted, otherwise there would be more than three, full of missed
        // notes.
        ASSERT_EQ(summary.loops.size(), passes) << summary.text();
        for (const loop_summary_t& loop : summary.loops)
            expect_all_right(loop, presses_in(row.tune.notes), row.mode, row.early_ms, row.late_ms);
    }
}

TEST(practice, wait_mode_is_taken_along_by_a_player_ahead_but_only_in_order) {
    // C4 at 0, D4 at 0.5 s, E4 at 1 s; a bass note under D4 that the song plays.
    const streamed_song_t song = song_of(
        {note_on(0, 60), note_on(500'000, 62), note_on(1'000'000, 64), note_on(500'000, 36, 2, 1)},
        2'000'000);
    practice_options_t options;
    options.lead_us = 5'000'000;
    practice_t p(practice_part_of(song, {{1}, {}, hand_t::both, 60}, 0, song.duration_us()),
                 options);
    practice_output_t out;
    shown_t shown;
    const practice_colors_t c;
    p.play(0, key(0x90, 60), out);
    p.play(100'000, key(0x90, 64), out); // two ahead, D4 skipped: wrong, the song stays
    // A wrong note neither stops the song nor moves it: since C4 it has run 100 ms at tempo.
    EXPECT_EQ(p.song_time_us(), 100'000u);
    shown.take(out);
    p.play(150'000, key(0x90, 62), out); // the next one, 350 ms early
    EXPECT_EQ(p.song_time_us(), 500'000u) << "the song came along to D4";
    // Bringing the song forward must not skip what lies between. The bass note at 500 ms is put
    // out within the same call, still on its own channel 2.
    EXPECT_EQ(out.accompaniment, (std::vector<channel_message_t>{key(0x91, 36, 100)}));
    shown.take(out);
    // D4 was played before it was due and needs no color any more. E4 is still coming, in spite of
    // the wrong press of it before.
    EXPECT_EQ(shown.colors, (std::map<unsigned, unsigned>{{64, c.coming}}));
    p.advance(250'000, out);
    EXPECT_EQ(p.song_time_us(), 600'000u) << "and runs on from there";
    const loop_summary_t total = p.summary().total();
    // E4 is not due until 1 s, so it has not been asked yet and counts neither as right nor as
    // missed.
    EXPECT_EQ(counts(total.asked, total.right, total.wrong, total.missed), counts(2, 2, 1, 0));
}

TEST(practice, the_accompaniment_plays_each_pass_and_is_let_go_at_each_seam) {
    // The player's C4 at 0 over a bass C3 held through the bar, in a loop of two passes.
    const streamed_song_t song = song_of({note_on(0, 60), note_on(0, 48, 2, 1)}, 1'000'000);
    practice_options_t options;
    options.mode = practice_mode_t::follow;
    options.loop = true;
    options.loops = 2;
    practice_t p(practice_part_of(song, {{1}, {}, hand_t::both, 60}, 0, song.duration_us()),
                 options);
    practice_output_t out;
    std::vector<std::pair<std::uint64_t, channel_message_t>> heard;
    // The limit of 5 s ends the test if the loop never finishes after its two passes of 1 s.
    for (std::uint64_t t = 0; !p.done() && t < 5'000'000; t += 1000) {
        p.advance(t, out);
        for (const channel_message_t& m : out.accompaniment)
            heard.push_back({t, m});
        out.clear();
    }
    EXPECT_TRUE(p.done());
    const channel_message_t on = key(0x91, 48), off = key(0x81, 48, 0);
    // The song has no note-off for the bass, so the practice lets it go at the end of each pass.
    // At the seam the release must come first; after the new press it would silence the note just
    // started.
    EXPECT_EQ(heard, (std::vector<std::pair<std::uint64_t, channel_message_t>>{
                         {0, on}, {1'000'000, off}, {1'000'000, on}, {2'000'000, off}}));
}

TEST(practice, a_part_not_made_by_practice_part_of_is_refused) {
    const practice_part_t good = practice_part_of(
        song_of({note_on(0, 60), note_on(500'000, 62)}, 1'000'000), {}, 0, 1'000'000);
    // Four copies of a good part, each to break one rule: chords must exist, they must be in time
    // order, their notes must lie before the range's end, and each note must have a time.
    std::vector<practice_part_t> bad(4, good);
    bad[0].chords.clear();
    std::swap(bad[1].chords[0], bad[1].chords[1]);
    bad[2].chords[1].note_times_us = {1'000'000}; // at the range's end
    bad[3].chords[0].note_times_us.clear();
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_THROW(practice_t(bad[i], {}), practice_error) << i;
    // The unchanged part is accepted, so the refusals above come from the changes and not from
    // something all copies share.
    EXPECT_NO_THROW(practice_t(good, {}));
}

} // namespace
} // namespace keyglow_core

// Practice on its own: which notes make up the part, what the keys show, how presses count.
#include "keyglow_core/practice/practice.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace keyglow_core {
namespace {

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
    channel_message_t m;
    m.bytes[0] = status;
    m.bytes[1] = note;
    m.bytes[2] = velocity;
    m.length = 3;
    return m;
}

streamed_song_t song_of(std::vector<timed_message_t> messages, std::uint64_t duration) {
    midi_song_t song;
    for (const timed_message_t& m : messages) {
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
    void take(practice_output_t& out) {
        for (const setter_call_t& call : out.setters) {
            const auto& note = std::get<set_note_t>(call);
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
    const std::vector<row_t> rows = {
        {"everything", {}, {{0, {48, 60, 64}}, {500'000, {40, 67}}}, 0},
        {"track 1", {{1}, {}, hand_t::both, 60}, {{0, {60, 64}}, {500'000, {67}}}, 2},
        {"channel 2", {{}, {2}, hand_t::both, 60}, {{0, {48}}, {500'000, {40}}}, 3},
        {"left hand", {{}, {}, hand_t::left, 60}, {{0, {48}}, {500'000, {40}}}, 3},
        {"right hand from 64", {{}, {}, hand_t::right, 64}, {{20'000, {64}}, {500'000, {67}}}, 3},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        const practice_part_t part = practice_part_of(song, row.choice, 0, song.duration_us());
        EXPECT_EQ(part.chords, row.chords);
        EXPECT_EQ(part.accompaniment.size(), row.accompaniment);
    }
    EXPECT_THROW(practice_part_of(song, {{}, {5}, hand_t::both, 60}, 0, 1'000'000), practice_error);
    EXPECT_THROW(practice_part_of(song, {}, 600'000, 1'000'000), practice_error);
}

TEST(practice, bars_give_the_range_and_bad_bars_are_refused) {
    const std::vector<bar_t> bars = {{0, 4, 4}, {2'000'000, 4, 4}, {4'000'000, 3, 4}};
    EXPECT_EQ(bar_range(bars, 2, 2, 5'500'000),
              (std::pair<std::uint64_t, std::uint64_t>{2'000'000, 4'000'000}));
    EXPECT_EQ(bar_range(bars, 2, 3, 5'500'000),
              (std::pair<std::uint64_t, std::uint64_t>{2'000'000, 5'500'000}));
    for (auto [from, to] : {std::pair{0u, 1u}, {2u, 1u}, {1u, 4u}})
        EXPECT_THROW(bar_range(bars, from, to, 5'500'000), practice_error) << from << ".." << to;
    EXPECT_THROW(bar_range({}, 1, 1, 1000), practice_error);
}

TEST(practice, wait_mode_holds_the_song_at_each_chord_until_it_is_complete) {
    const streamed_song_t song =
        song_of({note_on(0, 60), note_on(0, 64), note_on(1'000'000, 67)}, 2'000'000);
    practice_options_t options;
    options.lead_us = 5'000'000;
    practice_t p(practice_part_of(song, {}, 0, song.duration_us()), options);
    practice_output_t out;
    shown_t shown;
    const practice_colors_t c;

    p.advance(0, out);
    shown.take(out);
    EXPECT_EQ(shown.colors,
              (std::map<unsigned, unsigned>{{60, c.now}, {64, c.now}, {67, c.coming}}));

    p.play(100'000, key(0x90, 62), out); // wrong: the song stays
    p.play(200'000, key(0x90, 60), out);
    p.advance(3'000'000, out);
    shown.take(out);
    EXPECT_EQ(p.song_time_us(), 0u) << "one note of the chord is still to play";
    EXPECT_EQ(shown.colors, (std::map<unsigned, unsigned>{{64, c.now}, {67, c.coming}}));

    p.play(3'100'000, key(0x90, 64), out);
    p.advance(3'500'000, out);
    EXPECT_EQ(p.song_time_us(), 400'000u) << "on from the chord at tempo";
    p.advance(4'500'000, out);
    shown.take(out);
    EXPECT_EQ(p.song_time_us(), 1'000'000u) << "and waiting at the next";
    EXPECT_EQ(shown.colors, (std::map<unsigned, unsigned>{{67, c.now}}));

    p.play(4'600'000, key(0x90, 67), out);
    p.advance(5'700'000, out);
    EXPECT_TRUE(p.done());
    p.finish(5'100'000, out);
    shown.take(out);
    EXPECT_TRUE(shown.colors.empty());
    const loop_summary_t total = p.summary().total();
    EXPECT_EQ(total.asked, 3u);
    EXPECT_EQ(total.right, 3u);
    EXPECT_EQ(total.wrong, 1u);
    EXPECT_EQ(total.missed, 0u);
    // Right notes reach the agent on channel 1, wrong ones on channel 2.
    ASSERT_GE(shown.to_agent.size(), 2u);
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
    ASSERT_EQ(total.timing_ms.size(), 2u);
    EXPECT_NEAR(total.timing_ms[0], 40, 1);
    EXPECT_NEAR(total.timing_ms[1], -100, 1);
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
}

TEST(practice, finishing_early_counts_the_due_notes_as_missed_and_darkens_every_key) {
    const streamed_song_t song = song_of({note_on(0, 60), note_on(0, 64)}, 1'000'000);
    practice_t p(practice_part_of(song, {}, 0, song.duration_us()), {});
    practice_output_t out;
    shown_t shown;
    p.play(1000, key(0x90, 60), out);
    p.finish(2000, out);
    shown.take(out);
    EXPECT_EQ(p.summary().total().missed, 1u);
    EXPECT_TRUE(shown.colors.empty());
    EXPECT_EQ(shown.to_agent.back().bytes[0], 0x80) << "the held note is let go";
}

} // namespace
} // namespace keyglow_core

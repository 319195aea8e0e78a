#pragma once
// Practice: the part of a song the player plays, what the keys show while they play it, and how
// they did.
//   hand_t, part_choice_t   which part the player plays: tracks, channels, a hand at a split
//   chord_t                 notes of the part that start together
//   practice_part_t         the part's chords within a time range, and everything else in it
//   practice_part_of        picks the part out of a song
//   bar_range               the time range of bars FROM..TO (counted from 1, TO included)
//   practice_mode_t         wait: the song stops at each chord; follow: it runs at its tempo
//   practice_options_t      mode, speed, how far ahead, the match window, colors, loops
//   loop_summary_t          notes asked, right, wrong, missed and the timing of one pass
//   note_result_t, stall_t  each note judged, and where a wait-mode run stood
//   practice_summary_t      every pass and the whole run, every note judged; as JSON or as text
//   practice_output_t       what the host hands on: setter calls, notes for the agent, the rest
//   practice_t              the running practice: the player's input in, key changes out
//   practice_setup          the setter calls that make the agent show the practice colors
//   practice_error          a choice the song can't serve; what() says why
//
// How the keys show it: the notes to play are direct notes of the agent, in the coming or the now
// color. The player's notes reach the agent as MIDI, on channel 1 when right and channel 2 when
// wrong, whose colors are the pressed-right and pressed-wrong colors; MIDI wins on priority, so a
// pressed key shows how it was pressed. Notes are MIDI note numbers (0..127) here; the setter
// calls carry the agent's numbering (MIDI note + 1).
//
// Time: the host passes run time, microseconds since the practice started, never going back.
// Song time is run time scaled by the speed. A loop repeats the range, each pass exactly its
// length; song time runs on across the seams, so a press near one belongs to whichever note it
// is nearest, in either pass. In wait mode the song stops at each note until it has been pressed
// (a wrong note does not advance it), and a player ahead of it takes it along: the coming notes,
// pressed in order, count right and move the song on to them. Notes closer together than the
// chord window may come in either order. Each note is timed against its own time.
//
// Any thread: plain data; one practice_t belongs to the thread that feeds it.

#include "practice_colors.h"

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/midistream.h"
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/midi/sustain.h"
#include "keyglow_core/setter_call.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace keyglow_core {

class practice_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class hand_t { both, left, right };

struct part_choice_t {
    std::set<unsigned> tracks;   // counted from 1; empty: every track
    std::set<unsigned> channels; // 1..16; empty: every channel
    hand_t hand = hand_t::both;
    std::uint8_t split = 60; // left is below it, right from it up
};

struct chord_t {
    std::uint64_t time_us = 0;                // song time of its first note
    std::vector<std::uint8_t> notes;          // ascending, each once
    std::vector<std::uint64_t> note_times_us; // each note's own song time, in the order of notes
    friend bool operator==(const chord_t&, const chord_t&) = default;
};

struct practice_part_t {
    std::vector<chord_t> chords;
    std::vector<timed_message_t> accompaniment; // time order, times relative to begin_us
    std::uint64_t begin_us = 0;                 // the range of the song practised
    std::uint64_t end_us = 0;
};

// Note-ons this close to a chord's first note join it: hands never strike exactly together.
// Wait mode takes notes this close to the one it waits for in either order, for the same reason.
inline constexpr std::uint64_t chord_window_us = 30'000;

// Chord times are relative to begin_us. Throws practice_error when the part has no notes there,
// and midi_error when the song's file can't be read again.
practice_part_t practice_part_of(const streamed_song_t& song, const part_choice_t& choice,
                                 std::uint64_t begin_us, std::uint64_t end_us);

// Throws practice_error for bars the song does not have.
std::pair<std::uint64_t, std::uint64_t> bar_range(const std::vector<bar_t>& bars, unsigned from,
                                                  unsigned to, std::uint64_t song_end_us);

enum class practice_mode_t { wait, follow };

struct practice_options_t {
    practice_mode_t mode = practice_mode_t::wait;
    double speed = 1.0;
    std::uint64_t lead_us = 1'000'000; // song time a chord shows as coming before it is due
    std::uint64_t window_us = 250'000; // follow: how far off a press still counts for a chord
    practice_colors_t colors;
    bool loop = false;  // repeat the range
    unsigned loops = 0; // passes when looping; 0: until stopped
    // A loop that speeds up: the first pass at start times the tempo, each pass after one with at
    // least pass_percent right (of the notes asked and the wrong ones) step faster, up to speed.
    struct ramp_t {
        double start = 0.6;
        double step = 0.05;
        unsigned pass_percent = 95;
    };
    std::optional<ramp_t> ramp;
};

struct loop_summary_t {
    unsigned asked = 0;
    unsigned right = 0;
    unsigned wrong = 0;
    unsigned missed = 0;
    std::vector<double> timing_ms; // follow: how late (positive) each right note came, in ms
    double speed = 1;              // the tempo times this
    double mean_ms() const;
    double spread_ms() const; // the standard deviation
};

// One note judged: where in the song it is, and how it went.
struct note_result_t {
    enum class kind_t : std::uint8_t { right, wrong, missed };
    kind_t kind = kind_t::right;
    std::uint8_t note = 0;
    std::uint32_t pass = 0;    // counted from 0
    std::uint64_t time_us = 0; // song time from the range's start: the note's own, or for a
                               // wrong note where the song was when it was pressed
    double late_ms = 0;        // follow: how late a right note came
};

// Wait mode: where the song stood for a while, waiting for a note to be pressed.
struct stall_t {
    std::uint32_t pass = 0;
    std::uint64_t time_us = 0;   // song time from the range's start
    std::uint8_t note = 0;       // the first note it waited for
    std::uint64_t waited_us = 0; // run time; to the end of the run when it was never pressed
};

// A stand shorter than this is a player reading ahead, not one stuck.
inline constexpr std::uint64_t stall_after_us = 1'000'000;

struct practice_summary_t {
    practice_mode_t mode = practice_mode_t::wait;
    std::vector<loop_summary_t> loops;
    bool ramped = false;              // each pass has a speed of its own (practice_options_t::ramp)
    std::uint64_t part_notes = 0;     // the notes of one pass
    std::vector<note_result_t> notes; // as they were judged
    std::vector<stall_t> stalls;
    loop_summary_t total() const;
    std::string json() const;
    std::string text() const;
};

struct practice_output_t {
    std::vector<setter_call_t> setters;           // direct notes, for the agent
    std::vector<channel_message_t> to_agent;      // the player's notes, on channel 1 or 2
    std::vector<channel_message_t> accompaniment; // the rest of the song, for an output port
    void clear();
};

std::vector<setter_call_t> practice_setup(const practice_colors_t& colors);

class practice_t {
public:
    // Throws practice_error for a speed that is not a positive number, and for a part that is not
    // one practice_part_of makes (no chords, or chords out of order or outside the range).
    practice_t(practice_part_t part, practice_options_t options);

    // Song time moves to run time t; due accompaniment and key changes go to out.
    void advance(std::uint64_t t, practice_output_t& out);
    // A message from the player's keyboard at run time t; channel messages of any kind.
    void play(std::uint64_t t, const channel_message_t& m, practice_output_t& out);
    // Ends the run at t: what was due and never played is missed, every key goes dark. A loop
    // played until stopped ends with the last pass the player pressed a key in, if any.
    void finish(std::uint64_t t, practice_output_t& out);

    // The earliest run time from which advance can change anything, with no input before it:
    // a host may sleep, or an offline run jump, until then. No end: nothing until the player
    // plays (wait mode standing at a note, or a loop with nothing left but input).
    std::uint64_t next_due_us() const;

    bool done() const { return done_; }
    std::uint64_t song_time_us() const; // from the start of the pass the song is in
    std::uint64_t pass() const { return current_pass() + 1; }
    // By MIDI note: the direct note color each shows now (0: none), and how the player holds it
    // (0: not held, 1 right, 2 wrong).
    const std::array<unsigned, 128>& shown() const { return shown_; }
    const std::array<std::uint8_t, 128>& held() const { return player_channel_; }
    const practice_summary_t& summary() const { return summary_; }
    const practice_options_t& options() const { return options_; }

private:
    // Chords are numbered across passes: number n is chord n % chords of pass n / chords.
    bool exists(std::uint64_t n) const;
    const chord_t& chord(std::uint64_t n) const;
    std::uint64_t pass_start(std::uint64_t pass) const;
    std::uint64_t time_of(std::uint64_t n) const;
    std::uint64_t note_time(std::uint64_t n, std::size_t i) const;
    std::uint64_t latest_time(std::uint64_t n) const; // of its latest note
    bool pressed(std::uint64_t n, std::uint8_t note) const;
    std::bitset<128>& played(std::uint64_t n);
    std::uint64_t current_pass() const;
    std::uint64_t run_end() const;
    loop_summary_t& pass_summary(std::uint64_t pass);

    void anchor_here();
    void ramp_at_seams();
    void catch_up(practice_output_t& out);
    void play_accompaniment(practice_output_t& out);
    void reach_chords();
    void pass_window();
    void close_chord();
    std::optional<std::uint64_t> waiting_at() const;
    bool press_waiting(std::uint8_t note);
    bool press_following(std::uint8_t note);
    void count_right(std::uint64_t n, std::uint8_t note, double late_ms);
    void count_missed(std::uint64_t n, std::uint8_t note);
    void end_stall();
    void press(std::uint8_t note, practice_output_t& out);
    void release(const channel_message_t& m, practice_output_t& out);
    void show(practice_output_t& out);
    void release_accompaniment(practice_output_t& out);

    practice_part_t part_;
    practice_options_t options_;
    practice_summary_t summary_;
    sustain_filter_t sustain_;
    std::uint64_t range_ = 0;  // a pass's length in song time
    std::uint64_t passes_ = 0; // the most passes there can be
    std::uint64_t last_t_ = 0;
    std::uint64_t pos_ = 0; // song time, from the start of the first pass
    // Song time runs from here at the speed, so rounding never piles up over many steps.
    std::uint64_t anchor_t_ = 0;
    std::uint64_t anchor_pos_ = 0;
    double speed_ = 1;            // now: the options' speed, or the ramp's
    std::uint64_t ramp_pass_ = 0; // the pass the ramp's speed is for
    std::uint64_t next_ = 0;      // wait: the first chord not complete; follow: the first not past
    std::uint64_t reached_ = 0;   // chords the song has reached, their notes counted as asked
    std::deque<std::bitset<128>> played_; // from chord next_ on, the notes pressed for each
    std::uint64_t accompaniment_pass_ = 0;
    std::size_t accompaniment_next_ = 0;
    std::array<unsigned, 128> shown_{};              // the direct note color each note has now
    std::array<std::uint8_t, 128> player_channel_{}; // 0: not held; else 1 or 2
    std::bitset<2048> accompaniment_held_;           // channel * 128 + note
    std::optional<std::uint64_t> standing_since_;    // wait: run time the song stood from
    bool done_ = false;
};

} // namespace keyglow_core

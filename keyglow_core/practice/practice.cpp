/*
 * Turns a song into a practice run and judges the player against it. The song's messages are split
 * into chords to play and accompaniment, and practice_t then drives both from a single song
 * position, pos_. The host calls advance or play with run time; each moves pos_, catches up on
 * whatever has become due and appends messages and key colors to the output. Chords are numbered
 * on across passes: next_ is the first still open, reached_ the first the song has not got to, and
 * played_ holds the presses from next_ on. Finish closes the run, and the summary is then ready as
 * JSON or text.
 */
#include "practice.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace keyglow_core {

namespace {

bool is_note(const timed_message_t& m) {
    const std::uint8_t kind = m.bytes[0] & 0xF0;
    return (kind == 0x80 || kind == 0x90) && m.length == 3;
}

// Looks at note-offs as well as note-ons, so both ends of a chosen note stay out of the
// accompaniment. Whatever is not a note, such as a pedal or program change, is never in the part
// and so is left to the accompaniment.
bool in_part(const timed_message_t& m, const part_choice_t& choice) {
    if (!is_note(m))
        return false;
    // The message counts tracks from 0 and the choice from 1, hence the added one; the channel in
    // the status byte's low four bits is shifted the same way below.
    if (!choice.tracks.empty() && !choice.tracks.count(unsigned(m.track) + 1))
        return false;
    if (!choice.channels.empty() && !choice.channels.count(unsigned(m.bytes[0] & 0x0F) + 1))
        return false;
    if (choice.hand == hand_t::left)
        return m.bytes[1] < choice.split;
    if (choice.hand == hand_t::right)
        return m.bytes[1] >= choice.split;
    return true;
}

// Counted from 1, as practice_setup needs them. They are also the values kept in player_channel_,
// where 0 means not held, so neither may become 0.
constexpr unsigned right_channel = 1, wrong_channel = 2;

std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%+.1f ms", ms);
    return text;
}

std::string loop_text(const loop_summary_t& loop, practice_mode_t mode) {
    std::string text = "notes asked " + std::to_string(loop.asked);
    text += ", right " + std::to_string(loop.right);
    text += ", wrong " + std::to_string(loop.wrong);
    text += ", missed " + std::to_string(loop.missed);
    if (mode == practice_mode_t::follow && !loop.timing_ms.empty()) {
        text += ", timing ";
        text += ms_text(loop.mean_ms());
        char spread[32];
        std::snprintf(spread, sizeof(spread), " (spread %.1f ms)", loop.spread_ms());
        text += spread;
    }
    return text;
}

std::string percent_text(double speed) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f%%", speed * 100);
    return text;
}

std::string speed_text(double speed) {
    return ", at " + percent_text(speed);
}

nlohmann::ordered_json loop_json(const loop_summary_t& loop, practice_mode_t mode) {
    nlohmann::ordered_json j;
    j["asked"] = loop.asked;
    j["right"] = loop.right;
    j["wrong"] = loop.wrong;
    j["missed"] = loop.missed;
    if (mode == practice_mode_t::follow) {
        // A pass without timed notes gets null here, not 0, which would read as perfect timing.
        // The key is there either way.
        j["timing_mean_ms"] = loop.timing_ms.empty() ? nlohmann::ordered_json()
                                                     : nlohmann::ordered_json(loop.mean_ms());
        j["timing_spread_ms"] = loop.timing_ms.empty() ? nlohmann::ordered_json()
                                                       : nlohmann::ordered_json(loop.spread_ms());
    }
    return j;
}

} // namespace

practice_part_t practice_part_of(const streamed_song_t& song, const part_choice_t& choice,
                                 std::uint64_t begin_us, std::uint64_t end_us) {
    practice_part_t part;
    part.begin_us = begin_us;
    part.end_us = end_us;
    streamed_song_t::reader_t reader = song.reader();
    for (; const timed_message_t* next = reader.peek(); reader.pop()) {
        const timed_message_t& m = *next;
        // The range is half open. With 2,000,000 to 4,000,000, a message at 2,000,000 is kept and
        // becomes time 0, while one at 4,000,000 is left out.
        if (m.time_us < begin_us || m.time_us >= end_us)
            continue;
        timed_message_t shifted = m;
        shifted.time_us -= begin_us;
        if (!in_part(m, choice)) {
            part.accompaniment.push_back(shifted);
            continue;
        }
        if ((m.bytes[0] & 0xF0) != 0x90 || m.bytes[2] == 0)
            continue; // the player's own note-offs say when to let go, not the song's
        // The distance is measured from the chord's first note, not its latest, so a fast run
        // can't chain into one endless chord. Notes at 0, 20,000 and 40,000 give a chord of the
        // first two and a new chord at 40,000.
        if (part.chords.empty() || shifted.time_us - part.chords.back().time_us >= chord_window_us)
            part.chords.push_back({shifted.time_us, {}, {}});
        chord_t& chord = part.chords.back();
        // Keeps the notes ascending and each once, which the later binary searches rely on. When
        // two tracks strike the same pitch within a chord, the first one's time stands.
        const auto at = std::lower_bound(chord.notes.begin(), chord.notes.end(), m.bytes[1]);
        if (at == chord.notes.end() || *at != m.bytes[1]) {
            // The time goes in before the note: inserting into notes invalidates the iterator that
            // both positions are taken from.
            chord.note_times_us.insert(chord.note_times_us.begin() + (at - chord.notes.begin()),
                                       shifted.time_us);
            chord.notes.insert(at, m.bytes[1]);
        }
    }
    // Checked before the empty test below, so a song that could not be read is not reported as a
    // part without notes.
    if (reader.problem())
        throw *reader.problem();
    if (part.chords.empty())
        throw practice_error("the chosen part has no notes to play there");
    return part;
}

std::pair<std::uint64_t, std::uint64_t> bar_range(const std::vector<bar_t>& bars, unsigned from,
                                                  unsigned to, std::uint64_t song_end_us) {
    if (bars.empty())
        throw practice_error("the song has no bars (its times are SMPTE frames)");
    if (from < 1 || to < from || to > bars.size())
        throw practice_error("bars " + std::to_string(from) + ".." + std::to_string(to) +
                             " are not within the song's bars 1.." + std::to_string(bars.size()));
    // Bars count from 1 and the vector from 0, so bars[to] is the bar after the last one wanted.
    // Bars 2..3 of 8 run from bars[1] to the start of bars[3]; only the song's last bar needs
    // song_end_us.
    const std::uint64_t end = to < bars.size() ? bars[to].start_us : song_end_us;
    // The end is kept at least 1 us past the start, because practice_t refuses an empty range.
    return {bars[from - 1].start_us, std::max(end, bars[from - 1].start_us + 1)};
}

double loop_summary_t::mean_ms() const {
    if (timing_ms.empty())
        return 0;
    double sum = 0;
    for (double t : timing_ms)
        sum += t;
    return sum / double(timing_ms.size());
}

// Divides by the number of notes, not by one less. Timings of 10, 20 and 30 ms have mean 20 and
// squares adding up to 200, so the spread is the root of 200 / 3, about 8.2 ms.
double loop_summary_t::spread_ms() const {
    if (timing_ms.size() < 2)
        return 0;
    const double mean = mean_ms();
    double sum = 0;
    for (double t : timing_ms)
        sum += (t - mean) * (t - mean);
    return std::sqrt(sum / double(timing_ms.size()));
}

// Joins the timings instead of averaging the passes' means, so each note weighs the same however
// many its pass had. The speed stays at its default and means nothing for a total.
loop_summary_t practice_summary_t::total() const {
    loop_summary_t all;
    for (const loop_summary_t& loop : loops) {
        all.asked += loop.asked;
        all.right += loop.right;
        all.wrong += loop.wrong;
        all.missed += loop.missed;
        all.timing_ms.insert(all.timing_ms.end(), loop.timing_ms.begin(), loop.timing_ms.end());
    }
    return all;
}

std::string practice_summary_t::json() const {
    nlohmann::ordered_json j;
    j["mode"] = mode == practice_mode_t::wait ? "wait" : "follow";
    j["total"] = loop_json(total(), mode);
    j["loops"] = nlohmann::ordered_json::array();
    for (const loop_summary_t& loop : loops) {
        j["loops"].push_back(loop_json(loop, mode));
        if (ramped)
            j["loops"].back()["speed"] = loop.speed;
    }
    if (ramped && !loops.empty())
        j["tempo_reached"] = loops.back().speed;
    return j.dump() + "\n";
}

std::string practice_summary_t::text() const {
    std::string out = loop_text(total(), mode) + "\n";
    // With one pass its line would only repeat the total.
    if (loops.size() > 1)
        for (std::size_t i = 0; i < loops.size(); ++i)
            out += "  loop " + std::to_string(i + 1) + ": " + loop_text(loops[i], mode) +
                   (ramped ? speed_text(loops[i].speed) : "") + "\n";
    if (ramped && !loops.empty())
        out += "tempo reached: " + percent_text(loops.back().speed) + " of the song's\n";
    return out;
}

// The practice only ever appends to an output, so a host that reuses one has to clear it once the
// contents are handed on.
void practice_output_t::clear() {
    setters.clear();
    to_agent.clear();
    accompaniment.clear();
}

std::vector<setter_call_t> practice_setup(const practice_colors_t& colors) {
    return {
        set_channel_color_t{right_channel, colors.right},
        set_channel_color_t{wrong_channel, colors.wrong},
        set_enable_midi_for_color_t{colors.right, true},
        set_enable_midi_for_color_t{colors.wrong, true},
        set_enable_direct_notes_for_color_t{colors.coming, true},
        set_enable_direct_notes_for_color_t{colors.now, true},
    };
}

namespace {

// Stands both for "never" and for a number of passes without limit. The two helpers below stop at
// it instead of wrapping round, so a time too large to hold stays later than the rest.
constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return b > no_end - a ? no_end : a + b;
}

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > no_end / b ? no_end : a * b;
}

// Note times follow the order of pitch, so the latest can be anywhere in the list. The chord must
// have notes, which well_formed checks before it calls this.
std::uint64_t latest_note(const chord_t& chord) {
    return *std::max_element(chord.note_times_us.begin(), chord.note_times_us.end());
}

// The chords in time order, each with notes, all within the range: what the judging relies on.
bool well_formed(const practice_part_t& part) {
    if (part.chords.empty() || part.end_us <= part.begin_us)
        return false;
    const std::uint64_t range = part.end_us - part.begin_us;
    for (std::size_t i = 0; i < part.chords.size(); ++i) {
        const chord_t& chord = part.chords[i];
        // Sorted notes are needed by the binary searches, and a note above 127 would fall outside
        // the 128-wide tables. Times inside the range, and chords that don't overlap, make time_of
        // rise with the chord number even across a seam.
        if (chord.notes.empty() || chord.notes.size() != chord.note_times_us.size() ||
            !std::is_sorted(chord.notes.begin(), chord.notes.end()) ||
            std::any_of(chord.notes.begin(), chord.notes.end(), [](auto n) { return n > 127; }) ||
            std::any_of(chord.note_times_us.begin(), chord.note_times_us.end(),
                        [&](auto t) { return t < chord.time_us || t >= range; }) ||
            (i > 0 && latest_note(part.chords[i - 1]) >= chord.time_us))
            return false;
    }
    return true;
}

} // namespace

practice_t::practice_t(practice_part_t part, practice_options_t options)
    : part_(std::move(part)), options_(options) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(options_.speed > 0) || !std::isfinite(options_.speed))
        throw practice_error("the speed must be a positive number");
    // After this there is at least one chord and the range is at least 1 us long, so the divisions
    // by either further down can't be by zero.
    if (!well_formed(part_))
        throw practice_error("the part's chords are out of order or outside its range");
    speed_ = options_.speed;
    if (options_.ramp) {
        const auto& ramp = *options_.ramp;
        if (!options_.loop || !(ramp.start > 0) || !std::isfinite(ramp.start) || !(ramp.step > 0) ||
            !std::isfinite(ramp.step) || ramp.pass_percent > 100)
            throw practice_error(
                "a ramp needs a loop, a positive start and step, and a pass of at most 100%");
        // The ramp never starts above its goal: a start of 0.6 with a speed of 0.5 begins at 0.5.
        speed_ = std::min(ramp.start, options_.speed);
        summary_.ramped = true;
    }
    range_ = part_.end_us - part_.begin_us;
    // Without looping there is one pass and the loops option is ignored; a loop with loops at 0
    // has no limit.
    passes_ = !options_.loop ? 1 : options_.loops ? options_.loops : no_end;
    summary_.mode = options_.mode;
    summary_.loops.emplace_back().speed = speed_;
    for (const chord_t& c : part_.chords)
        summary_.part_notes += c.notes.size();
}

// With 4 chords and 2 passes, numbers 0 to 7 exist; number 5 is chord 1 of pass 1, both counted
// from 0.
bool practice_t::exists(std::uint64_t n) const {
    return n / part_.chords.size() < passes_;
}

const chord_t& practice_t::chord(std::uint64_t n) const {
    return part_.chords[n % part_.chords.size()];
}

std::uint64_t practice_t::pass_start(std::uint64_t pass) const {
    return times(pass, range_);
}

std::uint64_t practice_t::time_of(std::uint64_t n) const {
    return plus(pass_start(n / part_.chords.size()), chord(n).time_us);
}

std::uint64_t practice_t::note_time(std::uint64_t n, std::size_t i) const {
    return plus(pass_start(n / part_.chords.size()), chord(n).note_times_us[i]);
}

std::uint64_t practice_t::latest_time(std::uint64_t n) const {
    return plus(pass_start(n / part_.chords.size()), latest_note(chord(n)));
}

// The test against next_ has to come first, since n - next_ would wrap for an earlier chord. A
// chord that played_ doesn't reach yet has had no press.
bool practice_t::pressed(std::uint64_t n, std::uint8_t note) const {
    if (n < next_)
        return true; // wait mode: complete; follow mode asks only from next_ on
    return n - next_ < played_.size() && played_[n - next_][note];
}

// Grows played_ as far as chord n, with empty sets for the chords between. Needs n >= next_,
// otherwise the difference wraps and the loop would run on.
std::bitset<128>& practice_t::played(std::uint64_t n) {
    while (played_.size() <= n - next_)
        played_.emplace_back();
    return played_[n - next_];
}

// Held at the last pass because follow mode runs past its end to let late notes in. With two
// passes of 8 s and the song at 16.1 s the division gives 2, but the pass is 1 and song_time_us
// then says 8.1 s.
std::uint64_t practice_t::current_pass() const {
    return std::min(pos_ / range_, passes_ - 1);
}

std::uint64_t practice_t::song_time_us() const {
    return pos_ - pass_start(current_pass());
}

std::uint64_t practice_t::run_end() const {
    if (passes_ == no_end)
        return no_end;
    const std::uint64_t end = times(passes_, range_);
    if (options_.mode == practice_mode_t::wait)
        return end;
    // Follow mode waits for the last notes of the last pass to come late.
    return std::max(end,
                    plus(latest_time(times(passes_, part_.chords.size()) - 1), options_.window_us));
}

// Creates the entries up to this pass at the current speed. Growing the vector can move it, so a
// reference from an earlier call must not be used after a call for a later pass.
loop_summary_t& practice_t::pass_summary(std::uint64_t pass) {
    while (summary_.loops.size() <= pass)
        summary_.loops.emplace_back().speed = speed_;
    return summary_.loops[pass];
}

// A pass played right enough speeds the next one up; the song runs on from the seam at the new
// speed, and each pass's summary keeps the speed it was played at.
void practice_t::ramp_at_seams() {
    if (!options_.ramp)
        return;
    bool changed = false;
    for (; ramp_pass_ + 1 < passes_ && pos_ >= pass_start(ramp_pass_ + 1); ++ramp_pass_) {
        const loop_summary_t& done = pass_summary(ramp_pass_);
        // Wrong notes count against a pass, as much as notes not played right.
        const std::uint64_t judged = std::uint64_t(done.asked) + done.wrong;
        // Multiplied out to stay in whole numbers. At 95 percent, 19 right of 20 asked passes,
        // 1900 against 1900; one wrong note on top makes it 1900 against 1995 and fails. A pass
        // with nothing judged leaves the speed alone.
        if (judged && done.right * 100ull >= std::uint64_t(options_.ramp->pass_percent) * judged)
            // In millionths, so that steps of 0.05 add up to 0.7, not 0.7000000000000001.
            speed_ =
                std::min(std::round((speed_ + options_.ramp->step) * 1e6) / 1e6, options_.speed);
        // Set outright, because an early press may already have made the next pass's entry at the
        // old speed.
        pass_summary(ramp_pass_ + 1).speed = speed_;
        changed = true;
    }
    // Song time is worked out from the anchor at the current speed. Without a new anchor the
    // changed speed would also be applied to time already run.
    if (changed)
        anchor_here();
}

void practice_t::advance(std::uint64_t t, practice_output_t& out) {
    if (done_)
        return;
    last_t_ = std::max(t, last_t_);
    // Worked out from the anchor each time, not from the last call. With the anchor at run time
    // 2,000,000 and song time 1,000,000, speed 0.5 and t at 3,000,000, the song is at 1,500,000.
    const double step = double(last_t_ - anchor_t_) * speed_;
    const std::uint64_t running = step >= double(no_end - anchor_pos_)
                                      ? no_end
                                      : anchor_pos_ + std::uint64_t(std::llround(step));
    std::uint64_t target = running;
    // Wait mode: the song stands at the note to play until it is pressed.
    if (options_.mode == practice_mode_t::wait)
        if (const std::optional<std::uint64_t> at = waiting_at()) {
            // The start of the stand is found by taking the song distance back through the speed.
            // From an anchor at 0 with speed 0.5, a note at 1,000,000 was reached at run time
            // 2,000,000, even if the host only calls at 3,000,000.
            target = std::min(target, *at);
            // The stand began when the song got there, whenever the host came to see.
            if (running > *at && !standing_since_)
                standing_since_ = std::min(
                    last_t_, anchor_t_ + std::uint64_t(std::llround(
                                             double(*at - std::min(*at, anchor_pos_)) / speed_)));
        }
    pos_ = std::max(pos_, target);
    // While the song is held back the anchor moves along with run time. Otherwise the whole wait
    // would be added to the song at once when the note is pressed.
    if (pos_ != running)
        anchor_here();
    catch_up(out);
}

// Everything due up to the song's position, whether it got there in time or was taken along.
void practice_t::catch_up(practice_output_t& out) {
    // The order matters. The ramp sets the new pass's speed before anything is counted in it.
    // Chords are reached before pass_window closes them, since a closed chord counts as pressed
    // and its notes would never be added to asked. The keys come last because they depend on both
    // next_ and reached_.
    ramp_at_seams();
    play_accompaniment(out);
    reach_chords();
    if (options_.mode == practice_mode_t::follow)
        pass_window();
    pass_summary(current_pass());
    // Position alone does not end the run: in wait mode the last chord has to be complete, and in
    // follow mode its window has to be past.
    if (pos_ >= run_end() && !exists(next_)) {
        release_accompaniment(out);
        done_ = true;
    }
    show(out);
}

// Has to follow any change of speed_ and any move of pos_ that didn't come from time running on.
void practice_t::anchor_here() {
    anchor_t_ = last_t_;
    anchor_pos_ = pos_;
}

// Takes the earliest of all that advance could act on, then turns that song time into run time.
// Whatever is newly made to happen at a song time in catch_up needs its candidate here too, or a
// sleeping host will be late for it.
std::uint64_t practice_t::next_due_us() const {
    if (done_)
        return no_end;
    // The earliest song time after pos_ at which something is due.
    std::uint64_t due = run_end();
    const std::vector<timed_message_t>& messages = part_.accompaniment;
    if (accompaniment_next_ < messages.size())
        due = std::min(
            due, plus(pass_start(accompaniment_pass_), messages[accompaniment_next_].time_us));
    else if (accompaniment_pass_ + 1 < passes_)
        due = std::min(due, pass_start(accompaniment_pass_ + 1));
    if (exists(reached_))
        due = std::min(due, time_of(reached_));
    if (options_.ramp && ramp_pass_ + 1 < passes_)
        due = std::min(due, pass_start(ramp_pass_ + 1));
    // One more than the window's end, because pass_window closes a chord only once that end is
    // behind the song. A latest note at 1,000,000 with a window of 250,000 is due at 1,250,001.
    if (options_.mode == practice_mode_t::follow && exists(next_))
        due = std::min(due, plus(plus(latest_time(next_), options_.window_us), 1));
    // The next chord to show as coming, as far as show looks.
    const std::uint64_t ahead = plus(pos_, options_.lead_us);
    // Chords already reached are on show, so the search begins after them. The limit in wait mode
    // must match the one in show.
    for (std::uint64_t i = std::max(next_, reached_); exists(i); ++i) {
        if (options_.mode == practice_mode_t::wait && i > next_ + 1)
            break;
        if (time_of(i) > ahead) {
            // Can't wrap: this chord is later than pos_ plus the lead, so its time is larger than
            // the lead.
            due = std::min(due, time_of(i) - options_.lead_us);
            break;
        }
    }
    if (options_.mode == practice_mode_t::wait)
        if (const std::optional<std::uint64_t> at = waiting_at()) {
            if (*at <= pos_)
                return no_end; // standing at the note until it is pressed
            due = std::min(due, *at);
        }
    // Something is due already, so the host should call again without waiting.
    if (due <= pos_)
        return last_t_;
    // The first run time at which advance's rounding reaches due.
    const double wait = std::ceil(double(due - anchor_pos_) / speed_);
    const double from = double(anchor_t_);
    return wait >= double(no_end) - from ? no_end
                                         : std::max(last_t_, anchor_t_ + std::uint64_t(wait));
}

// Goes round once for each seam crossed, so one long step still plays every pass it covers in
// order.
void practice_t::play_accompaniment(practice_output_t& out) {
    const std::vector<timed_message_t>& messages = part_.accompaniment;
    for (;;) {
        const std::uint64_t start = pass_start(accompaniment_pass_);
        while (accompaniment_next_ < messages.size() &&
               plus(start, messages[accompaniment_next_].time_us) <= pos_) {
            const timed_message_t& m = messages[accompaniment_next_++];
            channel_message_t c;
            std::copy(m.bytes, m.bytes + 3, c.bytes);
            c.length = m.length;
            if (is_note(m)) {
                const bool on = (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0;
                // Channel and note share one index: channel 9, counted from 0, with note 38 is 9 *
                // 128 + 38 = 1190, which release_accompaniment splits again by 128.
                accompaniment_held_[std::size_t(m.bytes[0] & 0x0F) * 128 + m.bytes[1]] = on;
            }
            out.accompaniment.push_back(c);
        }
        // At a seam what the pass left sounding is let go, and the next pass begins.
        if (accompaniment_next_ < messages.size() || accompaniment_pass_ + 1 >= passes_ ||
            pos_ < pass_start(accompaniment_pass_ + 1))
            return;
        // Comes before the new pass's messages; the other way round, these note-offs would cut a
        // note the new pass has just struck.
        release_accompaniment(out);
        ++accompaniment_pass_;
        accompaniment_next_ = 0;
    }
}

// A chord is reached at its first note, and all its notes are asked from then on, including those
// that start a little later.
void practice_t::reach_chords() {
    for (; exists(reached_) && time_of(reached_) <= pos_; ++reached_) {
        // Notes pressed before the song got to them were counted when they were pressed.
        const chord_t& c = chord(reached_);
        unsigned early = 0;
        for (std::uint8_t n : c.notes)
            early += pressed(reached_, n);
        // Of a three-note chord with one note pressed early, count_right has already asked one and
        // this adds the other two, so each note is asked once.
        pass_summary(reached_ / part_.chords.size()).asked += unsigned(c.notes.size()) - early;
    }
}

// A chord stays open until the window of its latest note is over and is then closed as a whole,
// with its unplayed notes missed.
void practice_t::pass_window() {
    while (exists(next_) && plus(latest_time(next_), options_.window_us) < pos_) {
        for (std::uint8_t n : chord(next_).notes)
            if (!pressed(next_, n))
                count_missed(next_, n);
        close_chord();
    }
}

void practice_t::close_chord() {
    // The first set in played_ belongs to next_, so both must move together. It is empty when no
    // press has come for this chord or a later one.
    if (!played_.empty())
        played_.pop_front();
    ++next_;
}

// The earliest unpressed note of the chord at next_, or nothing once no chords are left. In wait
// mode press_waiting closes a chord as soon as it is complete, so the chord looked at has a note
// still open.
std::optional<std::uint64_t> practice_t::waiting_at() const {
    if (!exists(next_))
        return std::nullopt;
    const chord_t& c = chord(next_);
    std::uint64_t at = no_end;
    for (std::size_t i = 0; i < c.notes.size(); ++i)
        if (!pressed(next_, c.notes[i]))
            at = std::min(at, note_time(next_, i));
    return at;
}

void practice_t::count_right(std::uint64_t n, std::uint8_t note, double late_ms) {
    const std::uint64_t pass_number = n / part_.chords.size();
    loop_summary_t& pass = pass_summary(pass_number);
    ++pass.right;
    if (n >= reached_)
        ++pass.asked; // ahead of the song, so not yet counted
    const chord_t& c = chord(n);
    const std::size_t i =
        std::size_t(std::lower_bound(c.notes.begin(), c.notes.end(), note) - c.notes.begin());
    summary_.notes.push_back({note_result_t::kind_t::right, note, std::uint32_t(pass_number),
                              c.note_times_us[i], late_ms});
}

// Expects a chord the song has reached, whose notes are already in asked; unlike count_right it
// adds nothing there.
void practice_t::count_missed(std::uint64_t n, std::uint8_t note) {
    const std::uint64_t pass_number = n / part_.chords.size();
    ++pass_summary(pass_number).missed;
    const chord_t& c = chord(n);
    const std::size_t i =
        std::size_t(std::lower_bound(c.notes.begin(), c.notes.end(), note) - c.notes.begin());
    summary_.notes.push_back(
        {note_result_t::kind_t::missed, note, std::uint32_t(pass_number), c.note_times_us[i], 0});
}

// The song moves on from where it stood: a stand long enough is a stall, said where it was.
void practice_t::end_stall() {
    if (!standing_since_)
        return;
    // Run time, not song time, so a slow speed doesn't make a stand look shorter. The stand is
    // forgotten even when it is too short to note, so the next one starts its own clock.
    const std::uint64_t waited = last_t_ - *standing_since_;
    standing_since_.reset();
    if (waited < stall_after_us)
        return;
    const std::uint64_t pass = current_pass();
    const std::uint64_t at = song_time_us();
    std::uint8_t note = 0;
    if (exists(next_))
        for (std::size_t i = 0; i < chord(next_).notes.size(); ++i)
            if (!pressed(next_, chord(next_).notes[i])) {
                note = chord(next_).notes[i];
                break;
            }
    summary_.stalls.push_back({std::uint32_t(pass), at, note, waited});
}

// True means the press is not wrong: it either plays an open note or repeats one already played.
bool practice_t::press_waiting(std::uint8_t note) {
    const std::optional<std::uint64_t> at = waiting_at();
    if (!at)
        return false;
    // The window starts at the note waited for, not at the chord. With notes at 0 and 20,000 and
    // the next chord at 30,000, that chord is out of reach at first; once the note at 0 is pressed
    // the window ends at 50,000 and it may come before the one at 20,000.
    const std::uint64_t until = plus(*at, chord_window_us);
    bool again = false;
    for (std::uint64_t n = next_; exists(n) && time_of(n) < until; ++n) {
        const chord_t& c = chord(n);
        const auto found = std::lower_bound(c.notes.begin(), c.notes.end(), note);
        if (found == c.notes.end() || *found != note)
            continue;
        const std::uint64_t time = note_time(n, std::size_t(found - c.notes.begin()));
        if (pressed(n, note)) {
            // The search goes on, since a later chord within the window may ask for the same note
            // again.
            again = true;
            continue;
        }
        // The chord starts inside the window, but this note of it comes too late to count yet.
        if (time >= until)
            continue;
        // Before the press is recorded, because the stall is described by the song's position and
        // the note still missing.
        if (standing_since_)
            end_stall();
        played(n)[note] = true;
        count_right(n, note, 0);
        // A loop, because the chord after may already have been completed out of order.
        while (exists(next_) && std::all_of(chord(next_).notes.begin(), chord(next_).notes.end(),
                                            [&](std::uint8_t m) { return pressed(next_, m); }))
            close_chord();
        // A player ahead of the song takes it along, as far as the note it now waits for.
        const std::optional<std::uint64_t> waits = waiting_at();
        // If the later of two notes is pressed first, the song goes no further than the earlier
        // one, which is still open. If nothing is left to wait for, it moves to the note just
        // played.
        pos_ = std::max(pos_, waits ? std::min(time, *waits) : time);
        anchor_here();
        return true;
    }
    return again; // a note of the chord to play pressed again: not wrong, not counted twice
}

bool practice_t::press_following(std::uint8_t note) {
    // The nearest note within the window that is still to be played.
    std::optional<std::uint64_t> best;
    std::uint64_t best_time = 0, best_distance = 0;
    // Chords that start after this are out of reach for all their notes, so the search can stop
    // there.
    const std::uint64_t last = plus(pos_, options_.window_us);
    for (std::uint64_t n = next_; exists(n) && time_of(n) <= last; ++n) {
        const chord_t& c = chord(n);
        const auto found = std::lower_bound(c.notes.begin(), c.notes.end(), note);
        if (found == c.notes.end() || *found != note || pressed(n, note))
            continue;
        const std::uint64_t time = note_time(n, std::size_t(found - c.notes.begin()));
        const std::uint64_t distance = time > pos_ ? time - pos_ : pos_ - time;
        // Each note is checked against its own time, as a chord stays open for its latest note.
        // With the song at 1,230,000 and the same note at 1,000,000 and 1,400,000, the distances
        // are 230,000 and 170,000 and the later one is played. On a tie the earlier one stays.
        if (distance <= options_.window_us && (!best || distance < best_distance)) {
            best = n;
            best_time = time;
            best_distance = distance;
        }
    }
    if (!best)
        return false;
    played(*best)[note] = true;
    // Divided by the speed to give the player's real time: 60,000 us late in the song at speed 0.5
    // is 120 ms. Subtracted as doubles so that an early press comes out negative.
    const double late_ms = (double(pos_) - double(best_time)) / speed_ / 1000.0;
    count_right(*best, note, late_ms);
    pass_summary(*best / part_.chords.size()).timing_ms.push_back(late_ms);
    return true;
}

void practice_t::play(std::uint64_t t, const channel_message_t& m, practice_output_t& out) {
    // The song is brought up to t first, so the press is judged against where the song is now. The
    // second call, with the same t, brings out what the press changed.
    advance(t, out);
    if (done_)
        return;
    sustain_.feed(m, [&](const channel_message_t& passed) {
        const std::uint8_t kind = passed.bytes[0] & 0xF0;
        if (passed.length != 3)
            return;
        // A note-on with velocity 0 is MIDI's other form of note-off and goes to release below.
        if (kind == 0x90 && passed.bytes[2] != 0)
            press(passed.bytes[1] & 0x7F, out);
        else if (kind == 0x80 || kind == 0x90)
            release(passed, out);
    });
    advance(t, out);
}

void practice_t::press(std::uint8_t note, practice_output_t& out) {
    const bool right =
        options_.mode == practice_mode_t::wait ? press_waiting(note) : press_following(note);
    if (!right) {
        ++pass_summary(current_pass()).wrong;
        summary_.notes.push_back(
            {note_result_t::kind_t::wrong, note, std::uint32_t(current_pass()), song_time_us(), 0});
    }
    // A key struck again without a release may change between right and wrong. The old note is
    // ended on its own channel first, or it would go on sounding there.
    if (const std::uint8_t held = player_channel_[note])
        out.to_agent.push_back(three_byte_message(std::uint8_t(0x80 | (held - 1)), note, 0));
    const unsigned channel = right ? right_channel : wrong_channel;
    player_channel_[note] = std::uint8_t(channel);
    // The status byte counts channels from 0, so channel 2 gives 0x91. The velocity is always 100,
    // whatever the player's was.
    out.to_agent.push_back(three_byte_message(std::uint8_t(0x90 | (channel - 1)), note, 100));
}

void practice_t::release(const channel_message_t& m, practice_output_t& out) {
    const std::uint8_t note = m.bytes[1] & 0x7F;
    // The note-off goes to the channel press chose, not the one the keyboard sent on. A release of
    // a key not held is dropped.
    if (const std::uint8_t held = player_channel_[note]) {
        out.to_agent.push_back(three_byte_message(std::uint8_t(0x80 | (held - 1)), note, 0));
        player_channel_[note] = 0;
    }
}

// Works out every key's color afresh and sends only the differences from shown_, so calling it
// again with nothing changed sends nothing.
void practice_t::show(practice_output_t& out) {
    std::array<unsigned, 128> wanted{};
    const practice_colors_t& colors = options_.colors;
    const std::uint64_t ahead = plus(pos_, options_.lead_us);
    for (std::uint64_t i = next_; exists(i); ++i) {
        const bool due = i < reached_;
        if (!due && time_of(i) > ahead)
            break;
        // Wait mode looks no further than the chord after the one to play.
        if (options_.mode == practice_mode_t::wait && i > next_ + 1)
            break;
        for (std::uint8_t n : chord(i).notes) {
            // A note both due now and coming in a later chord shows as now, and a pressed note
            // stops asking for its own chord only.
            if (pressed(i, n) || wanted[n] == colors.now)
                continue;
            if (due)
                wanted[n] = colors.now;
            else if (!wanted[n])
                wanted[n] = colors.coming;
        }
    }
    for (unsigned n = 0; n < 128; ++n)
        if (wanted[n] != shown_[n]) {
            shown_[n] = wanted[n];
            out.setters.push_back(set_note_t{n + 1, wanted[n]});
        }
}

void practice_t::release_accompaniment(practice_output_t& out) {
    for (std::size_t i = 0; i < accompaniment_held_.size(); ++i)
        if (accompaniment_held_[i]) {
            accompaniment_held_[i] = false;
            out.accompaniment.push_back(
                three_byte_message(std::uint8_t(0x80 | (i / 128)), std::uint8_t(i % 128), 0));
        }
}

void practice_t::finish(std::uint64_t t, practice_output_t& out) {
    if (!done_) {
        advance(t, out);
        // The advance just made may have ended the run by itself, with everything already counted.
        if (!done_) {
            // What was due and is still unplayed counts as missed; later chords were never asked.
            end_stall();
            for (std::uint64_t i = next_; i < reached_; ++i)
                for (std::uint8_t n : chord(i).notes)
                    if (!pressed(i, n))
                        count_missed(i, n);
            release_accompaniment(out);
            done_ = true;
        }
    }
    // A loop played until stopped: passes after the player's last press were never played.
    if (passes_ == no_end) {
        const auto last = std::find_if(summary_.loops.rbegin(), summary_.loops.rend(),
                                       [](const loop_summary_t& l) { return l.right || l.wrong; });
        // The base of a reverse iterator lies one past the pass it found, so the erasing starts
        // with the pass after. With presses in passes 0 and 2 out of five, passes 0 to 2 stay.
        // When no pass has a press, all are kept.
        if (last != summary_.loops.rend())
            summary_.loops.erase(last.base(), summary_.loops.end());
        // Results and stalls number their pass from 0, so those from this count on belong to
        // passes just removed.
        const std::size_t kept = summary_.loops.size();
        std::erase_if(summary_.notes, [&](const note_result_t& r) { return r.pass >= kept; });
        std::erase_if(summary_.stalls, [&](const stall_t& s) { return s.pass >= kept; });
    }
    // Runs even when the song had already ended, since keys may still be held then. Each entry is
    // zeroed once its message is sent, so a second finish sends nothing more.
    for (unsigned n = 0; n < 128; ++n) {
        if (const std::uint8_t held = player_channel_[n]) {
            out.to_agent.push_back(
                three_byte_message(std::uint8_t(0x80 | (held - 1)), std::uint8_t(n), 0));
            player_channel_[n] = 0;
        }
        if (shown_[n]) {
            shown_[n] = 0;
            out.setters.push_back(set_note_t{n + 1, 0});
        }
    }
}

} // namespace keyglow_core

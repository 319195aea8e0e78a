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

bool in_part(const timed_message_t& m, const part_choice_t& choice) {
    if (!is_note(m))
        return false;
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

channel_message_t message(std::uint8_t status, std::uint8_t note, std::uint8_t velocity) {
    channel_message_t m;
    m.bytes[0] = status;
    m.bytes[1] = note;
    m.bytes[2] = velocity;
    m.length = 3;
    return m;
}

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

nlohmann::ordered_json loop_json(const loop_summary_t& loop, practice_mode_t mode) {
    nlohmann::ordered_json j;
    j["asked"] = loop.asked;
    j["right"] = loop.right;
    j["wrong"] = loop.wrong;
    j["missed"] = loop.missed;
    if (mode == practice_mode_t::follow) {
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
        if (part.chords.empty() || shifted.time_us - part.chords.back().time_us >= chord_window_us)
            part.chords.push_back({shifted.time_us, {}});
        std::vector<std::uint8_t>& notes = part.chords.back().notes;
        const auto at = std::lower_bound(notes.begin(), notes.end(), m.bytes[1]);
        if (at == notes.end() || *at != m.bytes[1])
            notes.insert(at, m.bytes[1]);
    }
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
    const std::uint64_t end = to < bars.size() ? bars[to].start_us : song_end_us;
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

double loop_summary_t::spread_ms() const {
    if (timing_ms.size() < 2)
        return 0;
    const double mean = mean_ms();
    double sum = 0;
    for (double t : timing_ms)
        sum += (t - mean) * (t - mean);
    return std::sqrt(sum / double(timing_ms.size()));
}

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
    for (const loop_summary_t& loop : loops)
        j["loops"].push_back(loop_json(loop, mode));
    return j.dump() + "\n";
}

std::string practice_summary_t::text() const {
    std::string out = loop_text(total(), mode) + "\n";
    if (loops.size() > 1)
        for (std::size_t i = 0; i < loops.size(); ++i)
            out += "  loop " + std::to_string(i + 1) + ": " + loop_text(loops[i], mode) + "\n";
    return out;
}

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

practice_t::practice_t(practice_part_t part, practice_options_t options)
    : part_(std::move(part)), options_(options) {
    if (!(options_.speed > 0) || !std::isfinite(options_.speed))
        throw practice_error("the speed must be a positive number");
    played_.resize(part_.chords.size());
    summary_.mode = options_.mode;
    summary_.loops.emplace_back();
}

void practice_t::advance(std::uint64_t t, practice_output_t& out) {
    if (done_)
        return;
    const std::uint64_t dt = t > last_t_ ? t - last_t_ : 0;
    last_t_ = std::max(t, last_t_);
    const double step = double(dt) * options_.speed;
    const double room = double(std::numeric_limits<std::uint64_t>::max() - pos_);
    std::uint64_t target = step >= room ? std::numeric_limits<std::uint64_t>::max()
                                        : pos_ + std::uint64_t(std::llround(step));
    const bool wait = options_.mode == practice_mode_t::wait;
    for (;;) {
        // Wait mode: the song stands at the chord to play until it is complete.
        if (wait && next_ < part_.chords.size())
            target = std::min(target, part_.chords[next_].time_us);
        pos_ = std::max(pos_, target);
        while (accompaniment_next_ < part_.accompaniment.size() &&
               part_.accompaniment[accompaniment_next_].time_us <= pos_) {
            const timed_message_t& m = part_.accompaniment[accompaniment_next_++];
            channel_message_t c;
            std::copy(m.bytes, m.bytes + 3, c.bytes);
            c.length = m.length;
            if (is_note(m)) {
                const bool on = (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0;
                accompaniment_held_[(m.bytes[0] & 0x0F) * 128 + m.bytes[1]] = on;
            }
            out.accompaniment.push_back(c);
        }
        reach_chords();
        if (wait) {
            const std::size_t before = next_;
            while (next_ < part_.chords.size() && next_ < reached_) {
                const chord_t& chord = part_.chords[next_];
                const bool complete =
                    std::all_of(chord.notes.begin(), chord.notes.end(),
                                [&](std::uint8_t n) { return played_[next_][n]; });
                if (!complete)
                    break;
                ++next_;
            }
            if (next_ != before)
                continue; // the song moves on from a completed chord in the same step
        } else {
            pass_window();
        }
        const std::uint64_t range = part_.end_us - part_.begin_us;
        const std::uint64_t last_due =
            wait ? range : std::max(range, part_.chords.back().time_us + options_.window_us);
        if (next_ >= part_.chords.size() && pos_ >= last_due) {
            end_loop(out);
            if (!done_) {
                target = pos_ > last_due ? pos_ - last_due : 0; // carry the overshoot over
                pos_ = 0;
                continue;
            }
        }
        break;
    }
    show(out);
}

void practice_t::reach_chords() {
    while (reached_ < part_.chords.size() && part_.chords[reached_].time_us <= pos_)
        current().asked += unsigned(part_.chords[reached_++].notes.size());
}

void practice_t::pass_window() {
    while (next_ < part_.chords.size() && part_.chords[next_].time_us + options_.window_us < pos_) {
        for (std::uint8_t n : part_.chords[next_].notes)
            if (!played_[next_][n])
                ++current().missed;
        ++next_;
    }
}

void practice_t::play(std::uint64_t t, const channel_message_t& m, practice_output_t& out) {
    advance(t, out);
    if (done_)
        return;
    sustain_.feed(m, [&](const channel_message_t& passed) {
        const std::uint8_t kind = passed.bytes[0] & 0xF0;
        if (passed.length != 3)
            return;
        if (kind == 0x90 && passed.bytes[2] != 0)
            press(passed.bytes[1] & 0x7F, out);
        else if (kind == 0x80 || kind == 0x90)
            release(passed, out);
    });
    advance(t, out);
}

void practice_t::press(std::uint8_t note, practice_output_t& out) {
    bool right = false;
    if (options_.mode == practice_mode_t::wait) {
        if (next_ < part_.chords.size()) {
            const std::vector<std::uint8_t>& notes = part_.chords[next_].notes;
            if (std::binary_search(notes.begin(), notes.end(), note)) {
                right = true;
                if (!played_[next_][note]) {
                    played_[next_][note] = true;
                    ++current().right;
                }
            }
        }
    } else {
        // The nearest chord within the window that still needs this note.
        std::optional<std::size_t> best;
        std::uint64_t best_distance = 0;
        for (std::size_t i = next_; i < part_.chords.size(); ++i) {
            const chord_t& chord = part_.chords[i];
            if (chord.time_us > pos_ + options_.window_us)
                break;
            if (played_[i][note] ||
                !std::binary_search(chord.notes.begin(), chord.notes.end(), note))
                continue;
            const std::uint64_t distance =
                chord.time_us > pos_ ? chord.time_us - pos_ : pos_ - chord.time_us;
            if (!best || distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        if (best) {
            right = true;
            played_[*best][note] = true;
            ++current().right;
            const double late_song_us = double(pos_) - double(part_.chords[*best].time_us);
            current().timing_ms.push_back(late_song_us / options_.speed / 1000.0);
        }
    }
    if (!right)
        ++current().wrong;
    if (const std::uint8_t held = player_channel_[note])
        out.to_agent.push_back(message(std::uint8_t(0x80 | (held - 1)), note, 0));
    const unsigned channel = right ? right_channel : wrong_channel;
    player_channel_[note] = std::uint8_t(channel);
    out.to_agent.push_back(message(std::uint8_t(0x90 | (channel - 1)), note, 100));
}

void practice_t::release(const channel_message_t& m, practice_output_t& out) {
    const std::uint8_t note = m.bytes[1] & 0x7F;
    if (const std::uint8_t held = player_channel_[note]) {
        out.to_agent.push_back(message(std::uint8_t(0x80 | (held - 1)), note, 0));
        player_channel_[note] = 0;
    }
}

void practice_t::show(practice_output_t& out) {
    std::array<unsigned, 128> wanted{};
    const practice_colors_t& colors = options_.colors;
    for (std::size_t i = next_; i < part_.chords.size(); ++i) {
        const chord_t& chord = part_.chords[i];
        const bool due = i < reached_;
        if (!due && chord.time_us > pos_ + options_.lead_us)
            break;
        // Wait mode looks no further than the chord after the one to play.
        if (options_.mode == practice_mode_t::wait && i > next_ + 1)
            break;
        for (std::uint8_t n : chord.notes) {
            if (played_[i][n] || wanted[n] == colors.now)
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
                message(std::uint8_t(0x80 | (i / 128)), std::uint8_t(i % 128), 0));
        }
}

void practice_t::end_loop(practice_output_t& out) {
    release_accompaniment(out);
    if (options_.loop && (options_.loops == 0 || summary_.loops.size() < options_.loops)) {
        next_ = reached_ = accompaniment_next_ = 0;
        for (std::bitset<128>& played : played_)
            played.reset();
        summary_.loops.emplace_back();
        return;
    }
    done_ = true;
}

void practice_t::finish(std::uint64_t t, practice_output_t& out) {
    if (!done_) {
        advance(t, out);
        if (!done_) {
            // What was due and is still unplayed counts as missed; later chords were never asked.
            for (std::size_t i = next_; i < reached_; ++i)
                for (std::uint8_t n : part_.chords[i].notes)
                    if (!played_[i][n])
                        ++current().missed;
            release_accompaniment(out);
            done_ = true;
        }
    }
    for (unsigned n = 0; n < 128; ++n) {
        if (const std::uint8_t held = player_channel_[n]) {
            out.to_agent.push_back(message(std::uint8_t(0x80 | (held - 1)), std::uint8_t(n), 0));
            player_channel_[n] = 0;
        }
        if (shown_[n]) {
            shown_[n] = 0;
            out.setters.push_back(set_note_t{n + 1, 0});
        }
    }
}

} // namespace keyglow_core

#include "practice_where.h"

#include "keyglow_core/midi/song_info.h"
#include "keyglow_core/output/led_output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

namespace keyglow_core {

namespace {

using kind_t = note_result_t::kind_t;

// The counts of some of the notes judged.
struct score_t {
    unsigned right = 0, wrong = 0, missed = 0;
    std::vector<double> timing_ms;

    void add(const note_result_t& r) {
        if (r.kind == kind_t::right) {
            ++right;
            timing_ms.push_back(r.late_ms);
        } else if (r.kind == kind_t::wrong) {
            ++wrong;
        } else {
            ++missed;
        }
    }
    unsigned faults() const { return wrong + missed; }
    loop_summary_t as_loop() const {
        loop_summary_t loop;
        loop.right = right;
        loop.wrong = wrong;
        loop.missed = missed;
        loop.timing_ms = timing_ms;
        return loop;
    }
};

// Bars with something judged in them, by player's number.
std::map<int, score_t> by_bar(const practice_summary_t& summary, const practice_places_t& places) {
    std::map<int, score_t> bars;
    for (const note_result_t& r : summary.notes)
        if (const std::optional<place_t> at = place_of(places, r.time_us))
            bars[at->bar].add(r);
    return bars;
}

std::vector<int> worst_bars(const std::map<int, score_t>& bars) {
    std::vector<int> worst;
    for (const auto& [bar, score] : bars)
        if (score.faults())
            worst.push_back(bar);
    std::sort(worst.begin(), worst.end(), [&](int a, int b) {
        const unsigned fa = bars.at(a).faults(), fb = bars.at(b).faults();
        return fa != fb ? fa > fb : a < b;
    });
    if (worst.size() > 3)
        worst.resize(3);
    return worst;
}

std::string score_text(const score_t& score, practice_mode_t mode) {
    std::string text = "right " + std::to_string(score.right) + ", wrong " +
                       std::to_string(score.wrong) + ", missed " + std::to_string(score.missed);
    if (mode == practice_mode_t::follow && !score.timing_ms.empty()) {
        const loop_summary_t loop = score.as_loop();
        char timing[64];
        std::snprintf(timing, sizeof(timing), ", timing %+.1f ms (spread %.1f ms)", loop.mean_ms(),
                      loop.spread_ms());
        text += timing;
    }
    return text;
}

nlohmann::ordered_json score_json(const score_t& score, practice_mode_t mode) {
    nlohmann::ordered_json j;
    j["right"] = score.right;
    j["wrong"] = score.wrong;
    j["missed"] = score.missed;
    if (mode == practice_mode_t::follow) {
        const loop_summary_t loop = score.as_loop();
        const bool timed = !loop.timing_ms.empty();
        j["timing_mean_ms"] = timed ? nlohmann::ordered_json(loop.mean_ms()) : nullptr;
        j["timing_spread_ms"] = timed ? nlohmann::ordered_json(loop.spread_ms()) : nullptr;
    }
    return j;
}

std::string place_text(const practice_places_t& places, std::uint64_t time_us) {
    const std::optional<place_t> at = place_of(places, time_us);
    if (!at) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.3f s", double(places.begin_us + time_us) / 1e6);
        return text;
    }
    return std::to_string(at->bar) + "." + std::to_string(at->beat);
}

std::string loop_tag(const practice_summary_t& summary, std::uint32_t pass) {
    return summary.loops.size() > 1 ? " (loop " + std::to_string(pass + 1) + ")" : "";
}

// Long lists say their start and how many more.
constexpr std::size_t listed = 12;

std::string notes_line(const practice_summary_t& summary, const practice_places_t& places,
                       kind_t kind, const char* what) {
    std::string line;
    std::size_t count = 0;
    for (const note_result_t& r : summary.notes) {
        if (r.kind != kind)
            continue;
        if (count++ < listed)
            line += std::string(line.empty() ? "" : ", ") + place_text(places, r.time_us) + " " +
                    note_name(r.note) + loop_tag(summary, r.pass);
    }
    if (count == 0)
        return "";
    if (count > listed)
        line += " and " + std::to_string(count - listed) + " more";
    return std::string(what) + ": " + line + "\n";
}

std::uint64_t reached(const practice_summary_t& summary) {
    std::uint64_t most = 0;
    for (const loop_summary_t& loop : summary.loops)
        most = std::max<std::uint64_t>(most, loop.asked);
    return std::min(most, summary.part_notes);
}

nlohmann::ordered_json place_json(const practice_places_t& places, std::uint64_t time_us,
                                  std::uint32_t pass) {
    nlohmann::ordered_json j;
    j["at"] = place_text(places, time_us);
    if (const std::optional<place_t> at = place_of(places, time_us)) {
        j["bar"] = at->bar;
        j["beat"] = at->beat;
    }
    j["time_us"] = places.begin_us + time_us;
    j["loop"] = pass + 1;
    return j;
}

} // namespace

std::optional<place_t> place_of(const practice_places_t& places, std::uint64_t time_us) {
    const std::vector<bar_t>& bars = places.bars;
    if (bars.empty())
        return std::nullopt;
    const std::uint64_t t = places.begin_us + time_us;
    const auto after =
        std::upper_bound(bars.begin(), bars.end(), t,
                         [](std::uint64_t v, const bar_t& b) { return v < b.start_us; });
    const std::size_t index = after == bars.begin() ? 0 : std::size_t(after - bars.begin()) - 1;
    const bar_t& bar = bars[index];
    const std::uint64_t end =
        index + 1 < bars.size() ? bars[index + 1].start_us : std::max(places.song_end_us, t + 1);
    // Beats share the bar evenly: a tempo change within a bar moves a beat by a fraction.
    const std::uint64_t length = std::max<std::uint64_t>(end - bar.start_us, 1);
    const unsigned beat = unsigned(std::min<std::uint64_t>(
                              (t - bar.start_us) * bar.numerator / length, bar.numerator - 1u)) +
                          1;
    const int first = has_pickup(bars) ? 0 : 1;
    return place_t{int(index) + first, beat, index};
}

std::string where_text(const practice_summary_t& summary, const practice_places_t& places) {
    std::string out = "the part: " + std::to_string(summary.part_notes) +
                      (summary.part_notes == 1 ? " note, " : " notes, ") +
                      std::to_string(reached(summary)) + " reached\n";
    const std::map<int, score_t> bars = by_bar(summary, places);
    for (const auto& [bar, score] : bars)
        out += "bar " + std::to_string(bar) + ": " + score_text(score, summary.mode) + "\n";
    if (places.split) {
        score_t left, right;
        for (const note_result_t& r : summary.notes)
            (r.note < *places.split ? left : right).add(r);
        out += "left hand: " + score_text(left, summary.mode) + "\n";
        out += "right hand: " + score_text(right, summary.mode) + "\n";
    }
    const std::vector<int> worst = worst_bars(bars);
    if (!worst.empty()) {
        out += "worst bars:";
        for (std::size_t i = 0; i < worst.size(); ++i) {
            const score_t& score = bars.at(worst[i]);
            out += std::string(i ? ", " : " ") + std::to_string(worst[i]) + " (" +
                   std::to_string(score.wrong) + " wrong, " + std::to_string(score.missed) +
                   " missed)";
        }
        out += "\n";
    }
    out += notes_line(summary, places, kind_t::wrong, "wrong");
    out += notes_line(summary, places, kind_t::missed, "missed");
    for (const stall_t& s : summary.stalls) {
        char waited[32];
        std::snprintf(waited, sizeof(waited), "%.1f s", double(s.waited_us) / 1e6);
        out += "stood at " + place_text(places, s.time_us) + " " + note_name(s.note) + " for " +
               waited + loop_tag(summary, s.pass) + "\n";
    }
    if (has_pickup(places.bars))
        out += "bars count from the first full bar; the pickup is bar 0\n";
    return out;
}

std::string where_json(const practice_summary_t& summary, const practice_places_t& places) {
    using json = nlohmann::ordered_json;
    json j;
    j["part_notes"] = summary.part_notes;
    j["reached"] = reached(summary);
    j["pickup"] = has_pickup(places.bars);
    const std::map<int, score_t> bars = by_bar(summary, places);
    j["bars"] = json::array();
    for (const auto& [bar, score] : bars) {
        json b = {{"bar", bar}};
        b.update(score_json(score, summary.mode));
        j["bars"].push_back(b);
    }
    if (places.split) {
        score_t left, right;
        for (const note_result_t& r : summary.notes)
            (r.note < *places.split ? left : right).add(r);
        j["hands"] = {{"split", note_name(*places.split)},
                      {"left", score_json(left, summary.mode)},
                      {"right", score_json(right, summary.mode)}};
    }
    j["worst_bars"] = worst_bars(bars);
    for (const auto& [kind, name] :
         {std::pair{kind_t::wrong, "wrong"}, {kind_t::missed, "missed"}}) {
        j[name] = json::array();
        for (const note_result_t& r : summary.notes)
            if (r.kind == kind) {
                json n = place_json(places, r.time_us, r.pass);
                n["note"] = note_name(r.note);
                j[name].push_back(n);
            }
    }
    j["stalls"] = json::array();
    for (const stall_t& s : summary.stalls) {
        json n = place_json(places, s.time_us, s.pass);
        n["note"] = note_name(s.note);
        n["waited_ms"] = double(s.waited_us) / 1000.0;
        j["stalls"].push_back(n);
    }
    return j.dump();
}

} // namespace keyglow_core

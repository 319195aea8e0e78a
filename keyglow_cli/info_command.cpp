// info: what a song holds, so that a player can choose a part to learn.
#include "info_command.h"

#include "arguments.h"
#include "commands.h"
#include "conventions.h"
#include "message.h"

#include "keyglow_core/file_util.h"
#include "keyglow_core/midi/song_info.h"
#include "keyglow_core/output/led_output.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace keyglow_cli {

namespace kc = keyglow_core;

// Standard input is left to stdin_song(). A file is read with the size limit and the MThd marker
// handed to read_whole_file, which reports trouble through a non-empty problem. That becomes a
// midi_error carrying the path and the place, so a caller gets the file's bytes or an exception,
// with no error value to test.
std::string song_bytes(const std::string& path) {
    if (is_stdio(path))
        return stdin_song();
    kc::file_contents_t file = kc::read_whole_file(path, kc::max_midi_bytes, "MThd");
    if (!file.problem.empty())
        throw kc::midi_error(path, file.problem_at, file.problem);
    // A member of a local is not moved on return by itself; without std::move the whole song would
    // be copied.
    return std::move(file.bytes);
}

std::string song_name(const std::string& path) {
    return is_stdio(path) ? "standard input" : path;
}

namespace {

struct info_arguments_t {
    std::string song;
    bool json = false;
};

// Bit 0 stands for channel 1, so 0x0201 gives 1 and 10. The result is in ascending order, and
// empty when no bit is set.
std::vector<unsigned> channels_of(std::uint16_t bits) {
    std::vector<unsigned> channels;
    for (unsigned c = 0; c < 16; ++c)
        if (bits & (1u << c))
            channels.push_back(c + 1);
    return channels;
}

std::string list_text(const std::vector<unsigned>& values) {
    std::string text;
    for (unsigned v : values)
        text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

// With no notes it returns early, before channels and range, since lowest and highest then mean
// nothing. A track of one note 60 on channel 1 named Piano gives: track 1 "Piano": channel 1, 1
// note, C4..C4. The name goes in as the file has it; info() escapes it when printing.
std::string track_text(const kc::track_info_t& track, std::size_t index) {
    std::string text = "track " + std::to_string(index + 1);
    if (!track.name.empty())
        text += " \"" + track.name + "\"";
    if (track.notes == 0)
        return text + ": no notes";
    const std::vector<unsigned> channels = channels_of(track.channels);
    text += channels.size() == 1 ? ": channel " : ": channels ";
    text += list_text(channels) + ", " + std::to_string(track.notes) +
            (track.notes == 1 ? " note, " : " notes, ") + kc::note_name(track.lowest) + ".." +
            kc::note_name(track.highest);
    return text;
}

// Bars count from the first full bar: a pickup is bar 0.
unsigned bar_number(const kc::song_info_t& info, std::size_t index) {
    // Index 0 becomes bar 0 with a pickup and bar 1 without one.
    return unsigned(index) + (kc::has_pickup(info.bars) ? 0 : 1);
}

// Index of the last bar starting at or before time_us; the bars must be in order of start. With
// starts at 0, 2000000 and 4000000, the time 1999999 gives 0, 2000000 gives 1, and anything past
// the last start gives 2. Testing i + 1 against the size keeps an empty list in bounds, with 0 as
// the answer.
std::size_t bar_at(const kc::song_info_t& info, std::uint64_t time_us) {
    std::size_t i = 0;
    while (i + 1 < info.bars.size() && info.bars[i + 1].start_us <= time_us)
        ++i;
    return i;
}

// One decimal, dropped when it is zero: 500000 gives 120, 700000 gives 85.7.
std::string bpm_text(std::uint32_t us_per_quarter) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", 60e6 / us_per_quarter);
    std::string s = text;
    if (s.ends_with(".0"))
        s.resize(s.size() - 2);
    return s;
}

// Cuts to whole milliseconds instead of rounding, and shows hours only from 3600 seconds on:
// 61234999 gives 1:01.234, and 3600000000 gives 1:00:00.000.
std::string duration_text(std::uint64_t us) {
    const std::uint64_t ms = us / 1000, s = ms / 1000;
    char text[64];
    if (s >= 3600)
        std::snprintf(
            text, sizeof(text), "%llu:%02llu:%02llu.%03llu",
            static_cast<unsigned long long>(s / 3600), static_cast<unsigned long long>(s / 60 % 60),
            static_cast<unsigned long long>(s % 60), static_cast<unsigned long long>(ms % 1000));
    else
        std::snprintf(
            text, sizeof(text), "%llu:%02llu.%03llu", static_cast<unsigned long long>(s / 60),
            static_cast<unsigned long long>(s % 60), static_cast<unsigned long long>(ms % 1000));
    return text;
}

// The bars where the time signature changes, the first bar included.
std::vector<std::size_t> meter_changes(const kc::song_info_t& info) {
    std::vector<std::size_t> at;
    // The test for i == 0 comes first, so bars[i - 1] is not read before the start. Numerator and
    // denominator are compared apart: 2/4 to 4/8 is a change although the bar is as long.
    for (std::size_t i = 0; i < info.bars.size(); ++i)
        if (i == 0 || info.bars[i].numerator != info.bars[i - 1].numerator ||
            info.bars[i].denominator != info.bars[i - 1].denominator)
            at.push_back(i);
    return at;
}

std::string meter_text(const kc::bar_t& bar) {
    return std::to_string(bar.numerator) + "/" + std::to_string(bar.denominator);
}

// Commas part the channels of one track and semicolons the tracks, as in: track 1 (channel 1);
// track 3 (channel 2,4).
std::string pedal_text(const kc::song_info_t& info) {
    std::string text;
    for (std::size_t i = 0; i < info.tracks.size(); ++i)
        if (info.tracks[i].pedal_channels)
            text += std::string(text.empty() ? "" : "; ") + "track " + std::to_string(i + 1) +
                    " (channel " + list_text(channels_of(info.tracks[i].pedal_channels)) + ")";
    return text.empty() ? "none" : text;
}

// Long lists say their start and how many more.
constexpr std::size_t listed = 8;

// Builds the report from the top down, the SMPTE form ending before tempo and bars. Every line
// ends in a newline, which the printing loop in info() depends on.
std::string info_text(const kc::song_info_t& info, const std::string& name) {
    std::string out = name + ": format " + std::to_string(info.format) + ", " +
                      std::to_string(info.tracks.size()) +
                      (info.tracks.size() == 1 ? " track, " : " tracks, ");
    // In SMPTE time the high byte of the division is the frame rate negated in two's complement:
    // 0xE728 has 0xE7, which is -25 as a signed byte, so 25 frames a second.
    if (info.smpte)
        out +=
            "SMPTE time (" + std::to_string(-std::int8_t(info.division >> 8)) + " frames a second)";
    else
        out += std::to_string(info.division) + " ticks a quarter";
    out += ", " + duration_text(info.duration_us) + "\n";
    for (std::size_t i = 0; i < info.tracks.size(); ++i)
        out += track_text(info.tracks[i], i) + "\n";
    out += "sustain pedal: " + pedal_text(info) + "\n";
    if (info.smpte)
        return out + "no tempo, time signatures or bars: times are SMPTE frames\n";

    // From here on the tempo list must have at least one entry; the first is shown without a bar
    // because it holds from the start.
    out += "tempo " + bpm_text(info.tempos[0].us_per_quarter) + " bpm";
    if (info.tempos.size() > 1) {
        // These are microseconds a quarter, so the smallest is the fastest: 600000 and 400000 end
        // up as (100..150 bpm). The range covers the tempos too that the list below cuts off.
        std::uint32_t fastest = info.tempos[0].us_per_quarter, slowest = fastest;
        for (const kc::tempo_change_t& t : info.tempos) {
            fastest = std::min(fastest, t.us_per_quarter);
            slowest = std::max(slowest, t.us_per_quarter);
        }
        // The first tempo is already written and counts towards the limit: of 11 tempos 8 are
        // shown, then "and 3 more changes".
        for (std::size_t i = 1; i < info.tempos.size() && i < listed; ++i)
            out += ", " + bpm_text(info.tempos[i].us_per_quarter) + " from bar " +
                   std::to_string(bar_number(info, bar_at(info, info.tempos[i].time_us)));
        if (info.tempos.size() > listed)
            out += " and " + std::to_string(info.tempos.size() - listed) + " more changes";
        out += " (" + bpm_text(slowest) + ".." + bpm_text(fastest) + " bpm)";
    }
    out += "\n";

    const bool pickup = kc::has_pickup(info.bars);
    const std::vector<std::size_t> meters = meter_changes(info);
    out += "time";
    for (std::size_t i = 0; i < meters.size() && i < listed; ++i) {
        out += std::string(i ? ", " : " ") + meter_text(info.bars[meters[i]]);
        // Entry 0 is the first bar, so only it can be the pickup. A pickup of 1/4 before bars of
        // 4/4 reads: time 1/4 (the pickup), 4/4 from bar 1. Without a pickup the first signature
        // stands alone.
        if (i == 0 && pickup)
            out += " (the pickup)";
        else if (meters[i] > 0)
            out += " from bar " + std::to_string(bar_number(info, meters[i]));
    }
    if (meters.size() > listed)
        out += " and " + std::to_string(meters.size() - listed) + " more changes";
    out += "\n";
    const std::size_t full = info.bars.size() - (pickup ? 1 : 0);
    out += "bars " + std::to_string(full);
    if (pickup)
        out += " after a pickup; bar 1 is the first full bar, the pickup is bar 0";
    return out + "\n";
}

// The ordered json type keeps the keys in the order they are set here. Bar numbers and signatures
// come from the same helpers as the text, so both forms agree.
nlohmann::ordered_json info_json(const kc::song_info_t& info, const std::string& name) {
    using json = nlohmann::ordered_json;
    json j;
    j["song"] = name;
    j["format"] = info.format;
    j["tracks"] = json::array();
    for (std::size_t i = 0; i < info.tracks.size(); ++i) {
        const kc::track_info_t& t = info.tracks[i];
        json track;
        track["track"] = i + 1;
        track["name"] = t.name;
        track["channels"] = channels_of(t.channels);
        track["notes"] = t.notes;
        // A track without notes keeps both keys with null, so a reader finds the same keys in
        // every track.
        track["lowest"] = t.notes ? json(kc::note_name(t.lowest)) : json();
        track["highest"] = t.notes ? json(kc::note_name(t.highest)) : json();
        track["pedal_channels"] = channels_of(t.pedal_channels);
        j["tracks"].push_back(track);
    }
    if (info.smpte) {
        j["smpte_frames_per_second"] = -std::int8_t(info.division >> 8);
    } else {
        j["ticks_per_quarter"] = info.division;
        j["tempos"] = json::array();
        // Unlike the text, this lists every change, and bpm is not rounded.
        for (const kc::tempo_change_t& t : info.tempos)
            j["tempos"].push_back({{"time_us", t.time_us},
                                   {"bar", bar_number(info, bar_at(info, t.time_us))},
                                   {"bpm", 60e6 / t.us_per_quarter}});
        j["time_signatures"] = json::array();
        for (std::size_t at : meter_changes(info))
            j["time_signatures"].push_back({{"bar", bar_number(info, at)},
                                            {"time_us", info.bars[at].start_us},
                                            {"signature", meter_text(info.bars[at])}});
        const bool pickup = kc::has_pickup(info.bars);
        j["pickup"] = pickup;
        j["bars"] = info.bars.size() - (pickup ? 1 : 0);
    }
    j["duration_us"] = info.duration_us;
    return j;
}

int info(const info_arguments_t& a) {
    // Standard output counts as the run's output here, and the check comes before the song is
    // read.
    refuse_overlap({{a.song, "the song"}}, {{"-", "standard output"}});
    const kc::song_info_t song = kc::song_info_of(song_bytes(a.song), song_name(a.song));
    if (a.json) {
        // Track names may not be valid UTF-8, on which dump would throw by default; replace puts
        // the replacement character there instead. The indent of -1 keeps the object on one line.
        std::cout << info_json(song, title_of(a.song))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
    } else {
        // Names are the file's bytes: each line escaped on its own, so the lines stay lines.
        const std::string lines = info_text(song, title_of(a.song));
        // Each pass takes one line and its newline. The find must succeed: with no newline, end +
        // 1 would wrap to 0, nothing would be removed and the loop would not end.
        for (std::string_view text = lines; !text.empty();) {
            const std::size_t end = text.find('\n');
            std::cout << printable(text.substr(0, end)) << '\n';
            text.remove_prefix(end + 1);
        }
    }
    // Flushed first, so that a write failing only now is known before the status is chosen.
    std::cout.flush();
    return stdout_ok("info") ? 0 : 2;
}

} // namespace

std::string tracks_line(const kc::song_info_t& info) {
    std::string text;
    for (std::size_t i = 0; i < info.tracks.size(); ++i)
        text += (i ? "; " : "") + track_text(info.tracks[i], i);
    return text;
}

command_t register_info(CLI::App& app) {
    return add_command<info_arguments_t>(
        app, "info", "what a MIDI file holds: tracks, notes, tempo, bars",
        [](CLI::App& cmd, info_arguments_t& a) {
            cmd.add_option("SONG", a.song, "a Standard MIDI File, or - for standard input")
                ->required()
                ->check(input_file());
            cmd.add_flag("--json", a.json, "as one JSON object");
        },
        info);
}

} // namespace keyglow_cli

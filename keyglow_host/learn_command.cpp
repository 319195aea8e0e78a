#include "learn_command.h"

#include "learn_run.h"
#include "output_file.h"

#include "keyglow_core/midifile.h"

#include <fstream>
#include <iostream>
#include <memory>

namespace keyglow_host {

namespace kc = keyglow_core;

namespace {

struct learn_arguments_t {
    std::string song;
    std::string take;
    std::string out;
    std::string report;
    lighting_options_t lighting;
    std::string mode = "wait";
    double speed = 1.0;
    unsigned lead_ms = 1000;
    unsigned window_ms = 250;
    std::vector<unsigned> tracks;
    std::vector<unsigned> channels;
    std::string hand = "both";
    unsigned split = 60;
    std::optional<unsigned> from;
    std::optional<unsigned> to;
    unsigned loops = 0;
};

learn_options_t resolve(const learn_arguments_t& a, const kc::midi_song_t& song,
                        const std::vector<kc::bar_t>& bars) {
    learn_options_t o;
    o.settings = a.lighting.resolve({}).settings;
    o.part.tracks = {a.tracks.begin(), a.tracks.end()};
    o.part.channels = {a.channels.begin(), a.channels.end()};
    o.part.hand = a.hand == "left"    ? kc::hand_t::left
                  : a.hand == "right" ? kc::hand_t::right
                                      : kc::hand_t::both;
    o.part.split = std::uint8_t(a.split);
    for (unsigned track : a.tracks)
        if (track > song.track_count())
            throw kc::practice_error("track " + std::to_string(track) + " is not in the song (" +
                                     std::to_string(song.track_count()) + " tracks)");
    o.practice.mode = a.mode == "follow" ? kc::practice_mode_t::follow : kc::practice_mode_t::wait;
    o.practice.speed = a.speed;
    o.practice.lead_us = std::uint64_t(a.lead_ms) * 1000;
    o.practice.window_us = std::uint64_t(a.window_ms) * 1000;
    o.practice.colors = o.settings.practice_colors;
    if (a.from || a.to) {
        const unsigned from = a.from.value_or(1);
        const unsigned to = a.to.value_or(unsigned(std::max<std::size_t>(bars.size(), 1)));
        o.bars = std::pair{from, to};
        o.practice.loop = true;
        o.practice.loops = a.loops;
    }
    return o;
}

int learn(const learn_arguments_t& a) {
    std::vector<kc::bar_t> bars;
    const kc::midi_song_t song = kc::read_midi_file(a.song, &bars);
    const learn_options_t options = resolve(a, song, bars);
    const kc::practice_part_t part = practice_range(song, bars, options);
    const kc::midi_song_t take = kc::read_midi_file(a.take);

    // Both files are written whole or not at all.
    std::optional<output_file_t> out, report;
    if (!a.out.empty())
        out.emplace(a.out);
    if (!a.report.empty())
        report.emplace(a.report);
    const kc::practice_summary_t summary =
        learn_take(part, take, options, [&out](const kc::led_frame_t& f) {
            if (out)
                out->stream() << kc::jsonl_line(f);
        });
    if (out)
        out->commit();
    if (report) {
        report->stream() << summary.json();
        report->commit();
    }
    std::cout << summary.text() << std::flush;
    if (!std::cout) {
        std::cerr << "keyglow: learn: writing standard output failed\n";
        return 2;
    }
    return 0;
}

} // namespace

command_t register_learn(CLI::App& app) {
    auto a = std::make_shared<learn_arguments_t>();
    CLI::App* cmd = app.add_subcommand("learn", "practice a part of a song");
    cmd->add_option("SONG", a->song, "a Standard MIDI File")->required()->check(CLI::ExistingFile);
    cmd->add_option("--take", a->take, "a recorded performance (MIDI file) to play into it")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->add_option("-o,--output", a->out, "the matrices as JSON lines");
    cmd->add_option("--report", a->report, "the summary as JSON");
    a->lighting.add_to(cmd, false, false);
    cmd->add_option("--mode", a->mode, "wait (default): the song waits for each chord; follow")
        ->check(CLI::IsMember({"wait", "follow"}));
    cmd->add_option("--speed", a->speed, "the song's tempo scaled (follow)")
        ->check(CLI::Range(0.05, 20.0));
    cmd->add_option("--lead", a->lead_ms, "how early the coming notes show, in ms (1000)")
        ->check(CLI::Range(0u, 60000u));
    cmd->add_option("--window", a->window_ms, "how far off a note still counts, in ms (250)")
        ->check(CLI::Range(1u, 5000u));
    cmd->add_option("--tracks", a->tracks, "the player's tracks, counted from 1 (all)")
        ->delimiter(',')
        ->check(CLI::Range(1u, 65535u));
    cmd->add_option("--channels", a->channels, "the player's channels 1..16 (all)")
        ->delimiter(',')
        ->check(CLI::Range(1u, 16u));
    cmd->add_option("--hand", a->hand, "left, right or both (default) hands, split at --split")
        ->check(CLI::IsMember({"left", "right", "both"}));
    cmd->add_option("--split", a->split, "the lowest note of the right hand (60, C4)")
        ->check(CLI::Range(0u, 127u));
    cmd->add_option("--from", a->from, "loop from this bar (counted from 1)")
        ->check(CLI::Range(1u, 1'000'000u));
    cmd->add_option("--to", a->to, "loop up to this bar, included")
        ->check(CLI::Range(1u, 1'000'000u));
    cmd->add_option("--loops", a->loops, "passes of the loop (0, the default: until the end)");
    return {cmd, [a] { return learn(*a); }};
}

} // namespace keyglow_host

// learn: practice a part of a song, against a recorded take or played live on a JACK port.
#include "commands.h"
#include "info_command.h"
#include "keyglow_cli/arguments.h"
#include "keyglow_cli/conventions.h"
#include "keyglow_cli/fan_out.h"
#include "keyglow_cli/message.h"
#include "keyglow_cli/output_file.h"
#include "practice_history.h"
#include "practice_report.h"

#include "keyglow_core/midi/song_info.h"
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_core/practice/practice_where.h"
#include "keyglow_host/learn_run.h"
#include "keyglow_live/learn_live.h"
#include "keyglow_live/live_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

namespace keyglow_cli {

namespace kc = keyglow_core;
using keyglow_host::learn_options_t;

namespace {

// The options as typed, before resolve turns them into learn_options_t. The initial values are the
// defaults, since CLI11 writes only what is given. from and to are optional rather than 0 by
// default because bar 0 is a real choice, the pickup.
struct learn_arguments_t {
    std::string song;
    std::string take;
    std::string out;
    std::string report;
    std::string history;
    bool no_history = false;
    bool progress = false;
    lighting_options_t lighting;
    std::string mode = "wait";
    double speed = 1.0;
    unsigned lead_ms = 1000;
    unsigned window_ms = 250;
    std::vector<unsigned> tracks;
    std::vector<unsigned> channels;
    std::string hand = "both";
    // Kept optional because places_of must tell a split that was asked for from the default.
    std::optional<unsigned> split; // 60 (C4) when not given
    std::optional<unsigned> from;
    std::optional<unsigned> to;
    unsigned loops = 0;
    std::string ramp; // START:STEP
    unsigned ramp_pass = 95;
    // Played live: our ports and what goes out of them.
    keyglow_live::live_options_t live;
    std::string protocol = "notes";
    std::string strip;
    std::string web;
};

// START:STEP, each a number: how fast a ramped loop begins and how much faster a pass gets.
kc::practice_options_t::ramp_t ramp_of(const learn_arguments_t& a) {
    const std::size_t colon = a.ramp.find(':');
    // end stays null for an empty text, which is refused; otherwise it must stand at the
    // terminating zero, so 0.6x fails. The range test is written as a negation so that NaN, which
    // strtod accepts as a word, fails it too.
    const auto number = [&](const std::string& text, double low, double high) {
        char* end = nullptr;
        const double value = text.empty() ? NAN : std::strtod(text.c_str(), &end);
        if (!end || *end || !(value >= low && value <= high))
            throw usage_error("--ramp " + a.ramp +
                              ": expected START:STEP, START from 0.05 to 20 times the tempo and "
                              "STEP from 0.001 to 10, such as 0.6:0.05");
        return value;
    };
    // Without a colon this call throws, as an empty text always does, which gives the same message
    // as a bad number. Below, colon is therefore a real position: 0.6:0.05 splits into 0.6 and
    // 0.05, while 0.6:0.05:1 is refused because the second number stops at its colon.
    if (colon == std::string::npos)
        number("", 0, 0);
    return {number(a.ramp.substr(0, colon), 0.05, 20), number(a.ramp.substr(colon + 1), 0.001, 10),
            a.ramp_pass};
}

// Turns the arguments into the run's options. It needs the bars already read from the song, since
// the player's bar numbers can be checked and converted only against them. It also reads the
// settings file, so it can throw settings_error as well as practice_error and usage_error.
learn_options_t resolve(const learn_arguments_t& a, const std::vector<kc::bar_t>& bars) {
    learn_options_t o;
    o.settings = a.lighting.resolve({}).settings;
    o.part.tracks = {a.tracks.begin(), a.tracks.end()};
    o.part.channels = {a.channels.begin(), a.channels.end()};
    o.part.hand = a.hand == "left"    ? kc::hand_t::left
                  : a.hand == "right" ? kc::hand_t::right
                                      : kc::hand_t::both;
    // The check on --split keeps the value within 0..127, so the narrowing loses nothing.
    o.part.split = std::uint8_t(a.split.value_or(60));
    o.practice.mode = a.mode == "follow" ? kc::practice_mode_t::follow : kc::practice_mode_t::wait;
    o.practice.speed = a.speed;
    o.practice.lead_us = std::uint64_t(a.lead_ms) * 1000;
    o.practice.window_us = std::uint64_t(a.window_ms) * 1000;
    o.practice.colors = o.settings.practice_colors;
    // Either end alone is enough to make a loop. Without both, --loops has no effect, and learn
    // has already refused --ramp.
    if (a.from || a.to) {
        // The player counts from the first full bar; the file's bars count from its first.
        const unsigned shift = kc::has_pickup(bars) ? 1 : 0;
        // The player's numbers for the song's first and last bar. Nine bars with a pickup give 0
        // and 8; eight bars without one give 1 and 8.
        const unsigned first = 1 - shift, last = unsigned(bars.size()) - shift;
        const unsigned from = a.from.value_or(first);
        // An open end runs to the last bar. The max matters when from lies past it: --from 12 in a
        // song of 8 bars gives 12..12, so the message below names the bar typed and not a reversed
        // 12..8.
        const unsigned to = a.to.value_or(std::max(last, from));
        // With no bars at all this test is skipped, and the range goes on to kc::bar_range in
        // part_of.
        if (!bars.empty() && (from < first || to > last))
            throw kc::practice_error("bars " + std::to_string(from) + ".." + std::to_string(to) +
                                     " are not within the song's bars " + std::to_string(first) +
                                     ".." + std::to_string(last) +
                                     (shift ? " (bar 0 is the pickup)" : ""));
        // Back to the file's count, where the first bar is 1 with or without a pickup: the
        // player's 0..8 in a song with a pickup becomes 1..9. about undoes this for the report.
        o.bars = std::pair{from + shift, to + shift};
        if (!a.ramp.empty())
            o.practice.ramp = ramp_of(a);
        o.practice.loop = true;
        o.practice.loops = a.loops;
    }
    return o;
}

// A part the song can't serve: what is wrong, then every track, so the player can choose again.
[[noreturn]] void refuse_part(const std::string& what, const kc::song_info_t& info,
                              const std::string& song) {
    throw kc::practice_error(what + "; the song's tracks: " + tracks_line(info) +
                             " (keyglow info " + song + ")");
}

// The chosen tracks exist and have notes; the tempo track of most files has none.
void check_tracks(const learn_arguments_t& a, const kc::song_info_t& info) {
    for (unsigned track : a.tracks) {
        // Must come before the lookup below, which indexes the list. Track numbers start at 1 by
        // the check on --tracks, so track - 1 does not wrap around.
        if (track > info.tracks.size())
            refuse_part("track " + std::to_string(track) + " is not in the song (" +
                            std::to_string(info.tracks.size()) +
                            (info.tracks.size() == 1 ? " track)" : " tracks)"),
                        info, a.song);
        if (info.tracks[track - 1].notes == 0)
            refuse_part("track " + std::to_string(track) + " has no notes", info, a.song);
    }
}

// Finds the stretch of the song to practice. Tracks are checked before anything else, so that a
// mistyped track number is named as such instead of showing up as a part without notes. The result
// of kc::bar_range is not used: the call is there for the error it throws.
kc::practice_part_t part_of(const learn_arguments_t& a, const kc::streamed_song_t& song,
                            const std::vector<kc::bar_t>& bars, const learn_options_t& options,
                            const kc::song_info_t& info) {
    check_tracks(a, info);
    // Bars outside the song are checked first: their message needs no list of tracks.
    if (options.bars)
        kc::bar_range(bars, options.bars->first, options.bars->second, song.duration_us());
    // What practice_range refuses is thrown again with the song's tracks added, its own message
    // coming first.
    try {
        return keyglow_host::practice_range(song, bars, options);
    } catch (const kc::practice_error& e) {
        refuse_part(e.what(), info, a.song);
    }
}

// Both hands are told apart when the player plays both: a split given, or more than one track.
kc::practice_places_t places_of(const learn_arguments_t& a, const kc::practice_part_t& part,
                                const std::vector<kc::bar_t>& bars, const kc::streamed_song_t& song,
                                const kc::song_info_t& info) {
    kc::practice_places_t places{bars, part.begin_us, song.duration_us(), std::nullopt};
    // Counts the tracks that have notes and are among the player's. The track's place in the
    // vector plus 1 is the number typed for --tracks. Each track adds at most 1, because the &&
    // makes a bool: --tracks 3,3 still counts track 3 once.
    std::size_t tracks_with_notes = 0;
    for (const kc::track_info_t& track : info.tracks)
        tracks_with_notes +=
            track.notes > 0 &&
            (a.tracks.empty() || std::count(a.tracks.begin(), a.tracks.end(),
                                            unsigned(&track - info.tracks.data()) + 1));
    // A tempo track without notes and two tracks with them count as 2, so the hands are split at
    // 60 even without --split. With --tracks 3 the count is 1 and the split stays unset unless it
    // was given.
    if (a.hand == "both" && (a.split || tracks_with_notes > 1))
        places.split = std::uint8_t(a.split.value_or(60));
    return places;
}

// Describes the run for the report, and for --progress, which picks its sessions by the part and
// the song's hash. Both go through here so that they describe the same part in the same way. The
// hash is taken over the song's bytes, so a renamed file keeps its hash.
report_about_t about(const learn_arguments_t& a, const learn_options_t& options,
                     const std::vector<kc::bar_t>& bars, const std::string& song_file) {
    report_about_t about;
    about.song_name = title_of(a.song);
    about.song_sha256 = sha256_hex(song_file);
    about.tracks = a.tracks;
    about.channels = a.channels;
    about.hand = a.hand;
    about.split = a.split.value_or(60);
    if (options.bars) {
        const unsigned shift = kc::has_pickup(bars) ? 1 : 0;
        // Bars go out in the player's numbering again: with a pickup, 1..9 in the options reads
        // 0..8 here.
        about.bars = std::pair{options.bars->first - shift, options.bars->second - shift};
    }
    about.options = options.practice;
    // The time of this call, which for a report is after the practice has ended.
    about.date = std::time(nullptr);
    return about;
}

// The player's keyboard from a JACK port; the keys shown on every output live has, standard
// output's only when nothing else takes it. Nothing when it could not run, having said why.
std::optional<kc::practice_summary_t>
learn_live(const learn_arguments_t& a, const kc::practice_part_t& part,
           const std::vector<kc::bar_t>& bars, const learn_options_t& learn,
           const std::function<void(const kc::led_frame_t&)>& on_frame, bool stdout_taken) {
    // A copy, because the arguments are const and the settings, protocol and control still have to
    // be filled in.
    keyglow_live::live_options_t options = a.live;
    options.settings = learn.settings;
    // The check on --led-protocol lets only known names through, so the result can be
    // dereferenced. CLI11 does not run that check on a default, so the initial value "notes" has
    // to remain a known name.
    options.protocol = *kc::led_protocol_named(a.protocol);
    // control and changes are declared before web, and web before out, because each later one is
    // given pointers to earlier ones. Locals are destroyed in reverse order, so the pointers stay
    // valid to the end.
    keyglow_live::live_control_t control;
    keyglow_live::practice_changes_t changes;
    std::unique_ptr<web_view_t> web;
    if (!a.web.empty()) {
        // Set before live_web_run is handed the options, so that it sees the control. Without
        // --web the control is not connected to anything.
        options.control = &control;
        web_run_t run = live_web_run("learn", a.lighting, options);
        run.practice = &changes;
        web = std::make_unique<web_view_t>(a.web, std::move(run));
    }
    fan_out_t out(
        "learn", options.settings, a.strip,
        {.shown = !stdout_taken, .title = title_of(a.song), .practice = true, .web = web.get()},
        [&on_frame](const kc::led_frame_t& f, uint64_t) { on_frame(f); });
    practice_view_t shown{
        .begin_us = part.begin_us, .bars = bars, .hand = a.hand, .colors = learn.practice.colors};
    // Called by the live run as the practice moves on; it updates the status line and, with --web,
    // the page.
    const std::function<void(const kc::practice_t&)> stepped = [&](const kc::practice_t& practice) {
        out.status(practice_status(practice, part.begin_us, bars));
        if (web)
            web->show_practice(practice, shown);
    };
    std::optional<kc::practice_summary_t> summary =
        keyglow_live::learn_live(part, learn.practice, options, out.frames(), out.stop(),
                                 reporter("learn"), stepped, web ? &changes : nullptr);
    // Runs even when summary is empty, so the outputs are finished after a run that could not
    // start too.
    out.finish();
    return summary;
}

// Runs the subcommand: the arguments are checked against each other, the song is read and the part
// worked out, then --progress prints its table or the part is practiced and its results written.
// Errors in the arguments, song or part are thrown; the status is 2 when the live run could not
// start or standard output failed, otherwise 0 for a take or a table and interrupted_status for a
// live run.
int learn(const learn_arguments_t& a) {
    if (is_stdio(a.song) && is_stdio(a.take))
        throw usage_error("SONG and --take cannot both be - (standard input)");
    if (is_stdio(a.out) && is_stdio(a.report))
        throw usage_error("-o and --report cannot both be - (standard output)");
    std::vector<run_file_t> outputs = {{a.out, "-o"}, {a.report, "--report"}};
    // The summary or table goes to standard output when neither option claims it, so it counts as
    // an output as well. Where an option is -, its own entry already stands for it.
    if (!is_stdio(a.out) && !is_stdio(a.report))
        outputs.push_back({"-", "standard output"});
    refuse_overlap({{a.song, "the song"},
                    {a.take, "the take (--take)"},
                    {a.lighting.settings_file, "the settings (--settings)"}},
                   outputs);
    // resolve reads the ramp only when there is a bar range, so without one it would be dropped
    // silently.
    if (!a.ramp.empty() && !a.from && !a.to)
        throw usage_error("--ramp speeds up a loop: give its bars with --from and --to");
    if (a.from && a.to && *a.from > *a.to)
        throw usage_error("--from " + std::to_string(*a.from) + " --to " + std::to_string(*a.to) +
                          ": the range is reversed (--from is its first bar, --to its last)");
    std::vector<kc::bar_t> bars;
    // The bytes are read once and kept, since the song, its track information and its hash all
    // come from them and standard input cannot be read a second time.
    const std::string song_file = song_bytes(a.song);
    // Fills bars, which resolve needs next. The pedal is not applied: learn offers no --sustain.
    const kc::streamed_song_t song =
        kc::streamed_song_t::from_bytes(song_file, song_name(a.song), {false, &bars});
    const kc::song_info_t info = kc::song_info_of(song_file, song_name(a.song));
    const learn_options_t options = resolve(a, bars);
    const kc::practice_part_t part = part_of(a, song, bars, options, info);
    // The part has been checked by now, so a wrong track or bar is reported here as for a run.
    // Returning at this point leaves --take unread and the output files unopened.
    if (a.progress) {
        const std::optional<std::filesystem::path> folder = history_folder(a.history);
        if (!folder)
            throw usage_error("neither XDG_DATA_HOME nor HOME is set: give --history DIR");
        std::cout << progress_table(*folder, sha256_hex(song_file),
                                    report_part(about(a, options, bars, song_file)), 6)
                  << std::flush;
        return stdout_ok("learn") ? 0 : 2;
    }
    // Read before the outputs are set up, so a take that cannot be read ends the run without
    // touching them.
    const std::optional<kc::streamed_song_t> take =
        a.take.empty() ? std::nullopt : std::optional(read_song(a.take));

    // Both files are written whole or not at all. Matrices or the report on standard output
    // push the summary to stderr, where it still reads.
    const bool matrices_to_stdout = is_stdio(a.out);
    const bool report_to_stdout = is_stdio(a.report);
    std::ostream& said = matrices_to_stdout || report_to_stdout ? std::cerr : std::cout;
    std::optional<output_file_t> out, report;
    if (!a.out.empty() && !matrices_to_stdout)
        out.emplace(a.out);
    if (!a.report.empty() && !report_to_stdout)
        report.emplace(a.report);
    // Called for each frame of a take or a live run. Without -o the frame is dropped here; a live
    // run still shows it on its other outputs.
    const auto on_frame = [&](const kc::led_frame_t& f) {
        if (out)
            out->stream() << kc::jsonl_line(f);
        else if (matrices_to_stdout)
            std::cout << kc::jsonl_line(f);
    };
    std::optional<kc::practice_summary_t> summary;
    if (take)
        summary = keyglow_host::learn_take(part, *take, options, on_frame);
    else if (!(summary = learn_live(a, part, bars, options, on_frame,
                                    matrices_to_stdout || report_to_stdout)))
        return 2; // nothing was written: the files are left as they were
    const kc::practice_places_t places = places_of(a, part, bars, song, info);
    const std::string summary_report =
        practice_report(*summary, places, about(a, options, bars, song_file));
    // Commits come only after the whole run and its report text are done, so an exception before
    // this point leaves both files uncommitted.
    if (out)
        out->commit();
    if (report) {
        report->stream() << summary_report;
        report->commit();
    }
    // The history is for later: one that cannot be kept costs this run nothing but a warning.
    if (!a.no_history) {
        // Looked up again here because a missing folder, a usage error for --progress, is only a
        // warning after a run. A std::exception from keeping the report is caught as well and does
        // not change the exit status.
        const std::optional<std::filesystem::path> folder = history_folder(a.history);
        try {
            if (!folder)
                throw output_error("neither XDG_DATA_HOME nor HOME is set (--history DIR)");
            keep_in_history(*folder, summary_report);
        } catch (const std::exception& e) {
            say("learn", std::string("warning: the practice history is not kept: ") + e.what());
        }
    }
    // When the matrices went to standard output the summary goes to stderr, a separate stream;
    // flushing first keeps the summary after them on a shared terminal.
    std::cout.flush();
    said << summary->text() << kc::where_text(*summary, places) << std::flush;
    if (report_to_stdout)
        std::cout << summary_report << std::flush;
    // Comes last, so the files and the history are already kept when a closed pipe or a full disk
    // turns the status into 2.
    if (!stdout_ok("learn"))
        return 2;
    // A live run stopped with Ctrl-C still sums up what was played, then says it was stopped.
    return take ? 0 : interrupted_status();
}

// Binds each option to a member of a, which add_command keeps alive as long as the command. The
// returned options are held in variables where a later option has to name them in excludes or
// needs, so take, history, no_history and ramp must be declared before their users.
void add_learn_options(CLI::App& cmd, learn_arguments_t& a) {
    cmd.add_option("SONG", a.song, "a Standard MIDI File, or - for standard input")
        ->required()
        ->check(input_file());
    CLI::Option* take =
        cmd.add_option("--take", a.take,
                       "a recorded performance (MIDI file) to play into it, or -; without it, live")
            ->check(input_file());
    cmd.add_option("-o,--output", a.out, "the matrices as JSON lines (- for standard output)")
        ->check(output_name());
    cmd.add_option("--report", a.report, "the summary as JSON (- for standard output)")
        ->check(output_name());
    CLI::Option* history = cmd.add_option("--history", a.history,
                                          "the folder each run's report is added to "
                                          "(default $XDG_DATA_HOME/keyglow/practice)")
                               ->option_text("DIR");
    CLI::Option* no_history =
        cmd.add_flag("--no-history", a.no_history, "keep no report of this run in the history")
            ->excludes(history);
    cmd.add_flag("--progress", a.progress,
                 "per bar, the last sessions of this part from the history, and their tempo")
        ->excludes(take)
        ->excludes(no_history);
    // Both flags are false: learn declares its own --speed below, and CLI11 refuses a second
    // option of the same name. --wire-per-track and --sustain are left out as well.
    a.lighting.add_to(&cmd, false, false);
    cmd.add_option("--mode", a.mode, "wait (default): the song waits for each chord; follow")
        ->check(one_of({"wait", "follow"}));
    cmd.add_option("--speed", a.speed, "the song's tempo scaled (follow)")
        ->check(number_within(0.05, 20.0));
    cmd.add_option("--lead", a.lead_ms, "how early the coming notes show, in ms (1000)")
        ->check(whole_within(0, 60000));
    cmd.add_option("--window", a.window_ms, "how far off a note still counts, in ms (250)")
        ->check(whole_within(1, 5000));
    // The delimiter lets 2,3 stand for two values, and the check applies to each of them.
    cmd.add_option("--tracks", a.tracks, "the player's tracks, counted from 1 (all)")
        ->delimiter(',')
        ->check(whole_within(1, 65535));
    cmd.add_option("--channels", a.channels, "the player's channels 1..16 (all)")
        ->delimiter(',')
        ->check(whole_within(1, 16));
    cmd.add_option("--hand", a.hand, "left, right or both (default) hands, split at --split")
        ->check(one_of({"left", "right", "both"}));
    cmd.add_option("--split", a.split, "the lowest note of the right hand (60, C4)")
        ->check(whole_within(0, 127));
    // 0 is let through because only the song tells whether there is a pickup; resolve refuses it
    // for a song whose bars start at 1.
    cmd.add_option("--from", a.from,
                   "loop from this bar (counted from 1, the first full bar; a pickup is 0)")
        ->check(whole_within(0, 1'000'000));
    cmd.add_option("--to", a.to, "loop up to this bar, included")
        ->check(whole_within(0, 1'000'000));
    cmd.add_option("--loops", a.loops, "passes of the loop (0, the default: until the end)");
    CLI::Option* ramp =
        cmd.add_option("--ramp", a.ramp,
                       "a loop from START times the tempo, STEP faster after each pass right "
                       "enough, up to --speed")
            ->option_text("START:STEP");
    // needs makes --ramp-pass without --ramp an error, as the value is read only by ramp_of.
    cmd.add_option("--ramp-pass", a.ramp_pass,
                   "the percentage of a pass's notes right that speeds the next up (95)")
        ->check(whole_within(1, 100))
        ->needs(ramp);
    // A take is played back; these only mean something to a keyboard played now.
    cmd.add_option("--in", a.live.in_port, "live: connect the input to this port")
        ->check(port_choice())
        ->option_text("PORT")
        ->excludes(take);
    cmd.add_option("--out", a.live.out_port, "live: connect the LED output to this port")
        ->check(port_choice())
        ->option_text("PORT")
        ->excludes(take);
    cmd.add_option("--led-protocol", a.protocol,
                   "live: protocol of the LED messages (default notes)")
        ->check(led_protocol_choice())
        ->excludes(take);
    add_port_name_option(&cmd, a.live.name, "live: our ports are NAME:in and NAME:out")
        ->excludes(take);
    cmd.add_option("--latency", a.live.latency, "live: ask PipeWire for FRAMES a cycle")
        ->option_text("FRAMES")
        ->check(whole_within(16, 8192))
        ->excludes(take);
    cmd.add_option("--play-out", a.live.play_port,
                   "live: play the rest of the song (NAME:play) to this port")
        ->check(port_choice())
        ->option_text("PORT")
        ->excludes(take);
    // The shared helpers return their option so that the exclusion can be added here; other
    // commands use them without it.
    add_strip_option(&cmd, a.strip)->excludes(take);
    add_web_option(&cmd, a.web)->excludes(take);
}

} // namespace

command_t register_learn(CLI::App& app) {
    return add_command<learn_arguments_t>(app, "learn", "practice a part of a song",
                                          add_learn_options, learn);
}

} // namespace keyglow_cli

// learn: practice a part of a song, against a recorded take or played live on a JACK port.
#include "arguments.h"
#include "commands.h"
#include "conventions.h"
#include "fan_out.h"
#include "message.h"
#include "output_file.h"

#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_host/learn_run.h"
#include "keyglow_live/learn_live.h"
#include "keyglow_live/live_session.h"

#include <functional>
#include <iostream>
#include <memory>
#include <optional>

namespace keyglow_cli {

namespace kc = keyglow_core;
using keyglow_host::learn_options_t;

namespace {

// Filled by the options of add_learn_options, whose checks keep the numbers in range; resolve()
// then turns them into what the run takes. An empty file name means the option was not given, and
// - means standard input or output.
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
    // Optional, because resolve() loops only when at least one of the two was given.
    std::optional<unsigned> from;
    std::optional<unsigned> to;
    unsigned loops = 0;
    // Played live: our ports and what goes out of them.
    keyglow_live::live_options_t live;
    std::string protocol = "notes";
    std::string strip;
    std::string web;
};

// Needs the song already read: the track numbers are checked against it, and its bars give the end
// of a range left open. Throws practice_error for a track the song lacks.
learn_options_t resolve(const learn_arguments_t& a, const kc::streamed_song_t& song,
                        const std::vector<kc::bar_t>& bars) {
    learn_options_t o;
    o.settings = a.lighting.resolve({}).settings;
    o.part.tracks = {a.tracks.begin(), a.tracks.end()};
    o.part.channels = {a.channels.begin(), a.channels.end()};
    // The option lets only three words through, so the last branch is "both".
    o.part.hand = a.hand == "left"    ? kc::hand_t::left
                  : a.hand == "right" ? kc::hand_t::right
                                      : kc::hand_t::both;
    o.part.split = std::uint8_t(a.split);
    // The option's check already refuses 0; the upper end can only be tested here, where the
    // song's track count is known. Track 5 of a song with 4 tracks throws.
    for (unsigned track : a.tracks)
        if (track > song.track_count())
            throw kc::practice_error("track " + std::to_string(track) + " is not in the song (" +
                                     std::to_string(song.track_count()) + " tracks)");
    o.practice.mode = a.mode == "follow" ? kc::practice_mode_t::follow : kc::practice_mode_t::wait;
    o.practice.speed = a.speed;
    // The options are in milliseconds, the practice in microseconds: a window of 250 becomes
    // 250000.
    o.practice.lead_us = std::uint64_t(a.lead_ms) * 1000;
    o.practice.window_us = std::uint64_t(a.window_ms) * 1000;
    o.practice.colors = o.settings.practice_colors;
    // Either end alone turns the loop on, and the other is filled in: --from 5 in a song of 32
    // bars gives 5 to 32, --to 8 gives 1 to 8. The max keeps the default end at 1 or more when the
    // song has no bars. The number of loops is passed on only with a range.
    if (a.from || a.to) {
        const unsigned from = a.from.value_or(1);
        const unsigned to = a.to.value_or(unsigned(std::max<std::size_t>(bars.size(), 1)));
        o.bars = std::pair{from, to};
        o.practice.loop = true;
        o.practice.loops = a.loops;
    }
    return o;
}

// The player's keyboard from a JACK port; the keys shown on every output live has, standard
// output's only when nothing else takes it. Nothing when it could not run, having said why.
std::optional<kc::practice_summary_t>
learn_live(const learn_arguments_t& a, const kc::practice_part_t& part,
           const std::vector<kc::bar_t>& bars, const learn_options_t& learn,
           const std::function<void(const kc::led_frame_t&)>& on_frame, bool stdout_taken) {
    // A copy, since the arguments are const and settings, protocol and control are still to be
    // filled in.
    keyglow_live::live_options_t options = a.live;
    options.settings = learn.settings;
    // Dereferenced without a test, which relies on the check of --led-protocol having admitted
    // only known names.
    options.protocol = *kc::led_protocol_named(a.protocol);
    // The options, and through them the web view's setup, hold a pointer to this, so it is
    // declared before both users and lives until the run is over.
    keyglow_live::live_control_t control;
    std::unique_ptr<web_view_t> web;
    if (!a.web.empty()) {
        options.control = &control;
        web = std::make_unique<web_view_t>(a.web, live_web_run("learn", a.lighting, options));
    }
    // Made after web and so destroyed before it, as the fan-out keeps a plain pointer to the web
    // view. The last argument passes each matrix on to the -o output and drops the position, which
    // the JSON lines have no use for.
    fan_out_t out("learn", options.settings, a.strip,
                  {.shown = !stdout_taken, .title = "learn", .web = web.get()},
                  [&on_frame](const kc::led_frame_t& f, uint64_t) { on_frame(f); });
    practice_view_t shown{.begin_us = part.begin_us,
                          .bars = bars,
                          .mode = a.mode,
                          .hand = a.hand,
                          .speed = learn.practice.speed,
                          .colors = learn.practice.colors};
    // Stays empty without --web. Otherwise it refers to shown and web, both of which outlive the
    // call below.
    std::function<void(const kc::practice_t&)> stepped;
    if (web)
        stepped = [&](const kc::practice_t& practice) { web->show_practice(practice, shown); };
    std::optional<kc::practice_summary_t> summary = keyglow_live::learn_live(
        part, learn.practice, options, out.frames(), out.stop(), reporter("learn"), stepped);
    // Done whether or not there is a summary, and before the caller prints it, so the text lands
    // below the closed keys' view. If the run throws, the fan-out's destructor does the closing.
    out.finish();
    return summary;
}

// The order matters: contradictory arguments are refused first, then the inputs are read and
// resolved, and only then are output files opened, so bad input ends the run before any output is
// begun. Returns 0 when done, 2 when the live run could not start or standard output failed, and
// otherwise interrupted_status() for a live run.
int learn(const learn_arguments_t& a) {
    // Standard input can be read only once, so it cannot supply both songs.
    if (is_stdio(a.song) && is_stdio(a.take))
        throw usage_error("SONG and --take cannot both be - (standard input)");
    if (is_stdio(a.out) && is_stdio(a.report))
        throw usage_error("-o and --report cannot both be - (standard output)");
    std::vector<run_file_t> outputs = {{a.out, "-o"}, {a.report, "--report"}};
    // The summary goes to standard output only when neither option claims it; when one does, its
    // own entry already stands for it.
    if (!is_stdio(a.out) && !is_stdio(a.report))
        outputs.push_back({"-", "standard output"});
    refuse_overlap({{a.song, "the song"},
                    {a.take, "the take (--take)"},
                    {a.lighting.settings_file, "the settings (--settings)"}},
                   outputs);
    // Equal ends pass: --from 5 --to 5 loops a single bar.
    if (a.from && a.to && *a.from > *a.to)
        throw usage_error("--from " + std::to_string(*a.from) + " --to " + std::to_string(*a.to) +
                          ": the range is reversed (--from is its first bar, --to its last)");
    std::vector<kc::bar_t> bars;
    // Also fills bars, which resolve() and practice_range need, so this must come before both.
    const kc::streamed_song_t song = read_song(a.song, &bars);
    const learn_options_t options = resolve(a, song, bars);
    const kc::practice_part_t part = keyglow_host::practice_range(song, bars, options);
    // Whether this holds a song decides below between a recorded take and live playing. The take's
    // bars are not asked for, since the part is cut by the song's.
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
    // Serves both kinds of run: learn_take calls it directly, learn_live through the fan-out. With
    // no -o it does nothing.
    const auto on_frame = [&](const kc::led_frame_t& f) {
        if (out)
            out->stream() << kc::jsonl_line(f);
        else if (matrices_to_stdout)
            std::cout << kc::jsonl_line(f);
    };
    std::optional<kc::practice_summary_t> summary;
    // The else branch assigns and tests in one step: an empty result means the live run has
    // already said why it failed. Past this statement the summary is present, which the code below
    // relies on.
    if (take)
        summary = keyglow_host::learn_take(part, *take, options, on_frame);
    else if (!(summary = learn_live(a, part, bars, options, on_frame,
                                    matrices_to_stdout || report_to_stdout)))
        return 2; // nothing was written: the files are left as they were
    // Commits come only after the run has returned a summary; an exception or the early return
    // above skips them.
    if (out)
        out->commit();
    if (report) {
        report->stream() << summary->json();
        report->commit();
    }
    // Empties the matrices out first, so that on a shared terminal they come before a summary
    // written to stderr.
    std::cout.flush();
    said << summary->text() << std::flush;
    if (report_to_stdout)
        std::cout << summary->json() << std::flush;
    // Tested after the last write, so it covers matrices, summary and report alike, and a failure
    // here takes precedence over the status of Ctrl-C.
    if (!stdout_ok("learn"))
        return 2;
    // A live run stopped with Ctrl-C still sums up what was played, then says it was stopped.
    return take ? 0 : interrupted_status();
}

// The checks run while the command line is parsed, so learn() and resolve() can use the numbers
// without testing their ranges again.
void add_learn_options(CLI::App& cmd, learn_arguments_t& a) {
    cmd.add_option("SONG", a.song, "a Standard MIDI File, or - for standard input")
        ->required()
        ->check(input_file());
    // Kept in a variable because the live options below name it in excludes: giving one of them
    // together with --take is refused at parsing.
    CLI::Option* take =
        cmd.add_option("--take", a.take,
                       "a recorded performance (MIDI file) to play into it, or -; without it, live")
            ->check(input_file());
    cmd.add_option("-o,--output", a.out, "the matrices as JSON lines (- for standard output)")
        ->check(output_name());
    cmd.add_option("--report", a.report, "the summary as JSON (- for standard output)")
        ->check(output_name());
    a.lighting.add_to(&cmd, false, false);
    cmd.add_option("--mode", a.mode, "wait (default): the song waits for each chord; follow")
        ->check(one_of({"wait", "follow"}));
    cmd.add_option("--speed", a.speed, "the song's tempo scaled (follow)")
        ->check(number_within(0.05, 20.0));
    cmd.add_option("--lead", a.lead_ms, "how early the coming notes show, in ms (1000)")
        ->check(whole_within(0, 60000));
    cmd.add_option("--window", a.window_ms, "how far off a note still counts, in ms (250)")
        ->check(whole_within(1, 5000));
    // The comma as delimiter makes 1,3 two values, each checked by itself.
    cmd.add_option("--tracks", a.tracks, "the player's tracks, counted from 1 (all)")
        ->delimiter(',')
        ->check(whole_within(1, 65535));
    cmd.add_option("--channels", a.channels, "the player's channels 1..16 (all)")
        ->delimiter(',')
        ->check(whole_within(1, 16));
    cmd.add_option("--hand", a.hand, "left, right or both (default) hands, split at --split")
        ->check(one_of({"left", "right", "both"}));
    // The bounds are those of a MIDI note, so the cast to eight bits in resolve() loses nothing.
    cmd.add_option("--split", a.split, "the lowest note of the right hand (60, C4)")
        ->check(whole_within(0, 127));
    // The upper bound is only a limit for parsing; how many bars the song has is not known yet.
    cmd.add_option("--from", a.from, "loop from this bar (counted from 1)")
        ->check(whole_within(1, 1'000'000));
    cmd.add_option("--to", a.to, "loop up to this bar, included")
        ->check(whole_within(1, 1'000'000));
    cmd.add_option("--loops", a.loops, "passes of the loop (0, the default: until the end)");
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
    // Strip and web view are made only in learn_live(), so with a take there would be nothing to
    // drive them.
    add_strip_option(&cmd, a.strip)->excludes(take);
    add_web_option(&cmd, a.web)->excludes(take);
}

} // namespace

command_t register_learn(CLI::App& app) {
    return add_command<learn_arguments_t>(app, "learn", "practice a part of a song",
                                          add_learn_options, learn);
}

} // namespace keyglow_cli

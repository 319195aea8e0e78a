// play, render and demo: a song through the agent, in real time or offline.
#include "commands.h"
#include "keyglow_cli/arguments.h"
#include "keyglow_cli/conventions.h"
#include "keyglow_cli/fan_out.h"
#include "keyglow_cli/message.h"
#include "keyglow_cli/output_file.h"

#include "keyglow_core/demo/demo_piece.h"
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/settings/settings.h"
#include "keyglow_host/song_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace keyglow_cli {

namespace kc = keyglow_core;
using keyglow_host::play_options_t;

namespace {

struct play_arguments_t {
    std::string file;
    lighting_options_t lighting;
    std::string strip;
    std::string web;
};

// format is empty unless --format is given, and then the name in out decides. time_scale counts
// only for an SVG.
struct render_arguments_t {
    std::string file;
    std::string out;
    std::string format;
    double time_scale = 0;
    lighting_options_t lighting;
};

// out chooses between rendering to a file and playing. every_matrix matters only when playing, and
// time_scale only when rendering a chart.
struct demo_arguments_t {
    std::string out;
    bool every_matrix = false;
    double time_scale = 0;
    lighting_options_t lighting;
    std::string strip;
    std::string web;
};

// The web view of a run of song, when --web asks for one.
std::unique_ptr<web_view_t> web_of(const std::string& endpoint, const char* command,
                                   const kc::streamed_song_t& song, const play_options_t& options,
                                   const lighting_options_t& lighting) {
    // A null result means no view; the functions that take the pointer accept that.
    if (endpoint.empty())
        return nullptr;
    // The view is given the address of song, so the caller must keep song alive longer than the
    // view. play_file and demo do so by declaring song first.
    return std::make_unique<web_view_t>(endpoint,
                                        web_run_t{.command = command,
                                                  .settings = options.settings,
                                                  .settings_text = lighting.settings_text(),
                                                  .parse = {},
                                                  .apply = {},
                                                  .song = &song,
                                                  .speed = options.speed,
                                                  .pausable = true});
}

// The run the page may pause.
play_options_t pausable_by(const play_options_t& options, const web_view_t* web) {
    // A copy, so the caller's options stay without the link to the page. Without a view, paused
    // keeps the value it came with.
    play_options_t run = options;
    if (web)
        run.paused = web->paused();
    return run;
}

// Plays through one fan_out_t, which supplies the frame sink, the stop signal and the batches that
// play_song works with. Returns 2 when standard output failed, else interrupted_status().
int play(const kc::streamed_song_t& song, const play_options_t& options,
         const std::string& strip_url, const std::string& title, const char* command,
         web_view_t* web) {
    fan_out_t out(command, options.settings, strip_url,
                  {.batched = true,
                   .ends_when_unwritable = true,
                   .total_us = song.duration_us(),
                   .title = title,
                   .web = web});
    const keyglow_host::played_t played = keyglow_host::play_song(
        song, pausable_by(options, web), out.frames(), out.stop(), out.batches());
    // Finished before standard output is checked, so that the check covers the end of the output
    // as well.
    out.finish();
    if (!stdout_ok(command))
        return 2;
    // Dropped matrices are only reported; they don't change the exit status.
    if (played.frames_dropped)
        say(command, std::to_string(played.frames_dropped) +
                         " LED matrices were dropped: the output fell behind");
    return interrupted_status();
}

// Into a pipe the demo says what it played: its hundreds of matrices help no one reading along.
int play_summarised(const kc::streamed_song_t& song, const play_options_t& options,
                    const std::string& strip_url, web_view_t* web) {
    // Both counters are captured by reference in the callback given to out, so they must be
    // declared before it, and they are read only after out.finish().
    size_t matrices = 0;
    size_t most_lit = 0;
    fan_out_t out("demo", options.settings, strip_url,
                  {.shown = false, .title = "demo", .web = web},
                  [&](const kc::led_frame_t& f, uint64_t) {
                      ++matrices;
                      // Counts the bytes of this frame that aren't zero; most_lit keeps the
                      // largest count. Frames with 3, 5 and 4 such bytes leave it at 5.
                      size_t lit = 0;
                      for (uint8_t b : f.bytes)
                          lit += b != 0;
                      most_lit = std::max(most_lit, lit);
                  });
    const keyglow_host::played_t played =
        keyglow_host::play_song(song, pausable_by(options, web), out.frames(), out.stop());
    out.finish();
    // The seconds come from the position play_song returned, not from the song's duration.
    std::printf(
        "keyglow demo: %zu LED matrices in %.1f s of the piece, %u keys, at most %zu lit at "
        "once\n(run it in a terminal to see the keys, or add --every-matrix)\n",
        matrices, double(played.position_us) / 1e6, options.settings.keys, most_lit);
    return stdout_ok("demo") ? interrupted_status() : 2;
}

// What an SVG chart shows beside the keys: the song's bars, at the chart's times (the song's,
// divided by the speed), and the scale.
kc::svg_chart_t chart_of(const std::vector<kc::bar_t>& bars, double speed, double pixels_per_s) {
    kc::svg_chart_t chart;
    chart.pixels_per_second = pixels_per_s;
    // A speed of zero or less would make the division below meaningless, so the bars then keep the
    // song's own times.
    const double s = speed > 0 ? speed : 1.0;
    // Taken by value, since start_us is rewritten before the bar is stored. At speed 1.5 a bar at
    // 3,000,000 us moves to 2,000,000; at 0.5 it moves to 6,000,000.
    for (kc::bar_t bar : bars) {
        bar.start_us = keyglow_host::saturating_us(double(bar.start_us) / s);
        chart.bars.push_back(bar);
    }
    return chart;
}

// A scale that would make the chart taller than the writer draws is refused, with one that fits.
void check_chart_height(uint64_t duration_us, double pixels_per_second) {
    // The limit depends on the song's length, so it can't be checked while the options are parsed;
    // render calls this once the song is known.
    const double fits = kc::largest_chart_scale(duration_us);
    if (pixels_per_second <= fits)
        return;
    char text[240];
    // length is where the second half of the message goes on: each branch below writes at text +
    // length, over the null left here.
    const int length = std::snprintf(
        text, sizeof text,
        "--time-scale: %g pixels a second make the chart of this %.1f s song taller than %llu "
        "pixels; ",
        pixels_per_second, double(duration_us) / 1e6,
        static_cast<unsigned long long>(kc::max_chart_pixels));
    // If 12.349 fits, this gives 12.34; rounding to the nearest hundredth would suggest 12.35,
    // which would be refused in turn.
    const double shown = std::floor(fits * 100) / 100; // rounded down, so that it fits
    // Below 0.01 the two decimals would read 0.00, which is no use as advice, so the message
    // suggests leaving the option out.
    if (shown >= 0.01)
        std::snprintf(text + length, sizeof text - std::size_t(length),
                      "%.2f or less fits (or leave it out)", shown);
    else
        std::snprintf(text + length, sizeof text - std::size_t(length),
                      "leave it out to fit the chart to the song");
    throw usage_error(text);
}

// The size test keeps the subtraction from wrapping round and asks for at least one character
// before the ending: ".svg" alone doesn't count. Case matters, so OUT.SVG doesn't either.
bool named_svg(const std::string& out) {
    return out.size() > 4 && out.compare(out.size() - 4, 4, ".svg") == 0;
}

// format is jsonl, svg or empty: then OUT's name says, and - (standard output) means jsonl. An
// SVG is titled with the song's name.
int render(const kc::streamed_song_t& song, const play_options_t& options, const std::string& out,
           const char* command, const std::string& title, const std::string& format,
           kc::svg_chart_t chart) {
    const bool named_jsonl = out.size() > 6 && out.compare(out.size() - 6, 6, ".jsonl") == 0;
    // Only a missing --format makes the name matter: with one given, any name will do.
    if (format.empty() && !named_svg(out) && !named_jsonl && !is_stdio(out))
        throw usage_error(out + ": expected a name ending in .jsonl or .svg (or --format)");
    // --format wins over the name, so song.jsonl with --format svg holds an SVG. Without it, "-"
    // isn't named .svg and becomes JSON lines.
    const bool svg = format.empty() ? named_svg(out) : format == "svg";
    // Checked before the output file is made, so a refused scale ends the command with no output
    // begun.
    if (svg)
        check_chart_height(song.duration_us(), chart.pixels_per_second);
    // Made first, so a name that can't be written is said before the work.
    std::unique_ptr<output_file_t> file;
    // file stays null for standard output; the choice of stream and the ending below both go by
    // that.
    if (!is_stdio(out))
        file = std::make_unique<output_file_t>(out);
    std::ostream& stream = file ? file->stream() : std::cout;
    // Progress is shown only when standard error is a terminal and the song lasts more than 60
    // seconds, so logs and short renders stay free of it.
    const bool bar = isatty(STDERR_FILENO) != 0 && song.duration_us() > 60'000'000;
    // The carriage return rewrites the same line each time: 45 of 180 shows 25%. A total of zero
    // is passed over, as it can't be divided by.
    auto progress = [bar](uint64_t done, uint64_t total) {
        if (bar && total)
            std::fprintf(stderr, "\rrendering %3u%%", unsigned(done * 100 / total));
    };
    // Each frame is written as it arrives: memory stays flat however long the song.
    std::unique_ptr<kc::frame_sink_t> writer;
    // Both writers are frame sinks, so render_song below is the same for either format. The chart
    // is moved into the SVG writer and is not to be used after this.
    if (svg)
        writer = std::make_unique<kc::svg_writer_t>(stream, kc::key_layout(options.settings),
                                                    song.duration_us(), title,
                                                    options.settings.keys, std::move(chart));
    else
        writer = std::make_unique<kc::jsonl_writer_t>(stream);
    keyglow_host::render_song(song, options, *writer, progress);
    // The writer is destroyed while its stream still exists and before the output is checked or
    // committed, so whatever its destructor writes is still included.
    writer.reset();
    if (bar)
        std::fputs("\n", stderr);
    if (!file)
        return stdout_ok(command) ? 0 : 2;
    // Reached only when rendering ended without an exception; a throw from render_song skips the
    // commit.
    file->commit();
    return 0;
}

void add_song_file(CLI::App& cmd, std::string& file) {
    cmd.add_option("FILE", file,
                   "a Standard MIDI File, read as it plays, or - for standard input (read "
                   "whole, at most 64 MiB)")
        ->required()
        ->check(input_file());
}

// What every run of a song reads, and where it writes besides out (standard output, unless
// something else takes it).
std::vector<run_file_t> inputs_of(const std::string& song, const lighting_options_t& lighting) {
    // Each file is paired with the words that name it in a message. The demo has no song file and
    // passes an empty name.
    return {{song, "the song"}, {lighting.settings_file, "the settings (--settings)"}};
}

int play_file(const play_arguments_t& a) {
    refuse_overlap(inputs_of(a.file, a.lighting), {{"-", "standard output"}});
    // The song first: it and --settings may not both read standard input.
    const kc::streamed_song_t song = a.lighting.song(a.file);
    // Resolved after the song has been read, and before web_of, which copies the settings and the
    // speed into the view's description.
    const play_options_t options = a.lighting.resolve({});
    const std::unique_ptr<web_view_t> web = web_of(a.web, "play", song, options, a.lighting);
    // web keeps ownership and lives until play returns; play only borrows the pointer.
    return play(song, options, a.strip, title_of(a.file), "play", web.get());
}

int render_file(const render_arguments_t& a) {
    refuse_overlap(inputs_of(a.file, a.lighting), {{a.out, "-o"}});
    // Bars only for a chart: a long song has many.
    const bool chart = a.format == "svg" || (a.format.empty() && named_svg(a.out));
    std::vector<kc::bar_t> bars;
    const kc::streamed_song_t song = a.lighting.song(a.file, chart ? &bars : nullptr);
    const play_options_t resolved = a.lighting.resolve({});
    // The bars take the resolved speed, not one read straight from the arguments, so their times
    // match the run that is rendered.
    return render(song, resolved, a.out, "render", title_of(a.file), a.format,
                  chart_of(bars, resolved.speed, a.time_scale));
}

// Three ways to run: with -o it renders offline, into a pipe or file it plays and prints a
// summary, and on a terminal or with --every-matrix it plays as the play command does.
int demo(const demo_arguments_t& a) {
    if (a.out.empty())
        refuse_overlap(inputs_of("", a.lighting), {{"-", "standard output"}});
    else
        refuse_overlap(inputs_of("", a.lighting), {{a.out, "-o"}});
    // The demo's own settings are handed to resolve, where play_file and render_file pass an empty
    // value.
    const play_options_t resolved = a.lighting.resolve(kc::demo_settings());
    const kc::streamed_song_t song = kc::streamed_song_t::from_song(kc::demo_song());
    // The format is passed empty, so the ending of the name in a.out decides. Returning here also
    // means that no view or strip is used for a render.
    if (!a.out.empty())
        return render(song, resolved, a.out, "demo", "demo", "",
                      chart_of(kc::demo_bars(), resolved.speed, a.time_scale));
    const std::unique_ptr<web_view_t> web = web_of(a.web, "demo", song, resolved, a.lighting);
    // Only a standard output that isn't a terminal gets the summary, and --every-matrix turns that
    // off.
    if (!a.every_matrix && isatty(STDOUT_FILENO) == 0)
        return play_summarised(song, resolved, a.strip, web.get());
    return play(song, resolved, a.strip, "demo", "demo", web.get());
}

} // namespace

command_t register_play(CLI::App& app) {
    return add_command<play_arguments_t>(
        app, "play", "play a MIDI file in real time",
        [](CLI::App& cmd, play_arguments_t& a) {
            add_song_file(cmd, a.file);
            a.lighting.add_to(&cmd, true);
            add_strip_option(&cmd, a.strip);
            add_web_option(&cmd, a.web);
        },
        play_file);
}

command_t register_render(CLI::App& app) {
    return add_command<render_arguments_t>(
        app, "render", "render a MIDI file offline",
        [](CLI::App& cmd, render_arguments_t& a) {
            add_song_file(cmd, a.file);
            // Required here, unlike in the demo, where a missing -o means playing.
            cmd.add_option("-o,--output", a.out, "OUT.jsonl, OUT.svg, or - for standard output")
                ->required()
                ->check(output_name());
            cmd.add_option("--format", a.format, "jsonl or svg, whatever OUT's name (- is jsonl)")
                ->check(one_of({"jsonl", "svg"}));
            add_time_scale_option(&cmd, a.time_scale);
            a.lighting.add_to(&cmd, false);
        },
        render_file);
}

command_t register_demo(CLI::App& app) {
    return add_command<demo_arguments_t>(
        app, "demo", "play the bundled demo piece",
        [](CLI::App& cmd, demo_arguments_t& a) {
            a.lighting.add_to(&cmd, true);
            cmd.add_option("-o,--output", a.out,
                           "render it offline to OUT.jsonl or OUT.svg instead")
                ->check(output_name());
            add_time_scale_option(&cmd, a.time_scale);
            cmd.add_flag("--every-matrix", a.every_matrix,
                         "not on a terminal: one line per LED matrix, as play prints, not a "
                         "summary");
            add_strip_option(&cmd, a.strip);
            // Must come after -o,--output is added, because excludes looks the option up by name.
            // Giving both is refused while parsing, so demo() needn't handle a view beside a
            // render.
            add_web_option(&cmd, a.web)->excludes("--output");
        },
        demo);
}

} // namespace keyglow_cli

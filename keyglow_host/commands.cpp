#include "commands.h"

#include "cli_conventions.h"
#include "output_file.h"
#include "script_run.h"
#include "strip_output.h"

#include "keyglow_core/demo/demo_piece.h"
#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/settings/settings.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace keyglow_host {

namespace kc = keyglow_core;

namespace {

std::atomic<bool> interrupted_flag{false};
std::atomic<int> interrupt_signal{0};

extern "C" void on_interrupt(int signal) {
    interrupt_signal.store(signal);
    interrupted_flag.store(true);
}

// Standard output, checked: a full disk, a closed descriptor. False (and a message) when
// something written was lost.
bool stdout_ok(const char* command) {
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    std::cerr << "keyglow: " << command << ": writing standard output failed\n";
    return false;
}

uint64_t duration_of(const kc::midi_song_t& song) {
    return song.duration_us;
}

uint64_t duration_of(const kc::streamed_song_t& song) {
    return song.duration_us();
}

template <class Song>
int play(const Song& song, const play_options_t& options, const std::string& strip_url,
         const std::string& title, const char* command = "play") {
    // Before anything runs: a bad strip is bad input.
    std::unique_ptr<strip_output_t> strip = open_strip(strip_url, options.settings);
    interrupt_scope_t interrupt;
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    played_t played;
    {
        key_view_t view(options.settings.keys, duration_of(song), terminal, true,
                        {kc::key_layout(options.settings), title});
        // Output that can't be written ends the run as Ctrl-C would.
        auto shown = [&view, &strip](const kc::led_frame_t& f, uint64_t pos) {
            view.show(f, pos);
            if (strip)
                strip->show(f);
            if (std::ferror(stdout))
                interrupted_flag.store(true);
        };
        played = play_song(song, options, shown, interrupted(),
                           [&view](uint64_t pos) { view.batch_done(pos); });
    }
    if (strip)
        report_strip(std::string("keyglow: ") + command, *strip, strip->finish(), std::cerr);
    if (!stdout_ok(command))
        return 2;
    if (played.frames_dropped)
        std::cerr << "keyglow: " << command << ": " << played.frames_dropped
                  << " LED matrices were dropped: the output fell behind\n";
    return interrupted_status();
}

// Into a pipe the demo says what it played: its hundreds of matrices help no one reading along.
int play_summarised(const kc::midi_song_t& song, const play_options_t& options,
                    const std::string& strip_url) {
    std::unique_ptr<strip_output_t> strip = open_strip(strip_url, options.settings);
    interrupt_scope_t interrupt;
    size_t matrices = 0;
    size_t most_lit = 0;
    const played_t played = play_song(
        song, options,
        [&](const kc::led_frame_t& f, uint64_t) {
            ++matrices;
            size_t lit = 0;
            for (uint8_t b : f.bytes)
                lit += b != 0;
            most_lit = std::max(most_lit, lit);
            if (strip)
                strip->show(f);
        },
        interrupted());
    if (strip)
        report_strip("keyglow: demo", *strip, strip->finish(), std::cerr);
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
    const double s = speed > 0 ? speed : 1.0;
    for (kc::bar_t bar : bars) {
        bar.start_us = saturating_us(double(bar.start_us) / s);
        chart.bars.push_back(bar);
    }
    return chart;
}

// format is jsonl, svg or empty: then OUT's name says, and - (standard output) means jsonl. An
// SVG is titled with the song's name.
template <class Song>
int render(const Song& song, const play_options_t& options, const std::string& out,
           const char* command, const std::string& title, const std::string& format = "",
           kc::svg_chart_t chart = {}) {
    const bool named_svg = out.size() > 4 && out.compare(out.size() - 4, 4, ".svg") == 0;
    const bool named_jsonl = out.size() > 6 && out.compare(out.size() - 6, 6, ".jsonl") == 0;
    if (format.empty() && !named_svg && !named_jsonl && !is_stdio(out))
        throw usage_error(out + ": expected a name ending in .jsonl or .svg (or --format)");
    const bool svg = format.empty() ? named_svg : format == "svg";
    // Made first, so a name that can't be written is said before the work.
    std::unique_ptr<output_file_t> file;
    if (!is_stdio(out))
        file = std::make_unique<output_file_t>(out);
    std::ostream& stream = file ? file->stream() : std::cout;
    const bool bar = isatty(STDERR_FILENO) != 0 && duration_of(song) > 60'000'000;
    auto progress = [bar](uint64_t done, uint64_t total) {
        if (bar && total)
            std::fprintf(stderr, "\rrendering %3u%%", unsigned(done * 100 / total));
    };
    // Each frame is written as it arrives: memory stays flat however long the song.
    std::unique_ptr<kc::frame_sink_t> writer;
    if (svg)
        writer = std::make_unique<kc::svg_writer_t>(stream, kc::key_layout(options.settings),
                                                    duration_of(song), title, options.settings.keys,
                                                    std::move(chart));
    else
        writer = std::make_unique<kc::jsonl_writer_t>(stream);
    render_song(song, options, *writer, progress);
    writer.reset();
    if (bar)
        std::fputs("\n", stderr);
    if (!file)
        return stdout_ok(command) ? 0 : 2;
    file->commit();
    return 0;
}

int script(const std::string& path, bool trace) {
    if (path.empty() || path == "-") {
        run_script(std::cin, std::cout, trace);
        return stdout_ok("script") ? 0 : 2;
    }
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        std::cerr << "keyglow: script: " << path << ": expected a file, not a directory\n";
        return 2;
    }
    std::ifstream in(path);
    if (!in) {
        std::cerr << "keyglow: script: " << path << ": cannot be read\n";
        return 2;
    }
    run_script(in, std::cout, trace);
    return stdout_ok("script") ? 0 : 2;
}

} // namespace

const std::atomic<bool>& interrupted() {
    return interrupted_flag;
}

int interrupted_status() {
    return interrupt_signal.load() == SIGINT ? 130 : 0;
}

// A hang-up (the terminal closed) ends the run the same way, so the view still puts the
// cursor back.
interrupt_scope_t::interrupt_scope_t() {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::signal(SIGHUP, on_interrupt);
}

interrupt_scope_t::~interrupt_scope_t() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

void lighting_options_t::add_to(CLI::App* app, bool with_speed, bool with_wires) {
    app->add_option("--settings", settings_file, "lighting settings, a JSON file, or -")
        ->check(input_file());
    app->add_option("--keys", keys, "number of keys (default 88)");
    app->add_option("--layout", layout, "note-to-key layout: piano (default)");
    app->add_option("--first-note", first_note, "linear layout from this MIDI note")
        ->check(whole_within(0, 127));
    if (with_wires)
        app->add_flag("--wire-per-track", wire_per_track, "one input wire per track");
    if (with_wires)
        app->add_flag("--sustain", sustain, "keys stay lit while the sustain pedal holds them");
    if (with_speed)
        app->add_option("--speed", speed, "play faster (2) or slower (0.5)")
            ->check(number_above(0));
}

play_options_t lighting_options_t::resolve(kc::lighting_settings_t base) const {
    play_options_t out;
    if (settings_file.empty())
        out.settings = std::move(base);
    else if (is_stdio(settings_file))
        out.settings = kc::parse_settings(read_stdin_once("--settings"), "standard input");
    else
        out.settings = kc::read_settings_file(settings_file);
    kc::settings_overrides_t o;
    o.keys = keys;
    if (!layout.empty())
        o.layout = kc::parse_layout_argument(layout);
    if (first_note)
        o.layout = kc::linear_layout_t{*first_note};
    kc::apply_overrides(out.settings, o);
    out.wire_per_track = wire_per_track;
    out.speed = speed;
    return out;
}

kc::streamed_song_t lighting_options_t::song(const std::string& path,
                                             std::vector<kc::bar_t>* bars) const {
    return open_song(path, {sustain, bars});
}

key_view_t::key_view_t(unsigned keys, uint64_t total_us, bool terminal, bool batched,
                       view_info_t info)
    : leds_(keys, 0), batched_(batched) {
    if (!terminal)
        return;
    std::fflush(stdout);
    info.layout.resize(keys);
    info.total_us = total_us;
    screen_ = std::make_unique<terminal_view_t>(std::move(info), STDOUT_FILENO);
}

key_view_t::~key_view_t() {
    screen_.reset(); // the cursor back below the view, shown
    std::fflush(stdout);
}

void key_view_t::show(const kc::led_frame_t& f, uint64_t position) {
    if (!screen_) {
        std::fputs(kc::plain_line(f).c_str(), stdout);
        return;
    }
    for (size_t i = 0; i < f.bytes.size() && i < leds_.size(); ++i)
        leds_[i] = f.bytes[i];
    if (batched_)
        ++pending_;
    else
        screen_->show(leds_, position, skipped_);
}

void key_view_t::batch_done(uint64_t position) {
    if (!screen_ || pending_ == 0)
        return;
    skipped_ += pending_ - 1;
    pending_ = 0;
    screen_->show(leds_, position, skipped_);
}

command_t register_play(CLI::App& app) {
    auto file = std::make_shared<std::string>();
    auto options = std::make_shared<lighting_options_t>();
    auto strip = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("play", "play a MIDI file in real time");
    cmd->add_option("FILE", *file,
                    "a Standard MIDI File, read as it plays, or - for standard input (read "
                    "whole, at most 64 MiB)")
        ->required()
        ->check(input_file());
    options->add_to(cmd, true);
    add_strip_option(cmd, *strip);
    return {cmd, [file, options, strip] {
                // The song first: it and --settings may not both read standard input.
                const kc::streamed_song_t song = options->song(*file);
                return play(song, options->resolve({}), *strip, title_of(*file));
            }};
}

void add_time_scale_option(CLI::App* cmd, double& pixels_per_second) {
    cmd->add_option("--time-scale", pixels_per_second,
                    "SVG: pixels a second (40, less for a long song)")
        ->check(CLI::Range(0.01, 10000.0));
}

command_t register_render(CLI::App& app) {
    auto file = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto options = std::make_shared<lighting_options_t>();
    CLI::App* cmd = app.add_subcommand("render", "render a MIDI file offline");
    auto format = std::make_shared<std::string>();
    cmd->add_option("FILE", *file,
                    "a Standard MIDI File, read as it plays, or - for standard input (read "
                    "whole, at most 64 MiB)")
        ->required()
        ->check(input_file());
    cmd->add_option("-o,--output", *out, "OUT.jsonl, OUT.svg, or - for standard output")
        ->required();
    cmd->add_option("--format", *format, "jsonl or svg, whatever OUT's name (- is jsonl)")
        ->check(one_of({"jsonl", "svg"}));
    auto scale = std::make_shared<double>(0);
    add_time_scale_option(cmd, *scale);
    options->add_to(cmd, false);
    return {cmd, [file, out, format, options, scale] {
                // Bars only for a chart: a long song has many.
                const bool chart =
                    *format == "svg" || (format->empty() && out->size() > 4 &&
                                         out->compare(out->size() - 4, 4, ".svg") == 0);
                std::vector<kc::bar_t> bars;
                const kc::streamed_song_t song = options->song(*file, chart ? &bars : nullptr);
                const play_options_t resolved = options->resolve({});
                return render(song, resolved, *out, "render", title_of(*file), *format,
                              chart_of(bars, resolved.speed, *scale));
            }};
}

command_t register_script(CLI::App& app) {
    auto file = std::make_shared<std::string>();
    auto trace = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand("script", "run a script of agent commands");
    cmd->add_option("FILE", *file, "the script, or - for standard input");
    cmd->add_flag("--trace", *trace, "also print the agent's trace lines");
    return {cmd, [file, trace] { return script(*file, *trace); }};
}

command_t register_demo(CLI::App& app) {
    auto out = std::make_shared<std::string>();
    auto every_matrix = std::make_shared<bool>(false);
    auto options = std::make_shared<lighting_options_t>();
    auto strip = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("demo", "play the bundled demo piece");
    options->add_to(cmd, true);
    cmd->add_option("-o,--output", *out, "render it offline to OUT.jsonl or OUT.svg instead");
    auto scale = std::make_shared<double>(0);
    add_time_scale_option(cmd, *scale);
    cmd->add_flag("--every-matrix", *every_matrix,
                  "not on a terminal: one line per LED matrix, as play prints, not a summary");
    add_strip_option(cmd, *strip);
    return {cmd, [out, every_matrix, options, strip, scale] {
                const play_options_t resolved = options->resolve(kc::demo_settings());
                if (!out->empty())
                    return render(kc::demo_song(), resolved, *out, "demo", "demo", "",
                                  chart_of(kc::demo_bars(), resolved.speed, *scale));
                if (!*every_matrix && isatty(STDOUT_FILENO) == 0)
                    return play_summarised(kc::demo_song(), resolved, *strip);
                return play(kc::demo_song(), resolved, *strip, "demo", "demo");
            }};
}

} // namespace keyglow_host

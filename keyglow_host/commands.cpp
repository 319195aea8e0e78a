#include "commands.h"

#include "output_file.h"
#include "script_run.h"
#include "strip_output.h"

#include "keyglow_core/demo_piece.h"
#include "keyglow_core/midifile.h"
#include "keyglow_core/practice.h"
#include "keyglow_core/settings.h"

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

extern "C" void on_interrupt(int) {
    interrupted_flag.store(true);
}

// Standard output, checked: a full disk, a closed descriptor. False (and a message) when
// something written was lost.
bool stdout_ok(const char* command) {
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    std::cerr << "keyglow " << command << ": writing standard output failed\n";
    return false;
}

int play(const kc::midi_song_t& song, const play_options_t& options, const std::string& strip_url,
         const char* who = "keyglow play") {
    // Before anything runs: a bad strip is bad input.
    std::unique_ptr<strip_output_t> strip = open_strip(strip_url, options.settings);
    interrupt_scope_t interrupt;
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    played_t played;
    {
        key_view_t view(options.settings.keys, song.duration_us, terminal, true);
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
        report_strip(who, *strip, strip->finish(), std::cerr);
    if (!stdout_ok("play"))
        return 2;
    if (played.frames_dropped)
        std::cerr << "keyglow play: " << played.frames_dropped
                  << " LED matrices were dropped: the output fell behind\n";
    return 0;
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
        report_strip("keyglow demo", *strip, strip->finish(), std::cerr);
    std::printf(
        "keyglow demo: %zu LED matrices in %.1f s of the piece, %u keys, at most %zu lit at "
        "once\n(run it in a terminal to see the keys, or add --every-matrix)\n",
        matrices, double(played.position_us) / 1e6, options.settings.keys, most_lit);
    return stdout_ok("demo") ? 0 : 2;
}

int render(const kc::midi_song_t& song, const play_options_t& options, const std::string& out) {
    const bool svg = out.size() > 4 && out.compare(out.size() - 4, 4, ".svg") == 0;
    const bool jsonl = out.size() > 6 && out.compare(out.size() - 6, 6, ".jsonl") == 0;
    if (!svg && !jsonl) {
        std::cerr << "keyglow render: " << out << ": expected a name ending in .jsonl or .svg\n";
        return 2;
    }
    // Made first, so a name that can't be written is said before the work.
    output_file_t file(out);
    const bool bar = isatty(STDERR_FILENO) != 0 && song.duration_us > 60'000'000;
    auto progress = [bar](uint64_t done, uint64_t total) {
        if (bar && total)
            std::fprintf(stderr, "\rrendering %3u%%", unsigned(done * 100 / total));
    };
    // Each frame is written as it arrives: memory stays flat however long the song.
    std::unique_ptr<kc::frame_sink_t> writer;
    if (svg)
        writer = std::make_unique<kc::svg_writer_t>(file.stream(), kc::key_layout(options.settings),
                                                    song.duration_us, out, options.settings.keys);
    else
        writer = std::make_unique<kc::jsonl_writer_t>(file.stream());
    render_song(song, options, *writer, progress);
    writer.reset();
    if (bar)
        std::fputs("\n", stderr);
    file.commit();
    return 0;
}

int script(const std::string& path, bool trace) {
    if (path.empty() || path == "-") {
        run_script(std::cin, std::cout, trace);
        return stdout_ok("script") ? 0 : 2;
    }
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        std::cerr << "keyglow script: " << path << ": expected a file, not a directory\n";
        return 2;
    }
    std::ifstream in(path);
    if (!in) {
        std::cerr << "keyglow script: " << path << ": cannot be read\n";
        return 2;
    }
    run_script(in, std::cout, trace);
    return stdout_ok("script") ? 0 : 2;
}

} // namespace

const std::atomic<bool>& interrupted() {
    return interrupted_flag;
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
    app->add_option("--settings", settings_file, "lighting settings, a JSON file")
        ->check(CLI::ExistingFile);
    app->add_option("--keys", keys, "number of keys (default 88)");
    app->add_option("--layout", layout, "note-to-key layout: piano (default)");
    app->add_option("--first-note", first_note, "linear layout from this MIDI note")
        ->check(CLI::Range(0, 127));
    if (with_wires)
        app->add_flag("--wire-per-track", wire_per_track, "one input wire per track");
    if (with_wires)
        app->add_flag("--sustain", sustain, "keys stay lit while the sustain pedal holds them");
    if (with_speed)
        app->add_option("--speed", speed, "play faster (2) or slower (0.5)")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    double value = 0;
                    // Infinity and NaN read as numbers, but no song can be played at them.
                    if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) ||
                        value <= 0)
                        return "expected a positive number like 0.5 or 2, got '" + text + "'";
                    return {};
                },
                "POSITIVE"));
}

play_options_t lighting_options_t::resolve(kc::lighting_settings_t base) const {
    play_options_t out;
    out.settings = settings_file.empty() ? std::move(base) : kc::read_settings_file(settings_file);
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

kc::midi_song_t lighting_options_t::song(kc::midi_song_t song) const {
    if (sustain)
        return kc::with_sustain(song);
    return song; // moved: a conditional expression would copy the whole song
}

key_view_t::key_view_t(unsigned keys, uint64_t total_us, bool terminal, bool batched)
    : leds_(keys, 0), total_(total_us), terminal_(terminal), batched_(batched) {
    if (terminal_)
        std::fputs("\x1b[?25l", stdout);
}

key_view_t::~key_view_t() {
    if (terminal_)
        std::fputs("\x1b[0m\x1b[?25h\n", stdout);
    std::fflush(stdout);
}

void key_view_t::show(const kc::led_frame_t& f, uint64_t position) {
    if (!terminal_) {
        std::fputs(kc::plain_line(f).c_str(), stdout);
        return;
    }
    for (size_t i = 0; i < f.bytes.size() && i < leds_.size(); ++i)
        leds_[i] = f.bytes[i];
    if (batched_)
        ++pending_;
    else
        redraw(position);
}

void key_view_t::batch_done(uint64_t position) {
    if (!terminal_ || pending_ == 0)
        return;
    skipped_ += pending_ - 1;
    pending_ = 0;
    redraw(position);
}

void key_view_t::redraw(uint64_t position) {
    std::fputs("\r", stdout);
    std::fputs(kc::terminal_row(leds_, position, total_).c_str(), stdout);
    if (skipped_)
        std::fprintf(stdout, " (%llu skipped)", static_cast<unsigned long long>(skipped_));
    std::fflush(stdout);
}

command_t register_play(CLI::App& app) {
    auto file = std::make_shared<std::string>();
    auto options = std::make_shared<lighting_options_t>();
    auto strip = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("play", "play a MIDI file in real time");
    cmd->add_option("FILE", *file, "a Standard MIDI File")->required();
    options->add_to(cmd, true);
    add_strip_option(cmd, *strip);
    return {cmd, [file, options, strip] {
                return play(options->song(kc::read_midi_file(*file)), options->resolve({}),
                            *strip);
            }};
}

command_t register_render(CLI::App& app) {
    auto file = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto options = std::make_shared<lighting_options_t>();
    CLI::App* cmd = app.add_subcommand("render", "render a MIDI file offline");
    cmd->add_option("FILE", *file, "a Standard MIDI File")->required();
    cmd->add_option("-o,--output", *out, "OUT.jsonl or OUT.svg")->required();
    options->add_to(cmd, false);
    return {cmd, [file, out, options] {
                return render(options->song(kc::read_midi_file(*file)), options->resolve({}), *out);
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
    cmd->add_flag("--every-matrix", *every_matrix,
                  "not on a terminal: one line per LED matrix, as play prints, not a summary");
    add_strip_option(cmd, *strip);
    return {cmd, [out, every_matrix, options, strip] {
                const play_options_t resolved = options->resolve(kc::demo_settings());
                if (!out->empty())
                    return render(kc::demo_song(), resolved, *out);
                if (!*every_matrix && isatty(STDOUT_FILENO) == 0)
                    return play_summarised(kc::demo_song(), resolved, *strip);
                return play(kc::demo_song(), resolved, *strip, "keyglow demo");
            }};
}

} // namespace keyglow_host

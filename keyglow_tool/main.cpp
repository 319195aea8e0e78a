// keyglow: runs the key lighting agent without special hardware.
//   play FILE.mid      plays a MIDI file through the agent in real time, showing the keys live
//   render FILE.mid    the same offline, into OUT.jsonl or OUT.svg
//   script [FILE|-]    runs a script of agent commands, printing what reaches the controller
//   demo               plays the bundled piece with a scale and two channel colours
//   live               lights the keys from a live MIDI port, sending the LEDs to another
// Bad input exits with status 2 and a message on stderr.
#include "demo_piece.h"
#include "host_session.h"
#include "led_output.h"
#include "midifile.h"
#include "script.h"
#include "settings.h"
#ifdef KEYGLOW_LIVE
#include "host_live.h"
#endif

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace kt = keyglow_tool;

namespace {

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int) {
    interrupted.store(true);
}

struct lighting_options_t {
    std::string settings_file;
    std::optional<unsigned> keys;
    std::string layout;
    std::optional<unsigned> first_note;
    bool wire_per_track = false;
    double speed = 1.0;

    void add_to(CLI::App* app, bool with_speed) {
        app->add_option("--settings", settings_file, "lighting settings, a JSON file")
            ->check(CLI::ExistingFile);
        app->add_option("--keys", keys, "number of keys (default 88)");
        app->add_option("--layout", layout, "note-to-key layout: piano (default)");
        app->add_option("--first-note", first_note, "linear layout from this MIDI note")
            ->check(CLI::Range(0, 127));
        app->add_flag("--wire-per-track", wire_per_track, "one input wire per track");
        if (with_speed)
            app->add_option("--speed", speed, "play faster (2) or slower (0.5)")
                ->check(CLI::PositiveNumber);
    }

    kt::play_options_t resolve(kt::lighting_settings_t base) const {
        kt::play_options_t out;
        out.settings =
            settings_file.empty() ? std::move(base) : kt::read_settings_file(settings_file);
        kt::settings_overrides_t o;
        o.keys = keys;
        if (!layout.empty())
            o.layout = kt::parse_layout_argument(layout);
        if (first_note)
            o.layout = kt::linear_layout_t{*first_note};
        kt::apply_overrides(out.settings, o);
        out.wire_per_track = wire_per_track;
        out.speed = speed;
        return out;
    }
};

// Keeps the latest byte of every key over all wires and shows it in place on a terminal.
class key_view_t {
public:
    key_view_t(unsigned keys, uint64_t total_us, bool terminal)
        : leds_(keys, 0), total_(total_us), terminal_(terminal) {
        if (terminal_)
            std::fputs("\x1b[?25l", stdout);
    }
    ~key_view_t() {
        if (terminal_)
            std::fputs("\x1b[0m\x1b[?25h\n", stdout);
        std::fflush(stdout);
    }
    void show(const kt::led_frame_t& f, uint64_t position) {
        if (!terminal_) {
            std::fputs(kt::plain_line(f).c_str(), stdout);
            return;
        }
        for (size_t i = 0; i < f.bytes.size() && i < leds_.size(); ++i)
            leds_[i] = f.bytes[i];
        redraw(position);
    }
    void redraw(uint64_t position) {
        if (!terminal_)
            return;
        std::fputs(("\r" + kt::terminal_row(leds_, position, total_)).c_str(), stdout);
        std::fflush(stdout);
    }

private:
    std::vector<uint8_t> leds_;
    uint64_t total_;
    bool terminal_;
};

int play(const kt::midi_song_t& song, const kt::play_options_t& options) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    key_view_t view(options.settings.keys, song.duration_us, terminal);
    kt::play_song(
        song, options, [&view](const kt::led_frame_t& f, uint64_t pos) { view.show(f, pos); },
        interrupted);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return 0;
}

#ifdef KEYGLOW_LIVE
int live(const kt::live_options_t& options) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    key_view_t view(options.settings.keys, 0, terminal);
    int status = kt::run_live(
        options, [&view](const kt::led_frame_t& f, uint64_t t) { view.show(f, t); }, interrupted,
        std::cerr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return status;
}
#endif

int render(const kt::midi_song_t& song, const kt::play_options_t& options, const std::string& out) {
    const bool svg = out.size() > 4 && out.compare(out.size() - 4, 4, ".svg") == 0;
    const bool jsonl = out.size() > 6 && out.compare(out.size() - 6, 6, ".jsonl") == 0;
    if (!svg && !jsonl) {
        std::cerr << "keyglow render: " << out << ": expected a name ending in .jsonl or .svg\n";
        return 2;
    }
    const bool bar = isatty(STDERR_FILENO) != 0 && song.duration_us > 60'000'000;
    auto progress = [bar](uint64_t done, uint64_t total) {
        if (bar && total)
            std::fprintf(stderr, "\rrendering %3u%%", unsigned(done * 100 / total));
    };
    std::vector<kt::led_frame_t> frames = kt::render_song(song, options, progress);
    if (bar)
        std::fputs("\n", stderr);
    std::ofstream file(out, std::ios::binary);
    if (!file) {
        std::cerr << "keyglow render: " << out << ": cannot be written\n";
        return 2;
    }
    if (svg)
        file << kt::render_svg(frames, kt::key_layout(options.settings), song.duration_us, out);
    else
        for (const auto& f : frames)
            file << kt::jsonl_line(f);
    file.close();
    if (!file) {
        std::cerr << "keyglow render: " << out << ": write failed\n";
        return 2;
    }
    return 0;
}

int script(const std::string& path, bool trace) {
    if (path.empty() || path == "-") {
        kt::run_script(std::cin, std::cout, trace);
        return 0;
    }
    std::ifstream in(path);
    if (!in) {
        std::cerr << "keyglow script: " << path << ": cannot be read\n";
        return 2;
    }
    kt::run_script(in, std::cout, trace);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"keyglow: lights the keys of a controller from MIDI"};
    app.require_subcommand(1);

    lighting_options_t play_opts, render_opts, demo_opts;
    std::string play_file, render_file, render_out, script_file;
    bool trace = false;

    CLI::App* play_cmd = app.add_subcommand("play", "play a MIDI file in real time");
    play_cmd->add_option("FILE", play_file, "a Standard MIDI File")->required();
    play_opts.add_to(play_cmd, true);

    CLI::App* render_cmd = app.add_subcommand("render", "render a MIDI file offline");
    render_cmd->add_option("FILE", render_file, "a Standard MIDI File")->required();
    render_cmd->add_option("-o,--output", render_out, "OUT.jsonl or OUT.svg")->required();
    render_opts.add_to(render_cmd, false);

    CLI::App* script_cmd = app.add_subcommand("script", "run a script of agent commands");
    script_cmd->add_option("FILE", script_file, "the script, or - for standard input");
    script_cmd->add_flag("--trace", trace, "also print the agent's trace lines");

    CLI::App* demo_cmd = app.add_subcommand("demo", "play the bundled demo piece");
    demo_opts.add_to(demo_cmd, true);
    std::string demo_out;
    demo_cmd->add_option("-o,--output", demo_out,
                         "render it offline to OUT.jsonl or OUT.svg instead");

#ifdef KEYGLOW_LIVE
    lighting_options_t live_opts;
    kt::live_options_t live_args;
    CLI::App* live_cmd = app.add_subcommand("live", "light the keys from a live MIDI port");
    live_opts.add_to(live_cmd, false);
    live_cmd->remove_option(live_cmd->get_option("--wire-per-track")); // one port, one wire
    std::string live_api = "jack", live_protocol = "notes";
    live_cmd->add_option("--api", live_api, "jack (default) or alsa")
        ->check(CLI::IsMember({"jack", "alsa"}));
    live_cmd->add_option("--in", live_args.in_port, "connect the input to this port")
        ->option_text("PORT");
    live_cmd->add_option("--out", live_args.out_port, "connect the LED output to this port")
        ->option_text("PORT");
    live_cmd->add_option("--led-protocol", live_protocol, "notes (default) or sysex")
        ->check(CLI::IsMember({"notes", "sysex"}));
    live_cmd->add_option("--name", live_args.name, "our clients are NAME-in and NAME-out")
        ->option_text("NAME")
        ->check([](const std::string& s) {
            return s.empty() || s.find(':') != s.npos ? std::string("a name without ':'") : "";
        });
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    try {
        if (*play_cmd)
            return play(kt::read_midi_file(play_file), play_opts.resolve({}));
        if (*render_cmd)
            return render(kt::read_midi_file(render_file), render_opts.resolve({}), render_out);
        if (*script_cmd)
            return script(script_file, trace);
        if (*demo_cmd && !demo_out.empty())
            return render(kt::demo_song(), demo_opts.resolve(kt::demo_settings()), demo_out);
        if (*demo_cmd)
            return play(kt::demo_song(), demo_opts.resolve(kt::demo_settings()));
#ifdef KEYGLOW_LIVE
        if (*live_cmd) {
            live_args.settings = live_opts.resolve({}).settings;
            live_args.api = live_api == "alsa" ? kt::midi_api_t::alsa : kt::midi_api_t::jack;
            live_args.protocol =
                live_protocol == "sysex" ? kt::led_protocol_t::sysex : kt::led_protocol_t::notes;
            return live(live_args);
        }
#endif
    } catch (const kt::midi_error& e) {
        std::cerr << "keyglow: " << e.what() << '\n';
    } catch (const kt::settings_error& e) {
        std::cerr << "keyglow: " << e.what() << '\n';
    } catch (const kt::script_error& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
    } catch (const kt::run_error& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
    }
    return 2;
}

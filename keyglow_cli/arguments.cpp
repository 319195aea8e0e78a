/*
 * Declares command-line options that subcommands share and turns their values into settings, play
 * options and songs. CLI11 writes the parsed values into the members that add_to binds, so the
 * other methods are for use after parsing. resolve, reread and parse take settings from different
 * sources, then pass them through with_overrides, so the command line wins over the file on a
 * later reading too. resolve also keeps the text it read in settings_text_, which reread and parse
 * leave alone.
 */
#include "arguments.h"

#include "conventions.h"

#include "keyglow_core/file_util.h"
#include "keyglow_core/output/led_protocol.h"

#include <iterator>

namespace keyglow_cli {

namespace kc = keyglow_core;

// CLI11 keeps references to the members bound here, so this object must stay in place until
// parsing is done. With with_speed false, speed stays 1.0 and the caller is free to declare its
// own --speed.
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

namespace {

kc::lighting_settings_t read_from_stdin(std::string& text) {
    const kc::file_contents_t input = read_stdin_once("--settings", kc::max_settings_bytes);
    if (!input.problem.empty())
        throw kc::settings_error("standard input: expected " + input.problem);
    kc::lighting_settings_t settings = kc::parse_settings(input.bytes, "standard input");
    // Assigned only after parse_settings has returned, so refused input leaves the earlier text in
    // place.
    text = input.bytes;
    return settings;
}

// As read_settings_file reads it, keeping the text.
kc::lighting_settings_t read_from_file(const std::string& path, std::string& text) {
    const kc::file_contents_t file = kc::read_whole_file(path, kc::max_settings_bytes);
    if (!file.problem.empty())
        throw kc::settings_error(path + ": expected " + file.problem);
    kc::lighting_settings_t settings = kc::parse_settings(file.bytes, path);
    text = file.bytes;
    return settings;
}

} // namespace

// A settings file replaces base as a whole; only the command line's values are merged, afterwards.
// Without a file settings_text_ keeps its value. Being const, the method can store the text only
// because that member is mutable.
keyglow_host::play_options_t lighting_options_t::resolve(kc::lighting_settings_t base) const {
    keyglow_host::play_options_t out;
    if (settings_file.empty())
        out.settings = std::move(base);
    else if (is_stdio(settings_file))
        out.settings = read_from_stdin(settings_text_);
    else
        out.settings = read_from_file(settings_file, settings_text_);
    return with_overrides(std::move(out));
}

kc::lighting_settings_t lighting_options_t::reread() const {
    if (is_stdio(settings_file))
        throw kc::settings_error("standard input was read at the start and cannot be read again");
    const kc::file_contents_t file = kc::read_regular_file(settings_file, kc::max_settings_bytes);
    if (!file.problem.empty())
        throw kc::settings_error(settings_file + ": expected " + file.problem);
    // Play options serve here just to carry the settings through with_overrides; the speed and
    // wire choice it fills in are dropped.
    keyglow_host::play_options_t out;
    out.settings = kc::parse_settings(file.bytes, settings_file);
    return with_overrides(std::move(out)).settings;
}

kc::lighting_settings_t lighting_options_t::parse(std::string_view text,
                                                  const std::string& name) const {
    keyglow_host::play_options_t out;
    out.settings = kc::parse_settings(text, name);
    return with_overrides(std::move(out)).settings;
}

keyglow_host::play_options_t
lighting_options_t::with_overrides(keyglow_host::play_options_t out) const {
    kc::settings_overrides_t o;
    o.keys = keys;
    if (!layout.empty())
        o.layout = kc::parse_layout_argument(layout);
    // Comes after --layout and so wins when both are given: --layout piano --first-note 36 asks
    // for a linear layout from note 36.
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

CLI::Option* add_strip_option(CLI::App* app, std::string& url) {
    return app
        ->add_option("--strip", url, "an LED strip: ddp://HOST[:PORT] or e131://HOST[:UNIVERSE]")
        ->option_text("URL");
}

CLI::Option* add_port_name_option(CLI::App* app, std::string& name, const std::string& about) {
    return app->add_option("--name", name, about)
        ->option_text("NAME")
        ->check([](const std::string& s) -> std::string {
            if (s.empty())
                return "the name is empty";
            // Ports are written NAME:in and NAME:out, so a colon inside NAME would blur where it
            // ends.
            if (s.find(':') != s.npos)
                return "expected a name without ':', got '" + s + "'";
            // The cast matters where char is signed: the UTF-8 byte 0xc3 would read as -61, fall
            // below 0x20 and be refused as a control character.
            for (char c : s)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    return "expected a name without control characters, got '" + s + "'";
            return "";
        });
}

CLI::Validator led_protocol_choice() {
    return one_of({std::begin(kc::led_protocol_names), std::end(kc::led_protocol_names)});
}

void add_time_scale_option(CLI::App* app, double& pixels_per_second) {
    app->add_option("--time-scale", pixels_per_second,
                    "SVG: pixels a second (40, less for a long song)")
        ->check(number_within(0.01, 10000.0));
}

} // namespace keyglow_cli

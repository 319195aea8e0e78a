#pragma once
// Arguments that several subcommands take alike.
//   lighting_options_t     --settings, --keys, --layout, --first-note, --wire-per-track,
//                          --sustain, --speed
//   add_strip_option       --strip
//   add_port_name_option   --name, our live ports' name
//   led_protocol_choice    the check of --led-protocol: one of the LED protocols' names
//   add_time_scale_option  --time-scale
// Setup only.

#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/settings/settings.h"
#include "keyglow_host/song_run.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace keyglow_cli {

struct lighting_options_t {
    std::string settings_file;
    std::optional<unsigned> keys;
    std::string layout;
    std::optional<unsigned> first_note;
    bool wire_per_track = false;
    bool sustain = false;
    double speed = 1.0;

    void add_to(CLI::App* app, bool with_speed, bool with_wires = true);
    // Reads the settings file, if one was given instead of base, and puts the command line's
    // values over it.
    keyglow_host::play_options_t resolve(keyglow_core::lighting_settings_t base) const;
    // The settings file read again while a run goes on: only a regular file, opened without
    // waiting, so that a FIFO put in its place is refused rather than waited on.
    keyglow_core::lighting_settings_t reread() const;
    // Settings text given while a run goes on, named name in errors, the command line's values
    // over it as over the file.
    keyglow_core::lighting_settings_t parse(std::string_view text, const std::string& name) const;
    // The song of a file (or - for standard input) as the keys should follow it: with
    // --sustain, note-offs held while the pedal is. bars, when given, receives its bars.
    keyglow_core::streamed_song_t song(const std::string& path,
                                       std::vector<keyglow_core::bar_t>* bars = nullptr) const;

    // The text of the settings file resolve() last read, "{}" before or without one.
    const std::string& settings_text() const { return settings_text_; }

private:
    mutable std::string settings_text_ = "{}";
    keyglow_host::play_options_t with_overrides(keyglow_host::play_options_t out) const;
};

CLI::Option* add_strip_option(CLI::App* app, std::string& url);
CLI::Option* add_port_name_option(CLI::App* app, std::string& name, const std::string& about);
void add_time_scale_option(CLI::App* app, double& pixels_per_second);
CLI::Validator led_protocol_choice();

} // namespace keyglow_cli

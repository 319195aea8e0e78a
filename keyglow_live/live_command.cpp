#include "live_command.h"

#include "live_session.h"
#include "settings_reload.h"

#include "keyglow_host/cli_conventions.h"
#include "keyglow_host/strip_output.h"

#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

namespace keyglow_live {

namespace {

struct live_arguments_t {
    keyglow_host::lighting_options_t lighting;
    live_options_t live;
    std::string api = "jack";
    std::string protocol = "notes";
    std::string strip;
};

int live(live_options_t options, const keyglow_host::lighting_options_t& lighting,
         const std::string& strip_url) {
    // SIGHUP reads the settings file again; made before any other thread (the strip's, the
    // run's), which inherit its signal mask.
    live_control_t control;
    std::optional<settings_reloader_t> reloader;
    if (!lighting.settings_file.empty()) {
        options.control = &control;
        reloader.emplace([&lighting] { return lighting.resolve({}).settings; }, options.settings,
                         control, std::cerr);
    }
    // Before anything runs: a bad strip is bad input.
    auto strip = keyglow_host::open_strip(strip_url, options.settings);
    keyglow_host::interrupt_scope_t interrupt;
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    int status = 0;
    {
        keyglow_host::key_view_t view(options.settings.keys, 0, terminal, false,
                                      {keyglow_core::key_layout(options.settings), "live"});
        status = run_live(
            options,
            [&view, &strip](const keyglow_core::led_frame_t& f, uint64_t t) {
                view.show(f, t);
                if (strip)
                    strip->show(f);
            },
            keyglow_host::interrupted(), std::cerr);
    }
    if (strip)
        keyglow_host::report_strip("keyglow: live", *strip, strip->finish(), std::cerr);
    return status == 0 ? keyglow_host::interrupted_status() : status;
}

} // namespace

keyglow_host::command_t register_live(CLI::App& app) {
    auto args = std::make_shared<live_arguments_t>();
    CLI::App* cmd = app.add_subcommand("live", "light the keys from a live MIDI port");
    args->lighting.add_to(cmd, false, false); // one port, one wire
    cmd->add_flag("--sustain", args->lighting.sustain,
                  "keys stay lit while the sustain pedal holds them");
    cmd->add_option("--api", args->api, "jack (default) or alsa")
        ->check(keyglow_host::one_of({"jack", "alsa"}));
    cmd->add_option("--in", args->live.in_port, "connect the input to this port")
        ->option_text("PORT");
    cmd->add_option("--out", args->live.out_port, "connect the LED output to this port")
        ->option_text("PORT");
    cmd->add_option("--led-protocol", args->protocol,
                    "protocol of the LED messages (default notes)")
        ->check(keyglow_host::one_of({std::begin(keyglow_core::led_protocol_names),
                                      std::end(keyglow_core::led_protocol_names)}));
    cmd->add_option("--name", args->live.name, "our ports are NAME-in:midi and NAME-out:midi")
        ->option_text("NAME")
        ->check([](const std::string& s) {
            return s.empty() || s.find(':') != s.npos
                       ? "expected a name without ':', got '" + s + "'"
                       : std::string();
        });
    keyglow_host::add_strip_option(cmd, args->strip);
    return {cmd, [args] {
                live_options_t options = args->live;
                options.settings = args->lighting.resolve({}).settings;
                options.sustain = args->lighting.sustain;
                options.api = args->api == "alsa" ? midi_api_t::alsa : midi_api_t::jack;
                options.protocol = *keyglow_core::led_protocol_named(args->protocol);
                return live(options, args->lighting, args->strip);
            }};
}

} // namespace keyglow_live

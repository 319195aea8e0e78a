// live: the agent between a live MIDI port and a controller's port.
#include "commands.h"
#include "keyglow_cli/arguments.h"
#include "keyglow_cli/conventions.h"
#include "keyglow_cli/fan_out.h"
#include "keyglow_cli/message.h"

#include "keyglow_live/live_session.h"
#include "keyglow_live/settings_reload.h"

#include <memory>
#include <optional>

namespace keyglow_cli {

namespace {

// The arguments as typed: api and protocol stay text here, with the defaults that hold when their
// options are absent, and live() turns them into the enum values the run takes.
struct live_arguments_t {
    lighting_options_t lighting;
    keyglow_live::live_options_t live;
    std::string api = "jack";
    std::string protocol = "notes";
    std::string strip;
    std::string web;
};

int live(const live_arguments_t& a) {
    refuse_overlap({{a.lighting.settings_file, "the settings (--settings)"}},
                   {{"-", "standard output"}});
    // A copy, because a is const: in_port, out_port, name and latency arrive already filled by the
    // parser, and the lines below add the rest.
    keyglow_live::live_options_t options = a.live;
    options.settings = a.lighting.resolve({}).settings;
    options.sustain = a.lighting.sustain;
    options.api = a.api == "alsa" ? keyglow_live::midi_api_t::alsa : keyglow_live::midi_api_t::jack;
    // Dereferenced without a test, so the name must be one that led_protocol_named knows; the
    // check on --led-protocol stands in front of this.
    options.protocol = *keyglow_core::led_protocol_named(a.protocol);
    // SIGHUP reads the settings file again; made before any other thread (the strip's, the
    // run's), which inherit its signal mask.
    keyglow_live::live_control_t control;
    // Declared after control, which it is given, so it is destroyed before it. With no settings
    // file it stays empty, as there is nothing to read again.
    std::optional<keyglow_live::settings_reloader_t> reloader;
    if (!a.lighting.settings_file.empty()) {
        options.control = &control;
        reloader.emplace([&a] { return a.lighting.reread(); }, options.settings, control,
                         reporter("live"));
    }
    // options.control must be set before options goes to live_web_run. A run with neither a
    // settings file nor --web leaves the pointer as a.live had it.
    std::unique_ptr<web_view_t> web;
    if (!a.web.empty()) {
        options.control = &control;
        web = std::make_unique<web_view_t>(a.web, live_web_run("live", a.lighting, options));
    }
    // Declared after web, whose raw pointer it takes, so the view outlives it on every way out of
    // the function.
    fan_out_t out("live", options.settings, a.strip, {.title = "live", .web = web.get()});
    const int status = keyglow_live::run_live(options, out.frames(), out.stop(), reporter("live"));
    out.finish();
    // The run's own failure goes first: its status is returned even if standard output failed too.
    if (status != 0)
        return status;
    // 2 means standard output failed; otherwise interrupted_status() decides the exit status.
    return stdout_ok("live") ? interrupted_status() : 2;
}

} // namespace

command_t register_live(CLI::App& app) {
    return add_command<live_arguments_t>(
        app, "live", "light the keys from a live MIDI port",
        [](CLI::App& cmd, live_arguments_t& a) {
            a.lighting.add_to(&cmd, false, false); // one port, one wire
            cmd.add_flag("--sustain", a.lighting.sustain,
                         "keys stay lit while the sustain pedal holds them");
            cmd.add_option("--api", a.api, "jack (default) or alsa")
                ->check(one_of({"jack", "alsa"}));
            cmd.add_option("--in", a.live.in_port, "connect the input to this port")
                ->check(port_choice())
                ->option_text("PORT");
            cmd.add_option("--out", a.live.out_port, "connect the LED output to this port")
                ->check(port_choice())
                ->option_text("PORT");
            cmd.add_option("--led-protocol", a.protocol,
                           "protocol of the LED messages (default notes)")
                ->check(led_protocol_choice());
            add_port_name_option(&cmd, a.live.name, "our ports are NAME:in and NAME:out");
            cmd.add_option("--latency", a.live.latency, "JACK: ask PipeWire for FRAMES a cycle")
                ->option_text("FRAMES")
                ->check(whole_within(16, 8192));
            add_strip_option(&cmd, a.strip);
            add_web_option(&cmd, a.web);
        },
        live);
}

} // namespace keyglow_cli

#include "learn_live.h"

#include "live_session.h"

#include "keyglow_host/cli_conventions.h"
#include "keyglow_host/learn_command.h"
#include "keyglow_host/strip_output.h"

#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

namespace keyglow_live {

namespace kc = keyglow_core;

namespace {

struct learn_live_arguments_t {
    live_options_t live;
    std::string protocol = "notes";
    std::string strip;
};

// The practice between the player's port and the agent, on the calling thread.
class practice_host_t : public live_host_t {
public:
    practice_host_t(const kc::practice_part_t& part, const kc::practice_options_t& options)
        : practice_(part, options), colors_(options.colors) {}

    std::vector<kc::setter_call_t> setup() override { return kc::practice_setup(colors_); }

    bool step(std::uint64_t t, const std::vector<kc::channel_message_t>& input,
              kc::practice_output_t& out) override {
        for (const kc::channel_message_t& m : input)
            practice_.play(t, m, out);
        practice_.advance(t, out);
        return !practice_.done();
    }

    void finish(std::uint64_t t, kc::practice_output_t& out) override { practice_.finish(t, out); }

    const kc::practice_summary_t& summary() const { return practice_.summary(); }

private:
    kc::practice_t practice_;
    kc::practice_colors_t colors_;
};

std::optional<kc::practice_summary_t>
learn_live(const learn_live_arguments_t& args, const kc::practice_part_t& part,
           const keyglow_host::learn_options_t& learn,
           const std::function<void(const kc::led_frame_t&)>& on_frame, bool stdout_taken) {
    live_options_t options = args.live;
    options.settings = learn.settings;
    options.api = midi_api_t::jack;
    options.protocol = *kc::led_protocol_named(args.protocol);
    options.command = "learn";
    practice_host_t host(part, learn.practice);
    options.host = &host;
    // Before anything runs: a bad strip is bad input.
    auto strip = keyglow_host::open_strip(args.strip, options.settings);
    keyglow_host::interrupt_scope_t interrupt;
    int status = 0;
    {
        std::optional<keyglow_host::key_view_t> view;
        if (!stdout_taken)
            view.emplace(options.settings.keys, 0, isatty(STDOUT_FILENO) != 0, false,
                         keyglow_host::view_info_t{kc::key_layout(options.settings), "learn"});
        status = run_live(
            options,
            [&](const kc::led_frame_t& f, uint64_t t) {
                on_frame(f);
                if (view)
                    view->show(f, t);
                if (strip)
                    strip->show(f);
            },
            keyglow_host::interrupted(), std::cerr);
    }
    if (strip)
        keyglow_host::report_strip("keyglow: learn", *strip, strip->finish(), std::cerr);
    if (status != 0)
        return std::nullopt;
    return host.summary();
}

} // namespace

keyglow_host::command_t register_learn(CLI::App& app) {
    auto args = std::make_shared<learn_live_arguments_t>();
    keyglow_host::command_t command = keyglow_host::register_learn(
        app,
        [args](const kc::practice_part_t& part, const keyglow_host::learn_options_t& learn,
               const std::function<void(const kc::led_frame_t&)>& on_frame, bool stdout_taken) {
            return learn_live(*args, part, learn, on_frame, stdout_taken);
        });
    CLI::App* cmd = command.app;
    CLI::Option* take = cmd->get_option("--take");
    // A take is played back; these only mean something to a keyboard played now.
    const auto live_only = [take](CLI::Option* o) { o->excludes(take); };
    live_only(cmd->add_option("--in", args->live.in_port, "live: connect the input to this port")
                  ->option_text("PORT"));
    live_only(
        cmd->add_option("--out", args->live.out_port, "live: connect the LED output to this port")
            ->option_text("PORT"));
    live_only(cmd->add_option("--led-protocol", args->protocol,
                              "live: protocol of the LED messages (default notes)")
                  ->check(keyglow_host::one_of({std::begin(keyglow_core::led_protocol_names),
                                                std::end(keyglow_core::led_protocol_names)})));
    live_only(cmd->add_option("--name", args->live.name,
                              "live: our ports are NAME-in:midi and NAME-out:midi")
                  ->option_text("NAME")
                  ->check([](const std::string& s) {
                      return s.empty() || s.find(':') != s.npos
                                 ? "expected a name without ':', got '" + s + "'"
                                 : std::string();
                  }));
    live_only(cmd->add_option("--play-out", args->live.play_port,
                              "live: play the rest of the song (NAME-play:midi) to this port")
                  ->option_text("PORT"));
    keyglow_host::add_strip_option(cmd, args->strip);
    live_only(cmd->get_option("--strip"));
    return command;
}

} // namespace keyglow_live

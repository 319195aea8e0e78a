#pragma once
// The learn subcommand: practice a part of a song, against a recorded take or played live.
//   learn_live_t     the live form, from a library with the ports (keyglow_live)
//   register_learn   adds learn to an app; without a live form, --take is required
// Setup only.

#include "commands.h"
#include "learn_run.h"

#include "keyglow_core/output/led_output.h"
#include "keyglow_core/practice/practice.h"

#include <functional>
#include <optional>

namespace keyglow_host {

// Runs the practice from a live port until it is done or stopped. Every matrix goes to on_frame;
// the live form shows the keys itself on standard output unless stdout_taken. Nothing when it
// could not run, having said why on stderr.
using learn_live_t = std::function<std::optional<keyglow_core::practice_summary_t>(
    const keyglow_core::practice_part_t& part, const learn_options_t& options,
    const std::function<void(const keyglow_core::led_frame_t&)>& on_frame, bool stdout_taken)>;

// The live form, when given, runs without --take.
command_t register_learn(CLI::App& app, learn_live_t live = {});

} // namespace keyglow_host

#pragma once
// Practice against a recorded take, run through the agent offline.
//   learn_options_t   the settings, the part, the practice options and the bars to loop
//   practice_range    the part of a song the options ask for
//   learn_take        the take played into the practice in manual mode on a millisecond grid,
//                     ticking only where something is due
// The live form feeds the same practice from a port (keyglow_live).

#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_core/settings/settings.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace keyglow_host {

struct learn_options_t {
    keyglow_core::lighting_settings_t settings;
    keyglow_core::part_choice_t part;
    keyglow_core::practice_options_t practice;
    std::optional<std::pair<unsigned, unsigned>> bars; // FROM..TO, counted from 1
};

// Throws keyglow_core::practice_error for bars outside the song or a part with no notes.
keyglow_core::practice_part_t practice_range(const keyglow_core::streamed_song_t& song,
                                             const std::vector<keyglow_core::bar_t>& bars,
                                             const learn_options_t& options);

// Setup only. Every matrix goes to on_frame as it reaches the controller. The run ends when the
// practice is done or, with the take over, when nothing more can happen: in wait mode at once,
// in follow mode when the song's part has passed (or at once when it loops for ever). Throws
// keyglow_core::midi_error when the take's file can't be read again.
keyglow_core::practice_summary_t
learn_take(const keyglow_core::practice_part_t& part, const keyglow_core::streamed_song_t& take,
           const learn_options_t& options,
           const std::function<void(const keyglow_core::led_frame_t&)>& on_frame);

} // namespace keyglow_host

#pragma once
// Practice played live: the player's keyboard from a JACK port, judged by the practice, which
// lights the agent's keys and plays the rest of the song.
//   learn_live   the practice of a part on a live run, until it is done or stopped
// Setup only.

#include "live_session.h"

#include "keyglow_core/output/led_output.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_host/reporter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace keyglow_live {

// A run of options on JACK with the practice as its host, as run_live runs it. The summary once
// the run is over; nothing when it could not run, having reported why. stepped (may be null) sees
// the practice after each of its steps, on the host thread that runs it.
std::optional<keyglow_core::practice_summary_t>
learn_live(const keyglow_core::practice_part_t& part,
           const keyglow_core::practice_options_t& practice, live_options_t options,
           const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
           const std::atomic<bool>& stop, const keyglow_host::reporter_t& report,
           const std::function<void(const keyglow_core::practice_t&)>& stepped = {});

} // namespace keyglow_live

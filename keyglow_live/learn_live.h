#pragma once
// Practice played live: the player's keyboard from a JACK port, judged by the practice, which
// lights the agent's keys and plays the rest of the song.
//   learn_live          the practice of a part on a live run, until it is done or stopped
//   practice_change_t   a change a running practice takes: restart, speed or mode
//   practice_changes_t  changes posted by any host thread, taken by the run's between steps
// Setup only, but practice_changes_t: any host thread, never the fast thread.

#include "live_session.h"

#include "keyglow_core/output/led_output.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_host/reporter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace keyglow_live {

// Each starts the part over from its first bar with a fresh score: a pass judged two ways
// would say nothing of either.
struct practice_change_t {
    enum class kind_t : std::uint8_t { restart, speed, mode };
    kind_t kind = kind_t::restart;
    double speed = 1.0;
    keyglow_core::practice_mode_t mode = keyglow_core::practice_mode_t::wait;
};

class practice_changes_t {
public:
    // Any host thread. False when the queue is full: the change was not taken.
    bool post(const practice_change_t& change);
    // The run's host thread, between steps.
    std::optional<practice_change_t> take();

private:
    static constexpr std::size_t most_waiting = 16;
    std::mutex lock_;
    std::deque<practice_change_t> waiting_;
};

// A run of options on JACK with the practice as its host, as run_live runs it. The summary once
// the run is over; nothing when it could not run, having reported why. stepped (may be null) sees
// the practice after each of its steps, on the host thread that runs it. changes (may be null)
// are applied between steps; the summary is then the latest practice's.
std::optional<keyglow_core::practice_summary_t>
learn_live(const keyglow_core::practice_part_t& part,
           const keyglow_core::practice_options_t& practice, live_options_t options,
           const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
           const std::atomic<bool>& stop, const keyglow_host::reporter_t& report,
           const std::function<void(const keyglow_core::practice_t&)>& stepped = {},
           practice_changes_t* changes = nullptr);

} // namespace keyglow_live

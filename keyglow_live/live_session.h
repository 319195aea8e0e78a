#pragma once
// The agent lit from a live MIDI port, its LED matrices sent to a controller's port.
//   midi_api_t       JACK or the ALSA sequencer
//   live_options_t   the settings, the API, our client name, the ports to connect, the protocol
//   live_control_t   changes the running agent's settings from another thread
//   run_live         the whole live session, until stopped or a port goes away
// Threads: on JACK the process callback carries each note to the agent and its LED messages out
// within one cycle (jack_live.h). On the ALSA sequencer the port's thread only pushes into the
// live feeder's ring; the runtime's fast thread takes it to the agent; LED matrices come back
// through the session's ring to the calling thread, which encodes and sends them.

#include "keyglow_core/led_output.h"
#include "keyglow_core/led_protocol.h"
#include "keyglow_core/setter_call.h"
#include "keyglow_core/settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace keyglow_plg {
class keyglow_t;
}
namespace tavw {
class runtime_t;
}

namespace keyglow_live {

enum class midi_api_t { jack, alsa };

// Setter calls on the agent of a live run, from any thread but the run's own. Each call returns
// once the agent has applied it: within the cycle after the call on JACK.
class live_control_t {
public:
    // Any thread: false when no run is live (not begun yet, or ending).
    bool call(const keyglow_core::setter_call_t& call);
    bool call(const std::vector<keyglow_core::setter_call_t>& calls);

    // The run's own thread: the agent takes calls between the two.
    void attach(tavw::runtime_t& runtime, keyglow_plg::keyglow_t& agent);
    void detach();

private:
    std::mutex mutex_;
    tavw::runtime_t* runtime_ = nullptr;
    keyglow_plg::keyglow_t* agent_ = nullptr;
};

struct live_options_t {
    keyglow_core::lighting_settings_t settings;
    midi_api_t api = midi_api_t::jack;
    // ALSA: our clients are NAME-in and NAME-out, each with one port, "midi". JACK: our client
    // NAME has the ports in and out, also named NAME-in:midi and NAME-out:midi.
    std::string name = "keyglow";
    // Ports to connect to; empty leaves ours open for others to connect.
    std::string in_port;
    std::string out_port;
    keyglow_core::led_protocol_t protocol = keyglow_core::led_protocol_t::notes;
    // Takes setter calls while the run is live; may be null.
    live_control_t* control = nullptr;
};

// Setup only. Runs until stop is set or a port goes away (a port we connected to, or the JACK
// server), then sends a note-off to the agent for every held note and dark keys to the
// controller. on_frame gets every matrix on the calling thread, with the time since the start.
// Returns the exit status: 0 at a clean end, 2 when the ports cannot be opened; messages go to
// err.
int run_live(const live_options_t& options,
             const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
             const std::atomic<bool>& stop, std::ostream& err);

} // namespace keyglow_live

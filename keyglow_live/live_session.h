#pragma once
// The agent lit from a live MIDI port, its LED matrices sent to a controller's port.
//   midi_api_t       JACK or the ALSA sequencer
//   live_options_t   the settings, the API, our client name, the ports to connect, the protocol
//   live_control_t   changes the running agent's settings from another thread
//   live_host_t      the player's input judged on the calling thread before the agent sees it
//   run_live         the whole live session, until stopped or a port goes away
// Threads: on JACK the process callback carries each note to the agent and its LED messages out
// within one cycle (jack_live.h). On the ALSA sequencer the port's thread only pushes into the
// live feeder's ring; the runtime's fast thread takes it to the agent; LED matrices come back
// through the session's ring to the calling thread, which encodes and sends them.

#include "keyglow_core/midi/midistream.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/output/led_protocol.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_core/setter_call.h"
#include "keyglow_core/settings/settings.h"
#include "keyglow_host/reporter.h"

#include <atomic>
#include <cstdint>
#include <functional>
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

// What stands between the player and the agent when the agent should not simply light what is
// played (practice): its work allocates, so it runs on the calling thread, never in the JACK
// callback. The callback hands the input port's messages over a ring; the calling thread steps
// the host about every millisecond and carries what it hands on to the agent: notes through the
// live feeder (the callback drains it), setter calls as fast calls run in the next cycle. JACK
// only.
class live_host_t {
public:
    virtual ~live_host_t() = default;
    // Setup: applied after the settings, before the first cycle.
    virtual std::vector<keyglow_core::setter_call_t> setup() = 0;
    // The calling thread. t: microseconds since the run went live, from a monotonic clock; input:
    // the channel messages played since the last step, in order. False once the run is complete.
    virtual bool step(std::uint64_t t, const std::vector<keyglow_core::channel_message_t>& input,
                      keyglow_core::practice_output_t& out) = 0;
    // The calling thread, once input has stopped: the last output, every key let go.
    virtual void finish(std::uint64_t t, keyglow_core::practice_output_t& out) = 0;
};

struct live_options_t {
    keyglow_core::lighting_settings_t settings;
    midi_api_t api = midi_api_t::jack;
    // ALSA: our clients are NAME-in and NAME-out, each with one port, "midi". JACK: our client
    // NAME has the ports NAME:in and NAME:out, on a server that keeps aliases also named
    // NAME-in:midi and NAME-out:midi (PipeWire's JACK keeps none; the run says so at its start).
    std::string name = "keyglow";
    // Ports to connect to; empty leaves ours open for others to connect.
    std::string in_port;
    std::string out_port;
    // With a host on JACK: our port NAME:play (alias NAME-play:midi) plays what the host hands on
    // as the rest of the song, connected to this port (empty: left for others to connect).
    std::string play_port;
    keyglow_core::led_protocol_t protocol = keyglow_core::led_protocol_t::notes;
    // JACK: frames a cycle to ask a PipeWire server for (0: none asked); jackd's period is the
    // server's own. A server that runs another says so at the start.
    unsigned latency = 0;
    // Note-offs held back while the sustain pedal is down.
    bool sustain = false;
    // Takes setter calls while the run is live; may be null.
    live_control_t* control = nullptr;
    // Takes the input instead of the agent; may be null.
    live_host_t* host = nullptr;
};

// Setup only. Runs until stop is set or a port goes away (a port we connected to, or the JACK
// server), then sends a note-off to the agent for every held note and dark keys to the
// controller. on_frame gets every matrix on the calling thread, with the time since the start.
// Returns the exit status: 0 at a clean end, 2 when the ports cannot be opened; what went wrong
// goes to report, on the calling thread.
int run_live(const live_options_t& options,
             const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
             const std::atomic<bool>& stop, const keyglow_host::reporter_t& report);

} // namespace keyglow_live

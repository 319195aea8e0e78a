#pragma once
// keyglow live on JACK, driven by the JACK process callback.
//   run_jack_live   run_live's JACK path: one client, its process callback the runtime's host
// In each cycle the callback reads the input port's events, hands them to the agent at their
// frame times, ticks the runtime (driven mode) to the cycle's end and writes the LED messages
// that came out into the output port's buffer of the same cycle. Nothing on that path locks,
// sleeps, polls or calls the system allocator beyond what the agent's lighting state takes by
// design. The calling thread only shows the matrices (a ring from the callback) and watches for
// ports going away. With a live host the callback hands the events to the calling thread
// instead, which steps the host and carries what it hands on to the agent (live_session.h).
//
// Our client is NAME, with the ports NAME:in and NAME:out, which every server has; on a server
// that keeps aliases (jackd) NAME-in:midi and NAME-out:midi name them as well. A run on one that
// keeps none (PipeWire's JACK) says so at its start. A name in use is refused on either, and so
// is a name PipeWire opens twice. A watch thread ends the ticks once the server is gone or stops
// running our cycles while a thread waits for one, and the client's close is bounded, so no
// wait outlives the server.

#include "live_session.h"

namespace keyglow_live {

// Setup only; as run_live.
int run_jack_live(const live_options_t& options,
                  const std::function<void(const keyglow_core::led_frame_t&, uint64_t)>& on_frame,
                  const std::atomic<bool>& stop, const keyglow_host::reporter_t& report);

} // namespace keyglow_live

#pragma once
// Finding and opening MIDI ports: by name among JACK's ports or the ALSA sequencer's.
//   find_port      picks a port by exact name or by a part of its name
//   port_name      the full name of a client's one port, CLIENT:midi
//   port_names     the ports RtMidi lists
//   open_error     a port that can't be chosen, opened or connected
//   choose_port    a port by name, leaving out our own clients
//   open_port      opens our RtMidi port, connected to the chosen one or left for others to
//                  connect
//   alsa_output, alsa_input   our RtMidi ports on the ALSA sequencer, made so that neither the
//                  ALSA library nor RtMidi prints lines of its own: a failure is thrown once, as
//                  RtMidiError, with what ALSA said about it, for the caller to say
// Setup only, all of them: none runs on the fast thread.

#include <RtMidi.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyglow_live {

// The index of the port named wanted: an exact name, else the one name that contains it. On no
// match or several, nothing, with why in error (the candidates listed on the same line).
std::optional<size_t> find_port(const std::vector<std::string>& names, const std::string& wanted,
                                std::string& error);

std::string port_name(const std::string& client);

std::vector<std::string> port_names(RtMidi& midi);

struct open_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The port named wanted among names, leaving out our own clients (ours, ours-in and ours-out):
// connecting to them would feed the LEDs back in.
std::string choose_port(const std::vector<std::string>& names, const std::string& wanted,
                        const std::string& ours, const char* direction);

// Opens our port on midi, connected to the port named wanted or left for others to connect;
// returns the full name of the port connected to. RtMidi opens by index, and ports come and go
// meanwhile, so the index is checked to still name the chosen port.
std::string open_port(RtMidi& midi, const std::string& wanted, const std::string& ours, bool input);

std::unique_ptr<RtMidiOut> alsa_output(const std::string& client);
std::unique_ptr<RtMidiIn> alsa_input(const std::string& client);

} // namespace keyglow_live

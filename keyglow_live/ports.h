#pragma once
// Finding and opening MIDI ports, through JACK or the ALSA sequencer.
//   find_port      picks a port by exact name or by a part of its name
//   port_name      the full name of a client's one port, CLIENT:midi
//   jack_watch_t   a portless JACK client that sees the server stop and which ports exist
//   port_names     the ports RtMidi lists
//   open_error     a port that can't be chosen, opened or connected
//   choose_port    a port by name, leaving out our own clients
//   open_port      opens our port, connected to the chosen one or left for others to connect
// Setup only, all of them: none runs on the fast thread.

#include <RtMidi.h>
#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyglow_live {

// The index of the port named wanted: an exact name, else the one name that contains it. On no
// match or several, nothing, with why in error (the candidates listed).
std::optional<size_t> find_port(const std::vector<std::string>& names, const std::string& wanted,
                                std::string& error);

std::string port_name(const std::string& client);

// A portless JACK client that learns when the server stops and sees which ports exist; RtMidi
// tells neither (after the server stops its port lists still show the old ports).
class jack_watch_t {
public:
    static std::unique_ptr<jack_watch_t> open(const std::string& name, std::string& error);
    ~jack_watch_t();
    bool server_gone() const { return gone_.load(); }
    uint64_t period_us() const;
    bool port_exists(const std::string& name) const;
    // Names of the MIDI ports that send (outputs) or receive.
    std::vector<std::string> ports(bool outputs) const;
    bool connect(const std::string& from, const std::string& to) const;
    bool client_exists(const std::string& name) const;

private:
    explicit jack_watch_t(jack_client_t* c) : client_(c) {}
    static void server_stopped(void* self) { static_cast<jack_watch_t*>(self)->gone_.store(true); }

    jack_client_t* client_;
    std::atomic<bool> gone_{false};
};

std::vector<std::string> port_names(RtMidi& midi);

struct open_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The port named wanted among names, leaving out our own clients (ours, ours-in and ours-out):
// connecting to them would feed the LEDs back in.
std::string choose_port(const std::vector<std::string>& names, const std::string& wanted,
                        const std::string& ours, const char* direction);

// Opens our port on midi, connected to the port named wanted or left for others to connect;
// returns the full name of the port connected to. JACK connects by name. RtMidi opens by index,
// and ports come and go meanwhile, so the index is checked to still name the chosen port.
std::string open_port(RtMidi& midi, const jack_watch_t* watch, const std::string& wanted,
                      const std::string& ours, bool input);

} // namespace keyglow_live

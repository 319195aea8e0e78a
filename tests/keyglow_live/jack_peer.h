#pragma once
// A JACK client for the live tests: one MIDI port to send into keyglow live, one to receive
// its LED messages. Messages go out in the next cycle, at the start or at a frame offset asked
// for, and both directions carry the frame time, so latency can be read in frames. The same
// tests run on jackd and on PipeWire's JACK (pw-jack).

#include "tavcross/tavc_ring.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace livetest {

using bytes_t = std::vector<std::uint8_t>;

struct received_t {
    std::uint32_t frame; // of the cycle it arrived in, plus its offset
    bytes_t bytes;
    std::uint32_t cycle = 0; // the frame that cycle started at
};

// What a peer's input port reads: keyglow's LED messages, or any MIDI (a song played out).
// LED notes arrive as keyglow sent them, a dark key as 90 nn 00 also where the server turned it
// into a note-off (PipeWire does), so that one expectation holds on every server.
enum class reads_t { leds, midi };

class jack_peer_t {
public:
    // server: empty for the default one (JACK_DEFAULT_SERVER, or PipeWire's PIPEWIRE_REMOTE).
    // in_flight: how many messages may wait to go out, and a quarter of what may wait to be
    // taken.
    explicit jack_peer_t(const std::string& name, const std::string& server = "",
                         reads_t reads = reads_t::leds, size_t in_flight = 1024);
    ~jack_peer_t();
    jack_peer_t(const jack_peer_t&) = delete;
    jack_peer_t& operator=(const jack_peer_t&) = delete;

    static bool server_running(const std::string& server = "");
    // Whether the libjack in use is PipeWire's, which keeps no port aliases for other clients.
    static bool pipewire();

    bool ok() const { return client_ != nullptr; }
    std::string out_port() const { return name_ + ":out"; } // we send here
    std::string in_port() const { return name_ + ":in"; }   // we receive here
    std::uint32_t period() const;
    std::uint32_t rate() const;

    // Goes out in the next cycle at offset (kept within the cycle; offsets in one cycle go out in
    // the order sent), or in a later one while a cycle is held to a number of messages.
    void send(const bytes_t& message, std::uint32_t offset = 0);
    void set_one_a_cycle(bool one) { set_per_cycle(one ? 1 : 0); }
    // At most count messages a cycle (0: all that wait).
    void set_per_cycle(unsigned count) { per_cycle_.store(count); }
    // Frames of the cycles that sent each message, in order, since the last call.
    std::vector<std::uint32_t> sent_frames();
    // The server's estimate of the frame now, and its xruns seen since we opened: those it
    // reported, and cycles that did not start where the one before ended, which PipeWire skips
    // or moves on a late wake-up without reporting one. Any thread.
    std::uint32_t frame_now() const;
    std::uint64_t xruns() const { return xruns_.load(); }
    // Waits until count messages have arrived since the last take, or timeout; returns them.
    std::vector<received_t> take(size_t count, std::chrono::milliseconds timeout);
    // Waits until our ports that are asked for are connected to some other port.
    bool wait_connected(std::chrono::milliseconds timeout, bool out = true, bool in = true);
    bool connect(const std::string& from, const std::string& to);
    bool port_exists(const std::string& port) const;
    // Our ports go away.
    void close();

private:
    struct out_record_t {
        std::uint32_t offset;
        std::uint8_t length;
        std::uint8_t bytes[31];
    };
    struct in_record_t {
        std::uint32_t frame;
        std::uint32_t cycle;
        std::uint16_t length;
        std::uint8_t bytes[250];
    };
    static int process(jack_nframes_t frames, void* self);
    static int xrun(void* self);

    std::string name_;
    reads_t reads_;
    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
    tavc::ring_t<out_record_t> outgoing_;
    tavc::ring_t<std::uint32_t> sent_;
    tavc::ring_t<in_record_t> incoming_;
    std::vector<received_t> pending_;
    std::atomic<unsigned> per_cycle_{0};
    std::atomic<std::uint64_t> xruns_{0};
    std::uint32_t next_cycle_ = 0; // the callback's: where the next cycle should start
    bool cycled_ = false;
};

// A client name that no other test of this run or of another run at the same time uses.
inline std::string unique(const std::string& what) {
    static int serial = 0;
    return "kg-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// The environment that points a keyglow process at the server named so, on either server.
inline std::vector<std::string> server_env(const std::string& server) {
    return {"JACK_DEFAULT_SERVER=" + server, "PIPEWIRE_REMOTE=" + server};
}

// What a run of keyglow on this server says at its start, as a line, or nothing: on a server
// that keeps no port aliases (PipeWire's JACK), the names our ports go by. With command, the
// line as the tool prints it.
inline std::string start_note(const std::string& name, bool play = false,
                              const std::string& command = "") {
    if (!jack_peer_t::pipewire())
        return "";
    const std::string ports = play ? name + ":in, " + name + ":out and " + name + ":play"
                                   : name + ":in and " + name + ":out";
    return (command.empty() ? "" : "keyglow: " + command + ": ") +
           "the JACK server keeps no port aliases; our ports are " + ports + "\n";
}

inline std::vector<bytes_t> bytes_of(const std::vector<received_t>& messages) {
    std::vector<bytes_t> out;
    for (const received_t& m : messages)
        out.push_back(m.bytes);
    return out;
}

// Tests that need a server skip without one; the scripts/ci_*.sh that run them start one.
#define REQUIRE_JACK()                                                                             \
    do {                                                                                           \
        if (!livetest::jack_peer_t::server_running())                                              \
            GTEST_SKIP() << "no JACK server running; scripts/ci_live.sh starts one";               \
    } while (0)

} // namespace livetest

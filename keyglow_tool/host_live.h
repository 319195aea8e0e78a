#pragma once
// The agent lit from a live MIDI port, its LED matrices sent to a controller's port.
//   led_protocol_t      how matrices reach the controller: note messages or one SysEx each
//   led_encoder_t       turns each matrix into the MIDI messages of a protocol
//   decode_sysex_leds   reads a matrix back out of an LED SysEx message
//   find_port           picks a port by exact name or by a part of its name
//   live_feeder_t       carries raw messages from a port's thread to the agent's input wire
//   run_live            the whole live session, until stopped or a port goes away
//
// Notes protocol: for every key whose shown colour changed, a note-on on channel 1 with the
// key's layout note and the colour byte as velocity; velocity 0 is dark. Velocities are 7-bit,
// so colour bytes above 127 are sent as 127 (still lit). Keys with no note in the layout are
// not sent. Within one matrix, keys go out in ascending key order.
//
// SysEx protocol: one message carries the whole matrix.
//   F0 7D 4B 47 01 nH nL <groups> F7
//   7D        the manufacturer id for non-commercial use
//   4B 47     "KG", to tell these messages from other users of 7D
//   01        message type: the whole LED matrix
//   nH nL     the key count n, 14 bits, high 7 bits first
//   groups    the n colour bytes (key 1 first) in groups of 7, the last one shorter if n is not
//             a multiple of 7; each group is one byte holding bit 7 of the group's bytes (bit i
//             for byte i of the group) followed by the group's bytes with bit 7 cleared
// n keys take 8 + n + ceil(n / 7) bytes in all: 109 for 88 keys.
//
// Threads: the port's thread only pushes fixed-size records into a lock-free ring; the runtime's
// fast thread pops them, normalises them into channel messages and sends them to the agent; LED
// matrices come back through the session's ring to the calling thread, which encodes and sends
// them. The fast thread never locks, blocks, does I/O or calls the system allocator.

#include "host_agents.h"
#include "led_output.h"
#include "midistream.h"
#include "settings.h"

#include "tavcross/tavc_ring.h"
#include "tavw/tavw_clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace keyglow_tool {

enum class led_protocol_t { notes, sysex };
enum class midi_api_t { jack, alsa };

using midi_bytes_t = std::vector<std::uint8_t>;

inline constexpr std::uint8_t sysex_leds_header[] = {0xF0, 0x7D, 0x4B, 0x47, 0x01};

class led_encoder_t {
public:
    virtual ~led_encoder_t() = default;
    // The messages that bring the controller from what was sent before to this matrix.
    virtual std::vector<midi_bytes_t> encode(std::span<const std::uint8_t> matrix) = 0;
    // The messages that turn every key dark.
    virtual std::vector<midi_bytes_t> dark() = 0;
};

// The controller is taken to start dark. keys is the matrix length the agent sends.
std::unique_ptr<led_encoder_t> make_led_encoder(led_protocol_t protocol, const key_layout_t& layout,
                                                unsigned keys);

// The matrix of an LED SysEx message, or nothing if the message is not one.
std::optional<std::vector<std::uint8_t>> decode_sysex_leds(std::span<const std::uint8_t> message);

// The index of the port named wanted: an exact name, else the one name that contains it. On no
// match or several, nothing, with why in error (the candidates listed).
std::optional<size_t> find_port(const std::vector<std::string>& names, const std::string& wanted,
                                std::string& error);

class live_feeder_t : public tavw::clocksink_t {
public:
    // A raw message travels in records of this many bytes; longer ones take several.
    static constexpr unsigned record_bytes = 15;

    // Setup: feeds wire of source, ticked before it. The wire's event is renewed once it holds
    // renew_after messages and no note is held, since an event keeps every message it is given.
    live_feeder_t(tavw::clockdomain_ctl_t* domain, host_source_t& source, unsigned wire,
                  size_t ring_records = 8192, uint64_t renew_after = 4096);
    ~live_feeder_t() override;

    // One producer thread: queues a message as the port delivered it. Never blocks or allocates;
    // when the ring is full the rest of the message is dropped, and counted.
    void push(const std::uint8_t* bytes, size_t length);
    // Any thread.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Fast thread: channel messages sent to the agent, and events renewed.
    uint64_t sent() const { return sent_; }
    uint64_t renewed() const { return renewed_; }

    void clocksink_ticked(unsigned long long from, unsigned long long to) override;

private:
    struct record_t {
        std::uint8_t length;
        std::uint8_t bytes[record_bytes];
    };
    host_source_t& source_;
    unsigned wire_;
    uint64_t renew_after_;
    tavc::ring_t<record_t> ring_;
    std::atomic<uint64_t> dropped_{0};
    midi_stream_normaliser_t normaliser_;
    uint64_t sent_ = 0;
    uint64_t in_event_ = 0;
    uint64_t renewed_ = 0;
};

struct live_options_t {
    lighting_settings_t settings;
    midi_api_t api = midi_api_t::jack;
    // Our clients are NAME-in and NAME-out, each with one port, "midi".
    std::string name = "keyglow";
    // Ports to connect to; empty leaves ours open for others to connect.
    std::string in_port;
    std::string out_port;
    led_protocol_t protocol = led_protocol_t::notes;
};

// Runs until stop is set or a port goes away (a port we connected to, or the JACK server), then
// sends a note-off to the agent for every held note and dark keys to the controller. on_frame
// gets every matrix on the calling thread, with the time since the start. Returns the exit
// status: 0 at a clean end, 2 when the ports cannot be opened; messages go to err.
int run_live(const live_options_t& options,
             const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
             const std::atomic<bool>& stop, std::ostream& err);

} // namespace keyglow_tool

#pragma once
// How LED matrices reach a controller as MIDI messages, and back.
//   led_protocol_t      note messages, or one SysEx message per matrix
//   midi_bytes_t        one MIDI message, status byte first
//   led_encoder_t       turns each matrix into the messages of a protocol
//   make_led_encoder    the encoder of a protocol, for a layout and a key count
//   decode_sysex_leds   reads a matrix back out of an LED SysEx message
//   led_rt_encoder_t    the same messages from a real-time thread: no allocation after setup
//
// Notes protocol: for every key whose shown color changed, a note-on on channel 1 with the
// key's layout note and the color byte as velocity; velocity 0 is dark. Velocities are 7-bit,
// so color bytes above 127 are sent as 127 (still lit). Keys with no note in the layout are
// not sent. Within one matrix, keys go out in ascending key order.
//
// SysEx protocol: one message carries the whole matrix.
//   F0 7D 4B 47 01 nH nL <groups> F7
//   7D        the manufacturer id for non-commercial use
//   4B 47     "KG", to tell these messages from other users of 7D
//   01        message type: the whole LED matrix
//   nH nL     the key count n, 14 bits, high 7 bits first
//   groups    the n color bytes (key 1 first) in groups of 7, the last one shorter if n is not
//             a multiple of 7; each group is one byte holding bit 7 of the group's bytes (bit i
//             for byte i of the group) followed by the group's bytes with bit 7 cleared
// n keys take 8 + n + ceil(n / 7) bytes in all: 109 for 88 keys.
//
// Encoders keep what they sent last; one encoder serves one controller from one thread.

#include "keyglow_core/key_layout.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace keyglow_core {

enum class led_protocol_t { notes, sysex };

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

// The messages of led_encoder_t, built in memory taken at construction, for a thread that must
// not allocate (a JACK process callback). Each message is handed to emit as it is made and is
// valid only during that call. Setup: construction; then one thread at a time.
class led_rt_encoder_t {
public:
    using emit_fn = void (*)(void* context, const std::uint8_t* bytes, size_t length);

    // The controller is taken to start dark. Matrices longer than keys are cut to keys.
    led_rt_encoder_t(led_protocol_t protocol, const key_layout_t& layout, unsigned keys);
    void encode(std::span<const std::uint8_t> matrix, emit_fn emit, void* context);
    void dark(emit_fn emit, void* context);
    // The longest message either call can emit.
    size_t largest_message() const;

private:
    void show(size_t key, std::uint8_t velocity, emit_fn emit, void* context);
    void sysex(std::span<const std::uint8_t> matrix, emit_fn emit, void* context);

    led_protocol_t protocol_;
    std::vector<std::int16_t> notes_;  // per key, -1 for none
    std::vector<std::uint8_t> shown_;  // notes: the velocity last sent, per key
    std::vector<std::uint8_t> buffer_; // sysex: one whole message
    std::vector<std::uint8_t> zeros_;  // sysex: the dark matrix
};

// The matrix of an LED SysEx message, or nothing if the message is not one.
std::optional<std::vector<std::uint8_t>> decode_sysex_leds(std::span<const std::uint8_t> message);

} // namespace keyglow_core

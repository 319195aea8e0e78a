#pragma once
// How LED matrices reach a controller as MIDI messages, and back.
//   led_protocol_t      note messages, or one SysEx message per matrix
//   led_protocol_names  the protocols' names, as the command line takes them
//   led_protocol_named  the protocol of a name
//   midi_bytes_t        one MIDI message, status byte first
//   led_format_t        what the messages depend on: the protocol, the key count, each key's note
//   led_format          the format of a protocol, a key layout and a key count
//   led_sink_t          where a writer's messages go; it may refuse one that does not fit
//   led_writer_t        the one writer of the protocols: fixed memory, resumes what was refused
//   led_encoder_t       a writer whose messages come back as vectors, for threads that allocate
//   make_led_encoder    that encoder, for a protocol, a layout and a key count
//   led_note_t          one key's note and color, as a notes message sets it
//   decode_led_note     reads a notes message back, a dark key in either of its forms
//   decode_sysex_leds   reads a matrix back out of an LED SysEx message
//
// Notes protocol: for every key whose shown color changed, a note-on on channel 1 with the
// key's layout note and the color byte as velocity; velocity 0 is dark. Velocities are 7-bit,
// so color bytes above 127 are sent as 127 (still lit). Keys with no note in the layout are
// not sent. Within one matrix, keys go out in ascending key order. A reader takes a note-off on
// channel 1 (80 nn vv, any velocity) as dark too: a MIDI path may rewrite 90 nn 00 so, as
// PipeWire's JACK does for the clients reading it (80 nn 40).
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
// n keys take 8 + n + ceil(n / 7) bytes in all: 109 for 88 keys. A matrix goes out when it
// differs from the one the controller was last sent; dark() sends the dark matrix whatever that
// was.
//
// The writer keeps what the controller was last sent and brings it to the newest matrix. A
// message the sink refuses stays owed and goes out at a later flush, so the controller ends up
// showing the newest matrix however little a sink takes at a time. A change of protocol, key
// count or layout first turns the keys dark the old way, then sends the matrix the new way.
// resend() is for a controller whose picture is not known (connected late, or cleared by
// someone else's message): the next flush sends every key that has a note, dark ones included,
// or the SysEx matrix whatever it was.
// A matrix shorter than the key count leaves the keys past its end dark; a longer one is cut.
// The controller is taken to start dark. One writer serves one controller from one thread at a
// time.

#include "keyglow_core/key_layout.h"

#include "tavcross/tavc_realtime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace keyglow_core {

enum class led_protocol_t : std::uint8_t { notes, sysex };

// In led_protocol_t's order: a protocol's number is its index. The first is the default.
inline constexpr std::string_view led_protocol_names[] = {"notes", "sysex"};

// Any thread.
std::optional<led_protocol_t> led_protocol_named(std::string_view name);

using midi_bytes_t = std::vector<std::uint8_t>;

inline constexpr std::uint8_t sysex_leds_header[] = {0xF0, 0x7D, 0x4B, 0x47, 0x01};

// The length of the SysEx message of n keys: header, count, a byte of high bits a group of 7, end.
constexpr std::size_t sysex_leds_bytes(std::size_t n) {
    return sizeof(sysex_leds_header) + 3 + n + (n + 6) / 7;
}

// Fixed size, so that the fast thread makes, copies and compares it without taking memory.
struct led_format_t {
    led_protocol_t protocol = led_protocol_t::notes;
    unsigned keys = 0;                // at most max_keys
    std::int16_t note[max_keys] = {}; // MIDI note of key k+1, or -1 for a key with no note
};

// Keys past the layout, or on a note past 127, have no note. Any thread.
led_format_t led_format(led_protocol_t protocol, const key_layout_t& layout, unsigned keys);

class led_sink_t {
public:
    // Takes the message, or returns false if it does not fit: the writer offers it again later.
    virtual bool put(const std::uint8_t* bytes, unsigned length) TAVC_REALTIME = 0;

protected:
    ~led_sink_t() = default;
};

// Setup: construction. Then one thread at a time, which may be a real-time one.
class led_writer_t {
public:
    static constexpr unsigned max_message = unsigned(sysex_leds_bytes(max_keys));

    // No keys until set_format.
    led_writer_t() = default;
    explicit led_writer_t(const led_format_t& format);

    // The newest matrix.
    void show(std::span<const std::uint8_t> matrix) TAVC_REALTIME;
    // Every key dark.
    void dark() TAVC_REALTIME;
    // Takes effect once the keys are dark under the format before it; the same format is no change.
    void set_format(const led_format_t& format) TAVC_REALTIME;
    // The whole picture again, as if the controller showed nothing known.
    void resend() TAVC_REALTIME;
    // Sends what is owed until done or the sink refuses; returns whether anything is still owed.
    bool flush(led_sink_t& sink) TAVC_REALTIME;
    bool owed() const TAVC_REALTIME { return owed_; }

private:
    bool bring(led_sink_t& sink, const std::uint8_t* target) TAVC_REALTIME;

    led_format_t format_;
    led_format_t next_;
    bool format_pending_ = false;
    bool owed_ = false;
    bool dark_owed_ = false;             // SysEx: dark() owes a message even to dark keys
    bool resend_ = false;                // the controller's picture is not known
    unsigned resend_from_ = 0;           // resending: the keys before this one went out
    std::uint8_t target_[max_keys] = {}; // the newest matrix
    std::uint8_t sent_[max_keys] = {};   // what the controller shows: velocities for notes
    std::uint8_t message_[max_message] = {};
};

// The writer's messages as vectors, for a thread that may allocate (the ALSA output, tests).
class led_encoder_t {
public:
    led_encoder_t(led_protocol_t protocol, const key_layout_t& layout, unsigned keys);
    // The messages that bring the controller from what was sent before to this matrix.
    std::vector<midi_bytes_t> encode(std::span<const std::uint8_t> matrix);
    // The messages that turn every key dark.
    std::vector<midi_bytes_t> dark();

private:
    std::vector<midi_bytes_t> take();

    led_writer_t writer_;
};

// keys is the matrix length the agent sends, at most max_keys. Setup only.
std::unique_ptr<led_encoder_t> make_led_encoder(led_protocol_t protocol, const key_layout_t& layout,
                                                unsigned keys);

struct led_note_t {
    std::uint8_t note;
    std::uint8_t color; // 0: dark
    bool operator==(const led_note_t&) const = default;
};

// The key a notes message sets, or nothing if the message is not one. Any thread.
std::optional<led_note_t> decode_led_note(std::span<const std::uint8_t> message);

// The matrix of an LED SysEx message, or nothing if the message is not one. Any thread.
std::optional<std::vector<std::uint8_t>> decode_sysex_leds(std::span<const std::uint8_t> message);

} // namespace keyglow_core

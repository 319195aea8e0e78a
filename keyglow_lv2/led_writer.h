#pragma once
// The LED messages of the plug-in's output, made on the audio thread: the protocols of
// keyglow_core/output/led_protocol.h (note messages, or one SysEx matrix), in fixed buffers.
//
// The writer keeps what the controller was last sent and brings it to the newest matrix. A
// message that does not fit the cycle's output stays owed and goes out in a later cycle, so the
// controller ends up showing the newest matrix whatever the buffer size. A change of protocol,
// key count or layout first turns the keys dark the old way, then sends the matrix the new way.

#include "tavcross/tavc_realtime.h"

#include <cstdint>

namespace keyglow_lv2 {

inline constexpr unsigned max_keys = 1024;

enum class protocol_t : std::uint8_t { notes, sysex };

struct led_format_t {
    protocol_t protocol = protocol_t::notes;
    unsigned keys = 0;
    std::int16_t note[max_keys] = {}; // MIDI note of key k+1, or -1 for a key with no note
};

bool same_format(const led_format_t& a, const led_format_t& b) TAVC_REALTIME;

// Where messages go: returns false when the message does not fit.
struct message_sink_t {
    virtual bool put(const std::uint8_t* bytes, unsigned length) TAVC_REALTIME = 0;

protected:
    ~message_sink_t() = default;
};

class led_writer_t {
public:
    // 8 header and trailer bytes, the matrix and one bit-7 byte per group of 7.
    static constexpr unsigned max_sysex = 8 + max_keys + (max_keys + 6) / 7;

    // The newest matrix from the agent; bytes past max_keys are not shown.
    void show(const std::uint8_t* matrix, unsigned length) TAVC_REALTIME;
    // Takes effect once the keys are dark under the format before it.
    void set_format(const led_format_t& format) TAVC_REALTIME;
    // Sends what is owed until done or the sink is full; returns whether anything is still owed.
    bool flush(message_sink_t& sink) TAVC_REALTIME;
    bool owed() const { return owed_; }

private:
    bool bring(message_sink_t& sink, const std::uint8_t* target) TAVC_REALTIME;

    led_format_t format_;
    led_format_t next_;
    bool format_pending_ = false;
    bool owed_ = false;
    std::uint8_t shown_[max_keys] = {};
    std::uint8_t sent_[max_keys] = {};
    std::uint8_t message_[max_sysex] = {};
};

} // namespace keyglow_lv2

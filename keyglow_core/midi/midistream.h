#pragma once
// Raw MIDI bytes from a live port turned into complete channel messages.
//   channel_message_t           one complete channel message, status byte first
//   three_byte_message          a channel message of three bytes (note, key pressure, control)
//   midi_stream_normaliser_t    takes bytes one at a time and hands back each message it completes
// Running status is expanded. System real-time bytes (F8..FF) are dropped wherever they come,
// even inside a message, without disturbing it. SysEx (F0 .. F7) and the other system common
// messages are skipped and cancel running status, so data bytes after them are dropped, as are
// data bytes with no status before them.
//
// Any thread, one at a time per normaliser; it neither locks nor allocates, so the fast thread
// may own one.

#include "tavcross/tavc_realtime.h"

#include <cstdint>
#include <optional>

namespace keyglow_core {

struct channel_message_t {
    std::uint8_t bytes[3] = {0, 0, 0}; // unused bytes stay 0
    std::uint8_t length = 0;           // 3 for 8x 9x Ax Bx Ex, 2 for Cx Dx

    friend bool operator==(const channel_message_t&, const channel_message_t&) = default;
};

inline channel_message_t three_byte_message(std::uint8_t status, std::uint8_t data1,
                                            std::uint8_t data2) TAVC_REALTIME {
    return {{status, data1, data2}, 3};
}

class midi_stream_normaliser_t {
public:
    // A message when this byte completes one.
    std::optional<channel_message_t> feed(std::uint8_t byte) TAVC_REALTIME;

private:
    // Channel status that data bytes belong to. SysEx and system common statuses set it to 0,
    // which drops their data along with any stray data after them.
    std::uint8_t status_ = 0;
    std::uint8_t data_[2] = {0, 0};
    std::uint8_t have_ = 0; // data bytes collected for the message in progress
};

} // namespace keyglow_core

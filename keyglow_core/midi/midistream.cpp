/*
 * Collects data bytes under the latest channel status until they complete a message.
 */
#include "midistream.h"

namespace keyglow_core {

std::optional<channel_message_t> midi_stream_normaliser_t::feed(std::uint8_t byte) TAVC_REALTIME {
    // Tested first, since the status branch below would discard the partial message.
    if (byte >= 0xF8)
        return std::nullopt;
    if (byte >= 0x80) {
        // Any status abandons a message in progress.
        status_ = byte < 0xF0 ? byte : 0;
        have_ = 0;
        return std::nullopt;
    }
    if (status_ == 0)
        return std::nullopt;
    const std::uint8_t kind = status_ & 0xF0;
    const std::uint8_t needed = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
    data_[have_++] = byte;
    if (have_ < needed)
        return std::nullopt;
    // status_ stays set, so 90 3C 40 3E 40 yields two messages.
    have_ = 0;
    channel_message_t message;
    message.bytes[0] = status_;
    message.bytes[1] = data_[0];
    // data_[1] may still hold an earlier message's byte.
    message.bytes[2] = needed == 2 ? data_[1] : 0;
    message.length = needed + 1;
    return message;
}

} // namespace keyglow_core

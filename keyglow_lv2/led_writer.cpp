#include "led_writer.h"

namespace keyglow_lv2 {

namespace {
const std::uint8_t dark_matrix[max_keys] = {};
const std::uint8_t sysex_header[] = {0xF0, 0x7D, 0x4B, 0x47, 0x01};
} // namespace

bool same_format(const led_format_t& a, const led_format_t& b) TAVC_REALTIME {
    if (a.protocol != b.protocol || a.keys != b.keys)
        return false;
    for (unsigned k = 0; k < a.keys && k < max_keys; ++k)
        if (a.note[k] != b.note[k])
            return false;
    return true;
}

void led_writer_t::show(const std::uint8_t* matrix, unsigned length) TAVC_REALTIME {
    for (unsigned k = 0; k < max_keys; ++k)
        shown_[k] = k < length ? matrix[k] : 0;
    owed_ = true;
}

void led_writer_t::set_format(const led_format_t& format) TAVC_REALTIME {
    if (same_format(format, format_pending_ ? next_ : format_))
        return;
    next_ = format;
    format_pending_ = true;
    owed_ = true;
}

bool led_writer_t::flush(message_sink_t& sink) TAVC_REALTIME {
    if (!owed_)
        return false;
    if (format_pending_) {
        if (!bring(sink, dark_matrix))
            return true;
        format_ = next_;
        format_pending_ = false;
        for (auto& b : sent_)
            b = 0;
    }
    owed_ = !bring(sink, shown_);
    return owed_;
}

// Sends the messages that take the controller from sent_ to target under format_.
bool led_writer_t::bring(message_sink_t& sink, const std::uint8_t* target) TAVC_REALTIME {
    const unsigned n = format_.keys < max_keys ? format_.keys : max_keys;
    if (format_.protocol == protocol_t::notes) {
        for (unsigned k = 0; k < n; ++k) {
            if (sent_[k] == target[k])
                continue;
            if (format_.note[k] >= 0) {
                const std::uint8_t velocity = target[k] > 127 ? 127 : target[k];
                const std::uint8_t on[3] = {0x90, std::uint8_t(format_.note[k]), velocity};
                if (!sink.put(on, 3))
                    return false;
            }
            sent_[k] = target[k];
        }
        return true;
    }
    bool changed = false;
    for (unsigned k = 0; k < n && !changed; ++k)
        changed = sent_[k] != target[k];
    if (!changed)
        return true;
    unsigned length = 0;
    for (std::uint8_t b : sysex_header)
        message_[length++] = b;
    message_[length++] = std::uint8_t((n >> 7) & 0x7f);
    message_[length++] = std::uint8_t(n & 0x7f);
    for (unsigned group = 0; group < n; group += 7) {
        std::uint8_t high = 0;
        const unsigned end = group + 7 < n ? group + 7 : n;
        for (unsigned k = group; k < end; ++k)
            high = std::uint8_t(high | ((target[k] >> 7) << (k - group)));
        message_[length++] = high;
        for (unsigned k = group; k < end; ++k)
            message_[length++] = target[k] & 0x7f;
    }
    message_[length++] = 0xF7;
    if (!sink.put(message_, length))
        return false;
    for (unsigned k = 0; k < n; ++k)
        sent_[k] = target[k];
    return true;
}

} // namespace keyglow_lv2

/*
 * Turns a matrix of one color byte per key into MIDI messages, either one note-on per changed key
 * or a single SysEx dump, and parses such messages back. The writer keeps the wanted matrix apart
 * from the matrix already sent; show, dark, set_format and resend only record what is owed, and
 * flush sends the difference. A sink may refuse a message, in which case flush returns true and a
 * later flush carries on from what did go out. The encoder wraps a writer with a sink that accepts
 * everything, so each call returns its messages at once.
 */
#include "led_protocol.h"

#include <algorithm>
#include <cstring>

namespace keyglow_core {

namespace {

constexpr std::uint8_t note_on_channel_1 = 0x90;
constexpr std::uint8_t note_off_channel_1 = 0x80;
static_assert(max_keys <= 0x3FFF, "the SysEx count has 14 bits");

// The target while leaving a format: keys lit under the old notes are put out before the new notes
// apply.
const std::uint8_t dark_matrix[max_keys] = {};

// Velocities are 7-bit; a brighter color byte still shows lit rather than wrapping to dark.
std::uint8_t velocity_of(std::uint8_t color) TAVC_REALTIME {
    return color > 127 ? 127 : color;
}

// Notes are compared only once the counts agree. The stored format is already clamped to max_keys,
// so an oversized one differs by count before its notes are read.
bool same_format(const led_format_t& a, const led_format_t& b) TAVC_REALTIME {
    if (a.protocol != b.protocol || a.keys != b.keys)
        return false;
    for (unsigned k = 0; k < a.keys; ++k)
        if (a.note[k] != b.note[k])
            return false;
    return true;
}

led_format_t within_limits(led_format_t format) TAVC_REALTIME {
    if (format.keys > max_keys)
        format.keys = max_keys;
    return format;
}

// The SysEx message of the n bytes of matrix, written from out on; returns its length.
unsigned write_sysex_leds(const std::uint8_t* matrix, unsigned n, std::uint8_t* out) TAVC_REALTIME {
    unsigned length = 0;
    for (std::uint8_t b : sysex_leds_header)
        out[length++] = b;
    // The count goes out as two 7-bit halves, high first: 200 keys give 1 and 72.
    out[length++] = std::uint8_t(n >> 7);
    out[length++] = std::uint8_t(n & 0x7F);
    // Data bytes inside a SysEx must stay below 0x80, so each group of up to seven starts with a
    // byte holding their top bits, first key in bit 0. Bytes 0x80, 0x01, 0x83 become 0x05, 0x00,
    // 0x01, 0x03.
    for (unsigned group = 0; group < n; group += 7) {
        const unsigned end = group + 7 < n ? group + 7 : n;
        std::uint8_t high = 0;
        for (unsigned k = group; k < end; ++k)
            high = std::uint8_t(high | ((matrix[k] >> 7) << (k - group)));
        out[length++] = high;
        for (unsigned k = group; k < end; ++k)
            out[length++] = matrix[k] & 0x7F;
    }
    out[length++] = 0xF7;
    return length;
}

// Keeps every message it is given.
struct collect_t final : led_sink_t {
    bool put(const std::uint8_t* bytes, unsigned length) TAVC_REALTIME override {
        // The encoder's callers may allocate: they asked for vectors.
        TAVC_ALLOWED_BLOCKING(messages.emplace_back(bytes, bytes + length);)
        return true;
    }
    std::vector<midi_bytes_t> messages;
};

} // namespace

std::optional<led_protocol_t> led_protocol_named(std::string_view name) {
    // The index of the name is cast to the enum, so the table must list names in enum order.
    for (std::size_t i = 0; i < std::size(led_protocol_names); ++i)
        if (led_protocol_names[i] == name)
            return led_protocol_t(i);
    return std::nullopt;
}

led_format_t led_format(led_protocol_t protocol, const key_layout_t& layout, unsigned keys) {
    led_format_t format;
    format.protocol = protocol;
    format.keys = std::min(keys, max_keys);
    // A key the layout leaves out, or maps to a note above 127, gets -1 and is skipped when notes
    // are sent.
    for (unsigned k = 0; k < format.keys; ++k)
        format.note[k] =
            k < layout.size() && layout[k] && *layout[k] < 128 ? std::int16_t(*layout[k]) : -1;
    return format;
}

led_writer_t::led_writer_t(const led_format_t& format) : format_(within_limits(format)) {}

void led_writer_t::show(std::span<const std::uint8_t> matrix) TAVC_REALTIME {
    const std::size_t n = matrix.size() < max_keys ? matrix.size() : max_keys;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n)
        std::memcpy(target_, matrix.data(), n);
    std::memset(target_ + n, 0, max_keys - n);
    owed_ = true;
}

void led_writer_t::dark() TAVC_REALTIME {
    std::memset(target_, 0, max_keys);
    dark_owed_ = true;
    owed_ = true;
}

void led_writer_t::set_format(const led_format_t& format) TAVC_REALTIME {
    // A pending format is the one to compare with, since it will be in force after the next
    // complete flush.
    if (same_format(format, format_pending_ ? next_ : format_))
        return;
    next_ = within_limits(format);
    format_pending_ = true;
    owed_ = true;
}

// Makes what was sent count as unknown, so even unchanged keys go out again. In note mode
// resend_from_ marks how far this has got, and a refusal doesn't restart it.
void led_writer_t::resend() TAVC_REALTIME {
    resend_ = true;
    resend_from_ = 0;
    owed_ = true;
}

bool led_writer_t::flush(led_sink_t& sink) TAVC_REALTIME {
    if (!owed_)
        return false;
    if (format_pending_) {
        // This still runs under the old format. If the sink refuses, the switch stays pending and
        // the next flush resumes the darkening.
        if (!bring(sink, dark_matrix))
            return true;
        format_ = next_;
        format_pending_ = false;
        std::memset(sent_, 0, max_keys);
        // Resending, the new format's keys are not known either.
        resend_from_ = 0;
    }
    owed_ = !bring(sink, target_);
    if (!owed_)
        resend_ = false;
    return owed_;
}

// Sends the messages that take the controller from sent_ to target under format_; false if the
// sink refused one, with sent_ kept true to what went out.
bool led_writer_t::bring(led_sink_t& sink, const std::uint8_t* target) TAVC_REALTIME {
    const unsigned n = format_.keys;
    if (format_.protocol == led_protocol_t::notes) {
        for (unsigned k = 0; k < n; ++k) {
            const std::uint8_t velocity = velocity_of(target[k]);
            // Keys below resend_from_ have been repeated already and go out again only if their
            // velocity changes.
            const bool unknown = resend_ && k >= resend_from_;
            if (sent_[k] == velocity && !unknown)
                continue;
            const std::int16_t note = format_.note[k];
            if (note >= 0 && note < 128) {
                const std::uint8_t on[3] = {note_on_channel_1, std::uint8_t(note), velocity};
                if (!sink.put(on, sizeof(on)))
                    return false;
            }
            // Recorded only after the sink took the message, so a refused key is tried again. Keys
            // without a note are recorded too, or they would look changed on every pass.
            sent_[k] = velocity;
            if (unknown)
                resend_from_ = k + 1;
        }
        dark_owed_ = false;
        return true;
    }
    // An owed dark or a resend forces the dump out even when the matrix matches what was sent.
    if (!dark_owed_ && !resend_ && std::memcmp(sent_, target, n) == 0)
        return true;
    if (!sink.put(message_, write_sysex_leds(target, n, message_)))
        return false;
    std::memcpy(sent_, target, n);
    dark_owed_ = false;
    return true;
}

led_encoder_t::led_encoder_t(led_protocol_t protocol, const key_layout_t& layout, unsigned keys)
    : writer_(led_format(protocol, layout, keys)) {}

std::vector<midi_bytes_t> led_encoder_t::encode(std::span<const std::uint8_t> matrix) {
    writer_.show(matrix);
    return take();
}

std::vector<midi_bytes_t> led_encoder_t::dark() {
    writer_.dark();
    return take();
}

std::vector<midi_bytes_t> led_encoder_t::take() {
    collect_t out;
    writer_.flush(out);
    // A member of a local is not moved implicitly on return, so the move spares copying the
    // messages.
    return std::move(out.messages);
}

std::unique_ptr<led_encoder_t> make_led_encoder(led_protocol_t protocol, const key_layout_t& layout,
                                                unsigned keys) {
    return std::make_unique<led_encoder_t>(protocol, layout, keys);
}

std::optional<led_note_t> decode_led_note(std::span<const std::uint8_t> message) {
    if (message.size() != 3 || message[1] > 0x7F || message[2] > 0x7F)
        return std::nullopt;
    if (message[0] == note_on_channel_1)
        return led_note_t{message[1], message[2]};
    // A note-off and a note-on with velocity 0 both decode to color 0, whatever release velocity
    // the note-off carries.
    if (message[0] == note_off_channel_1)
        return led_note_t{message[1], 0};
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> decode_sysex_leds(std::span<const std::uint8_t> message) {
    const std::size_t head = sizeof(sysex_leds_header);
    if (message.size() < head + 3 ||
        !std::equal(message.begin(), message.begin() + head, std::begin(sysex_leds_header)))
        return std::nullopt;
    if (message.back() != 0xF7 || message[head] > 0x7F || message[head + 1] > 0x7F)
        return std::nullopt;
    const std::size_t n = (std::size_t(message[head]) << 7) | message[head + 1];
    // The length must match the count exactly before the loop indexes the message by that count.
    if (message.size() != sysex_leds_bytes(n))
        return std::nullopt;
    std::vector<std::uint8_t> matrix;
    matrix.reserve(n);
    std::size_t at = head + 2;
    for (std::size_t g = 0; g < n; g += 7) {
        const std::size_t len = std::min<std::size_t>(7, n - g);
        const std::uint8_t high = message[at++];
        // With 88 keys the last group has 4, so its high byte may use bits 0 to 3 and 0x10 is
        // rejected. In a full group this rejects a byte of 0x80 or more.
        if (high >> len)
            return std::nullopt; // a bit for a byte the group does not have
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint8_t low = message[at++];
            if (low > 0x7F)
                return std::nullopt;
            matrix.push_back(std::uint8_t(low | (((high >> i) & 1) << 7)));
        }
    }
    return matrix;
}

} // namespace keyglow_core

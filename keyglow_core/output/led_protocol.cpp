#include "led_protocol.h"

#include <algorithm>
#include <cstddef>

namespace keyglow_core {

namespace {

constexpr std::uint8_t note_on_channel_1 = 0x90;
constexpr size_t sysex_max_keys = 0x3FFF; // what the 14-bit count can say

// Velocities are 7-bit; a brighter color byte still shows lit rather than wrapping to dark.
std::uint8_t velocity_of(std::uint8_t color) {
    return std::min<std::uint8_t>(color, 127);
}

class note_encoder_t final : public led_encoder_t {
public:
    note_encoder_t(const key_layout_t& layout, unsigned keys) : layout_(layout), shown_(keys, 0) {}

    std::vector<midi_bytes_t> encode(std::span<const std::uint8_t> matrix) override {
        std::vector<midi_bytes_t> out;
        for (size_t k = 0; k < matrix.size() && k < shown_.size(); ++k)
            show(k, velocity_of(matrix[k]), out);
        return out;
    }

    std::vector<midi_bytes_t> dark() override {
        std::vector<midi_bytes_t> out;
        for (size_t k = 0; k < shown_.size(); ++k)
            show(k, 0, out);
        return out;
    }

private:
    void show(size_t key, std::uint8_t velocity, std::vector<midi_bytes_t>& out) {
        if (shown_[key] == velocity)
            return;
        shown_[key] = velocity;
        if (key < layout_.size() && layout_[key] && *layout_[key] < 128)
            out.push_back({note_on_channel_1, *layout_[key], velocity});
    }

    key_layout_t layout_;
    std::vector<std::uint8_t> shown_; // the velocity the controller was last sent, per key
};

// The length of the SysEx message of n keys: header, count, a byte of high bits a group of 7, end.
constexpr size_t sysex_leds_bytes(size_t n) {
    return sizeof(sysex_leds_header) + 3 + n + (n + 6) / 7;
}

// The whole SysEx message of a matrix of at most sysex_max_keys bytes, written from out on;
// returns its end. Both encoders write through it, one into a vector, one into its own buffer.
std::uint8_t* write_sysex_leds(std::span<const std::uint8_t> matrix, std::uint8_t* out) {
    const size_t n = matrix.size();
    out = std::copy(std::begin(sysex_leds_header), std::end(sysex_leds_header), out);
    *out++ = std::uint8_t(n >> 7);
    *out++ = std::uint8_t(n & 0x7F);
    for (size_t g = 0; g < n; g += 7) {
        const size_t len = std::min<size_t>(7, n - g);
        std::uint8_t high = 0;
        for (size_t i = 0; i < len; ++i)
            if (matrix[g + i] & 0x80)
                high |= std::uint8_t(1u << i);
        *out++ = high;
        for (size_t i = 0; i < len; ++i)
            *out++ = matrix[g + i] & 0x7F;
    }
    *out++ = 0xF7;
    return out;
}

midi_bytes_t sysex_leds(std::span<const std::uint8_t> matrix) {
    const size_t n = std::min(matrix.size(), sysex_max_keys);
    midi_bytes_t m(sysex_leds_bytes(n));
    write_sysex_leds(matrix.first(n), m.data());
    return m;
}

class sysex_encoder_t final : public led_encoder_t {
public:
    explicit sysex_encoder_t(unsigned keys) : keys_(keys) {}
    std::vector<midi_bytes_t> encode(std::span<const std::uint8_t> matrix) override {
        return {sysex_leds(matrix)};
    }
    std::vector<midi_bytes_t> dark() override {
        return {sysex_leds(std::vector<std::uint8_t>(keys_, 0))};
    }

private:
    unsigned keys_;
};

} // namespace

std::unique_ptr<led_encoder_t> make_led_encoder(led_protocol_t protocol, const key_layout_t& layout,
                                                unsigned keys) {
    if (protocol == led_protocol_t::sysex)
        return std::make_unique<sysex_encoder_t>(keys);
    return std::make_unique<note_encoder_t>(layout, keys);
}

led_rt_encoder_t::led_rt_encoder_t(led_protocol_t protocol, const key_layout_t& layout,
                                   unsigned keys)
    : protocol_(protocol), notes_(keys, -1), shown_(keys, 0) {
    for (size_t k = 0; k < keys && k < layout.size(); ++k)
        if (layout[k] && *layout[k] < 128)
            notes_[k] = *layout[k];
    if (protocol == led_protocol_t::sysex) {
        const size_t n = std::min<size_t>(keys, sysex_max_keys);
        buffer_.resize(sysex_leds_bytes(n));
        zeros_.assign(n, 0);
    }
}

size_t led_rt_encoder_t::largest_message() const {
    return protocol_ == led_protocol_t::sysex ? buffer_.size() : 3;
}

void led_rt_encoder_t::encode(std::span<const std::uint8_t> matrix, emit_fn emit, void* context) {
    if (protocol_ == led_protocol_t::sysex) {
        sysex(matrix.first(std::min(matrix.size(), zeros_.size())), emit, context);
        return;
    }
    for (size_t k = 0; k < matrix.size() && k < shown_.size(); ++k)
        show(k, velocity_of(matrix[k]), emit, context);
}

void led_rt_encoder_t::dark(emit_fn emit, void* context) {
    if (protocol_ == led_protocol_t::sysex) {
        sysex(zeros_, emit, context);
        return;
    }
    for (size_t k = 0; k < shown_.size(); ++k)
        show(k, 0, emit, context);
}

void led_rt_encoder_t::show(size_t key, std::uint8_t velocity, emit_fn emit, void* context) {
    if (shown_[key] == velocity)
        return;
    shown_[key] = velocity;
    if (notes_[key] >= 0) {
        const std::uint8_t m[3] = {note_on_channel_1, std::uint8_t(notes_[key]), velocity};
        emit(context, m, sizeof(m));
    }
}

void led_rt_encoder_t::sysex(std::span<const std::uint8_t> matrix, emit_fn emit, void* context) {
    const std::uint8_t* end = write_sysex_leds(matrix, buffer_.data());
    emit(context, buffer_.data(), size_t(end - buffer_.data()));
}

std::optional<std::vector<std::uint8_t>> decode_sysex_leds(std::span<const std::uint8_t> message) {
    const size_t head = sizeof(sysex_leds_header);
    if (message.size() < head + 3 ||
        !std::equal(message.begin(), message.begin() + head, std::begin(sysex_leds_header)))
        return std::nullopt;
    if (message.back() != 0xF7 || message[head] > 0x7F || message[head + 1] > 0x7F)
        return std::nullopt;
    const size_t n = (size_t(message[head]) << 7) | message[head + 1];
    if (message.size() != sysex_leds_bytes(n))
        return std::nullopt;
    std::vector<std::uint8_t> matrix;
    matrix.reserve(n);
    size_t at = head + 2;
    for (size_t g = 0; g < n; g += 7) {
        const size_t len = std::min<size_t>(7, n - g);
        const std::uint8_t high = message[at++];
        if (high >> len)
            return std::nullopt; // a bit for a byte the group does not have
        for (size_t i = 0; i < len; ++i) {
            const std::uint8_t low = message[at++];
            if (low > 0x7F)
                return std::nullopt;
            matrix.push_back(std::uint8_t(low | (((high >> i) & 1) << 7)));
        }
    }
    return matrix;
}

} // namespace keyglow_core

#pragma once
// Reads a fuzz input front to back as a stream of small decisions. Past the end every read gives
// 0, so any input, however short, decodes to something.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kgfuzz {

class input_t {
public:
    input_t(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - pos_; }

    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() { return uint16_t(byte() | unsigned(byte()) << 8); }
    uint32_t u32() { return u16() | uint32_t(u16()) << 16; }
    uint64_t u64() { return u32() | uint64_t(u32()) << 32; }

    // Mostly small numbers, where the interesting values are, and now and then any 32-bit one.
    uint32_t number() {
        const uint8_t b = byte();
        return b < 250 ? b : u32();
    }

    // Up to n bytes straight from the input.
    std::string_view bytes(size_t n) {
        if (n > left())
            n = left();
        std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace kgfuzz

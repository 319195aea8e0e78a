#pragma once
// The byte forms a Standard MIDI File is written in, for every writer of one.
//   put_big_endian   value in count bytes, most significant first
//   put_var_length   a delta time in the file's variable length: 7 bits a byte, high bit on
//                    every byte but the last; value must be below 2^28 (four bytes)
//
// Any thread.

#include <cstdint>
#include <vector>

namespace keyglow_core {

inline void put_big_endian(std::vector<std::uint8_t>& out, std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void put_var_length(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t groups[4];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0 && count < 4);
    for (int i = count - 1; i > 0; --i)
        out.push_back(groups[i] | 0x80);
    out.push_back(groups[0]);
}

} // namespace keyglow_core

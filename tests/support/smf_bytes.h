#pragma once
// Builds Standard MIDI File bytes by hand, for fixtures that a writer would never produce:
// running status, SysEx, broken lengths.

#include <cstdint>
#include <string>
#include <vector>

namespace smftest {

using bytes_t = std::vector<std::uint8_t>;

inline bytes_t operator+(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes_t big_endian(std::uint32_t value, int count) {
    bytes_t out;
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

inline bytes_t var_length(std::uint32_t value) {
    bytes_t out{static_cast<std::uint8_t>(value & 0x7F)};
    for (value >>= 7; value != 0; value >>= 7)
        out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    return out;
}

inline bytes_t chunk(const std::string& type, const bytes_t& body) {
    return bytes_t(type.begin(), type.end()) + big_endian(std::uint32_t(body.size()), 4) + body;
}

// 14 bytes, so the first track chunk starts at byte 14 and its body at byte 22.
inline bytes_t header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
    return chunk("MThd", big_endian(format, 2) + big_endian(tracks, 2) + big_endian(division, 2));
}

inline const bytes_t end_of_track = {0x00, 0xFF, 0x2F, 0x00};

inline bytes_t track(const bytes_t& events) {
    return chunk("MTrk", events + end_of_track);
}

} // namespace smftest

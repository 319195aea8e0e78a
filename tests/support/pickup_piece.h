#pragma once
// A small piece that opens with a pickup, in two hands on two named tracks, for the commands
// that tell a player where things are.
#include "smf_bytes.h"
#include "song_fixture.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace smftest {

inline bytes_t name_event(const std::string& name) {
    return bytes_t{0xFF, 0x03, std::uint8_t(name.size())} + bytes_t(name.begin(), name.end());
}

inline bytes_t tempo_event(std::uint32_t us_per_quarter) {
    return bytes_t{0xFF, 0x51, 0x03} + big_endian(us_per_quarter, 3);
}

inline bytes_t meter_event(std::uint8_t numerator, std::uint8_t power) {
    return {0xFF, 0x58, 0x04, numerator, power, 24, 8};
}

// Division 96. A tempo track: 1/4 for a pickup beat, then 3/4; 100 bpm, 120 from the third full
// bar. The right hand on channel 1: G4 F5 G4, a beat each from the pickup on. The left hand on
// channel 2: C3 at bar 1, A#2 at bar 2, held by the pedal on channel 2. The song ends with bar 3.
inline std::filesystem::path pickup_piece(const std::filesystem::path& p) {
    const bytes_t tempo = name_event("Tempo") + bytes_t{0x00} + meter_event(1, 2) + bytes_t{0x00} +
                          tempo_event(600'000) + var_length(96) + meter_event(3, 2) +
                          var_length(6 * 96) + tempo_event(500'000) + var_length(3 * 96) +
                          bytes_t{0xFF, 0x01, 0x00};
    const bytes_t right = name_event("Right hand") + bytes_t{0x00, 0x90, 67, 80} + var_length(96) +
                          bytes_t{0x80, 67, 0, 0x00, 0x90, 77, 80} + var_length(96) +
                          bytes_t{0x80, 77, 0, 0x00, 0x90, 67, 80} + var_length(96) +
                          bytes_t{0x80, 67, 0};
    const bytes_t left = name_event("Left hand") + var_length(96) +
                         bytes_t{0xB1, 64, 127, 0x00, 0x91, 48, 70} + var_length(3 * 96) +
                         bytes_t{0x81, 48, 0, 0x00, 0x91, 46, 70} + var_length(3 * 96) +
                         bytes_t{0x81, 46, 0, 0x00, 0xB1, 64, 0};
    const bytes_t file = header(1, 3, 96) + track(bytes_t{0x00} + tempo) +
                         track(bytes_t{0x00} + right) + track(bytes_t{0x00} + left);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return p;
}

// The pickup piece played with both hands: on time up to bar 1's second beat, where E4 comes
// for G4, which follows 1.8 s late; A#2 then comes at 3.1 s, before the song's 2.4 s.
inline std::filesystem::path pickup_take(const std::filesystem::path& p) {
    using songtest::message;
    songtest::write_song(p,
                         {message(0, 0x90, 67, 80), message(500'000, 0x80, 67, 0),
                          message(600'000, 0x90, 77, 80), message(600'000, 0x91, 48, 80),
                          message(1'100'000, 0x80, 77, 0), message(1'200'000, 0x90, 64, 80),
                          message(1'300'000, 0x80, 64, 0), message(3'000'000, 0x90, 67, 80),
                          message(3'050'000, 0x80, 67, 0), message(3'100'000, 0x91, 46, 80),
                          message(3'200'000, 0x81, 46, 0), message(3'200'000, 0x81, 48, 0)},
                         3'300'000);
    return p;
}

} // namespace smftest

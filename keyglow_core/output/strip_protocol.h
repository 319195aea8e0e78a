#pragma once
// LED strips over the network: where to send, what each LED shows, and the packets that carry it.
//   strip_target_t        ddp://HOST[:PORT] or e131://HOST[:UNIVERSE], parsed
//   strip_target_error    a bad --strip argument; what() is "command line: --strip: expected .."
//   parse_strip_target    the --strip argument, parsed
//   strip_leds_needed     the LEDs a key map reaches under the settings
//   strip_plan_t          settings made ready to draw: each key's LEDs, the dimmed palette
//   strip_history_t       what the renderer remembers of the matrices: each key's byte, and
//                         for a key gone dark, its last color and when it went dark
//   render_strip          the strip's bytes at a time: a pure function of (plan, history, time)
//   strip_fading          whether a key is still fading, so the picture changes without a matrix
//   ddp_stream_t          one frame as DDP packets
//   e131_stream_t         one frame as E1.31 packets, one per universe, with their sequences
//
// DDP (UDP port 4048). A 10-byte header, then the data:
//   0     flags: version 1 in bits 7-6 (0x40); push (0x01) on the last packet of a frame, which
//         tells the receiver to show what it has
//   1     sequence number 1..15 in the low 4 bits, the same for every packet of a frame
//   2     data type: 0x0B, RGB with 8 bits an element (bits C R TTT SSS: TTT 1 RGB, SSS 3 8-bit)
//   3     destination id: 1, the receiver's default output
//   4-7   byte offset of the data in the receiver's frame, big-endian
//   8-9   data length in bytes, big-endian; at most 1440 (480 pixels) here, one Ethernet frame
// E1.31 / sACN (UDP port 5568, unicast here). 170 pixels (510 slots) a universe; a longer strip
// takes the next universes. Every packet carries 512 slots, the last two and any past the strip
// zero. Big-endian throughout:
//   root layer   0-1 preamble size 0x0010, 2-3 post-amble size 0, 4-15 "ASC-E1.17\0\0\0",
//                16-17 flags 0x7 and length (from byte 16 to the end), 18-21 vector 4 (data),
//                22-37 the sender's CID, a UUID
//   framing      38-39 flags and length (from byte 38), 40-43 vector 2 (data packet),
//                44-107 source name, UTF-8, NUL-padded, 108 priority 0..200, 109-110
//                synchronisation universe 0 (none), 111 sequence number (one count a universe),
//                112 options (0x40 stream terminated, 0x80 preview), 113-114 universe 1..63999
//   DMP layer    115-116 flags and length (from byte 115), 117 vector 2 (set property), 118
//                address and data type 0xA1, 119-120 first address 0, 121-122 increment 1,
//                123-124 value count 513, 125 start code 0, 126-637 the 512 slots
// A source that stops sends three packets with the stream-terminated bit so receivers let go at
// once rather than after their 2.5 s timeout.
//
// Any thread: plain data and functions; one renderer belongs to one thread.

#include "strip_settings.h"

#include "keyglow_core/input_error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keyglow_core {

enum class strip_protocol_t { ddp, e131 };

inline constexpr std::uint16_t ddp_port = 4048;
inline constexpr std::uint16_t e131_port = 5568;
inline constexpr unsigned ddp_max_data = 1440;
inline constexpr unsigned e131_pixels_per_universe = 170;
inline constexpr unsigned e131_slots = 512;
inline constexpr unsigned e131_packet_size = 126 + e131_slots;
inline constexpr unsigned e131_max_universe = 63999;
inline constexpr std::uint8_t e131_stream_terminated = 0x40;

class strip_target_error : public input_error {
public:
    using input_error::input_error;
};

struct strip_target_t {
    strip_protocol_t protocol = strip_protocol_t::ddp;
    std::string host; // a name or an address, IPv6 without its brackets
    std::uint16_t port = ddp_port;
    std::uint16_t universe = 1; // E1.31's first universe
    friend bool operator==(const strip_target_t&, const strip_target_t&) = default;
};

strip_target_t parse_strip_target(std::string_view text);
// The URL form of a target, for messages.
std::string strip_target_text(const strip_target_t& target);
// How many universes an E1.31 strip of that many LEDs takes.
unsigned e131_universes(unsigned leds);

std::uint64_t strip_leds_needed(const strip_settings_t& strip, unsigned keys);

struct strip_plan_t {
    unsigned leds = 0;
    std::vector<std::vector<unsigned>> key_leds; // index 0 is key 1; after reverse
    std::array<strip_rgb_t, 256> palette{};      // by matrix byte, brightness applied; 0 dark
    color_order_t color_order = color_order_t::rgb;
    std::uint64_t glow_us = 0;
};

// The settings must have passed parse_settings' checks for this key count.
strip_plan_t make_strip_plan(const strip_settings_t& strip, unsigned keys);

class strip_history_t {
public:
    struct key_t {
        std::uint8_t byte = 0;
        std::uint8_t faded = 0; // the color of a key gone dark, 0 when it is not fading
        std::uint64_t dark_since_us = 0;
    };

    explicit strip_history_t(unsigned keys) : keys_(keys) {}
    // A matrix at time_us: byte k is key k + 1. Keys past the matrix keep what they had.
    void update(std::span<const std::uint8_t> bytes, std::uint64_t time_us);
    const std::vector<key_t>& keys() const { return keys_; }

private:
    std::vector<key_t> keys_;
};

// Three bytes an LED in the strip's color order. An LED of several keys takes the brightest of
// each element; a fading key is scaled down linearly until glow_us has passed.
std::vector<std::uint8_t> render_strip(const strip_plan_t& plan, const strip_history_t& history,
                                       std::uint64_t now_us);
bool strip_fading(const strip_plan_t& plan, const strip_history_t& history, std::uint64_t now_us);

using strip_packet_t = std::vector<std::uint8_t>;

class ddp_stream_t {
public:
    std::vector<strip_packet_t> frame(std::span<const std::uint8_t> pixels);

private:
    std::uint8_t sequence_ = 0;
};

struct e131_source_t {
    std::array<std::uint8_t, 16> cid{};
    std::string name = "keyglow";
    std::uint8_t priority = 100;
};

class e131_stream_t {
public:
    e131_stream_t(e131_source_t source, std::uint16_t first_universe, unsigned leds);
    // One packet a universe; options 0 or e131_stream_terminated.
    std::vector<strip_packet_t> frame(std::span<const std::uint8_t> pixels,
                                      std::uint8_t options = 0);

private:
    e131_source_t source_;
    std::uint16_t first_;
    std::vector<std::uint8_t> sequences_;
};

} // namespace keyglow_core

/*
 * Carries a strip from its command-line address to the packets that light it. Settings become a
 * plan once, while each incoming matrix updates a history. Rendering combines the two at a given
 * time into bytes in wire order, and a DDP or E1.31 stream cuts those into packets. Rendering
 * changes neither plan nor history, so a fade advances just by asking again with a later time,
 * which must come from the clock that stamped the matrices. The streams hold the only other state,
 * their sequence numbers, so one stream object has to live across frames.
 */
#include "strip_protocol.h"

#include "keyglow_core/number_text.h"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace keyglow_core {

namespace {

// Never returns, so a caller may use the checked value right after the call without an else
// branch.
[[noreturn]] void bad_target(std::string_view text, const std::string& expected) {
    throw strip_target_error("command line: --strip: expected " + expected + ", got '" +
                             std::string(text) + "'");
}

const std::string target_forms = "ddp://HOST[:PORT] or e131://HOST[:UNIVERSE]";

// Names and addresses only: the host goes to the resolver and into messages, nothing else.
bool host_name(std::string_view host) {
    // all_of is true for an empty range, hence the separate empty test. The cast matters because
    // isalnum is undefined for a negative char, which a non-ASCII byte can be.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// Checks characters, not shape: "::1" passes and so does "1.2", while a zone suffix such as
// "%eth0" is refused for its '%'.
bool ipv6_text(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

void put16(strip_packet_t& p, std::size_t at, unsigned value) {
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
}

// High half first, so 1440 is written as 00 00 05 A0.
void put32(strip_packet_t& p, std::size_t at, std::uint32_t value) {
    put16(p, at, value >> 16);
    put16(p, at + 2, value & 0xffff);
}

} // namespace

strip_target_t parse_strip_target(std::string_view text) {
    strip_target_t target;
    std::string_view rest;
    if (text.starts_with("ddp://")) {
        target.protocol = strip_protocol_t::ddp;
        target.port = ddp_port;
        rest = text.substr(6);
    } else if (text.starts_with("e131://")) {
        target.protocol = strip_protocol_t::e131;
        target.port = e131_port;
        rest = text.substr(7);
    } else {
        bad_target(text, target_forms);
    }
    std::string_view host = rest, number;
    bool has_number = false;
    // Brackets are taken first because the address has colons of its own. In "[::1]:4048" the
    // bracket closes at index 4, which leaves "::1" as host and ":4048" after it.
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            bad_target(text, "an IPv6 address closed by ']'");
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                bad_target(text, target_forms);
            number = after.substr(1);
            has_number = true;
        }
        if (!ipv6_text(host))
            bad_target(text, "an IPv6 address in brackets");
    } else {
        // Splits at the first colon, so an unbracketed "::1" leaves an empty host and is refused
        // below.
        if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            number = rest.substr(colon + 1);
            has_number = true;
        }
        if (!host_name(host))
            bad_target(text, "a host name or address (letters, digits, '.', '-', '_'; IPv6 in "
                             "brackets) in " +
                                 target_forms);
    }
    target.host = std::string(host);
    // Keyed on the colon having been seen, not on the digits: a bare trailing colon reaches the
    // range check instead of quietly taking the default. For E1.31 the number is the universe and
    // the port stays fixed.
    if (has_number) {
        const auto value = parse_number<unsigned>(number);
        if (target.protocol == strip_protocol_t::ddp) {
            if (!value || *value < 1 || *value > 65535)
                bad_target(text, "a port 1..65535 after the host");
            target.port = static_cast<std::uint16_t>(*value);
        } else {
            if (!value || *value < 1 || *value > e131_max_universe)
                bad_target(text, "a universe 1..63999 after the host");
            target.universe = static_cast<std::uint16_t>(*value);
        }
    }
    return target;
}

std::string strip_target_text(const strip_target_t& target) {
    const bool v6 = target.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + target.host + "]" : target.host;
    if (target.protocol == strip_protocol_t::ddp)
        return "ddp://" + host + ":" + std::to_string(target.port);
    return "e131://" + host + ":" + std::to_string(target.universe);
}

unsigned e131_universes(unsigned leds) {
    // Rounds up: 170 LEDs take one universe and 171 take two. Zero LEDs still take one.
    return std::max(1u, (leds + e131_pixels_per_universe - 1) / e131_pixels_per_universe);
}

// Counts from LED 0 to the end of the farthest range, gaps included, before any reversal. The sums
// are 64-bit so that large settings give a true total rather than a wrapped one.
std::uint64_t strip_leds_needed(const strip_settings_t& strip, unsigned keys) {
    std::uint64_t needed = 0;
    if (strip.key_leds) {
        for (const auto& ranges : *strip.key_leds)
            for (const strip_range_t& r : ranges)
                needed = std::max<std::uint64_t>(needed, std::uint64_t(r.first) + r.count);
    } else if (keys > 0 && strip.per_key > 0) {
        const std::uint64_t stride = strip.stride.value_or(strip.per_key);
        // Only the last key matters, as its LEDs end farthest out. With 88 keys, 2 LEDs a key,
        // stride 3 and offset 4 this is 4 + 87 * 3 + 2 = 267. The test for zero keys above keeps
        // keys - 1 from wrapping.
        needed = strip.offset + (keys - 1) * stride + strip.per_key;
    }
    return needed;
}

strip_plan_t make_strip_plan(const strip_settings_t& strip, unsigned keys) {
    strip_plan_t plan;
    // An explicit LED count wins over the derived one, which is at least 1 even when no key
    // reaches an LED.
    plan.leds = strip.leds.value_or(
        static_cast<unsigned>(std::max<std::uint64_t>(1, strip_leds_needed(strip, keys))));
    plan.key_leds.resize(keys);
    for (unsigned k = 0; k < keys; ++k) {
        std::vector<unsigned>& leds = plan.key_leds[k];
        // Indexed without a check, so an explicit map must have an entry for each of the keys.
        if (strip.key_leds) {
            for (const strip_range_t& r : (*strip.key_leds)[k])
                for (unsigned i = 0; i < r.count; ++i)
                    leds.push_back(r.first + i);
        } else {
            const unsigned first = strip.offset + k * strip.stride.value_or(strip.per_key);
            for (unsigned i = 0; i < strip.per_key; ++i)
                leds.push_back(first + i);
        }
        // Mirrors over the whole strip, not just the part the keys use: on 10 LEDs, LED 0 becomes
        // 9, and spare LEDs end up before the keys.
        if (strip.reverse)
            for (unsigned& led : leds)
                led = plan.leds - 1 - led;
    }
    const auto dim = [&](strip_rgb_t c) {
        const auto scale = [&](std::uint8_t v) {
            // Adding 127 rounds to nearest, and brightness 255 returns v unchanged. At brightness
            // 128, 192 becomes (24576 + 127) / 255 = 96.
            return static_cast<std::uint8_t>((v * strip.brightness + 127) / 255);
        };
        return strip_rgb_t{scale(c.r), scale(c.g), scale(c.b)};
    };
    // Starts at 1 so that byte 0 stays dark even if the palette lists it. Bytes not listed take
    // the fallback color, dimmed the same way.
    for (unsigned byte = 1; byte < 256; ++byte) {
        const auto listed = strip.palette.find(byte);
        plan.palette[byte] = dim(listed == strip.palette.end() ? strip.other : listed->second);
    }
    plan.color_order = strip.color_order;
    plan.glow_us = std::uint64_t(strip.after_glow_ms) * 1000;
    return plan;
}

void strip_history_t::update(std::span<const std::uint8_t> bytes, std::uint64_t time_us) {
    for (std::size_t k = 0; k < bytes.size() && k < keys_.size(); ++k) {
        key_t& key = keys_[k];
        // Only the step from lit to dark starts a fade. For the bytes 5, 0, 0 the time kept is
        // that of the first 0, so repeated dark matrices do not restart it. The faded byte is not
        // cleared when the glow runs out; readers decide that from the time.
        if (bytes[k] == 0 && key.byte != 0) {
            key.faded = key.byte;
            key.dark_since_us = time_us;
        } else if (bytes[k] != 0) {
            key.faded = 0;
        }
        key.byte = bytes[k];
    }
}

std::vector<std::uint8_t> render_strip(const strip_plan_t& plan, const strip_history_t& history,
                                       std::uint64_t now_us) {
    std::vector<strip_rgb_t> leds(plan.leds);
    const auto& keys = history.keys();
    for (std::size_t k = 0; k < keys.size() && k < plan.key_leds.size(); ++k) {
        const strip_history_t::key_t& key = keys[k];
        strip_rgb_t color;
        if (key.byte != 0) {
            // The palette already has brightness applied, so neither this nor the fade below dims
            // again.
            color = plan.palette[key.byte];
        } else if (key.faded != 0 && plan.glow_us > 0 && now_us >= key.dark_since_us &&
                   now_us - key.dark_since_us < plan.glow_us) {
            // At least 1 here, since the elapsed time is strictly below the glow. With a glow of
            // 500000 and 125000 elapsed, 375000 is left and 255 becomes 191.
            const std::uint64_t left = plan.glow_us - (now_us - key.dark_since_us);
            const auto scale = [&](std::uint8_t v) {
                return static_cast<std::uint8_t>(v * left / plan.glow_us);
            };
            const strip_rgb_t full = plan.palette[key.faded];
            color = {scale(full.r), scale(full.g), scale(full.b)};
        } else {
            continue;
        }
        for (unsigned led : plan.key_leds[k]) {
            // A key may map past the end of the strip; such LEDs are skipped, not drawn elsewhere.
            if (led >= leds.size())
                continue;
            strip_rgb_t& out = leds[led];
            // Taking the maximum makes the result independent of key order: a red and a green key
            // sharing an LED give {255, 255, 0}.
            out = {std::max(out.r, color.r), std::max(out.g, color.g), std::max(out.b, color.b)};
        }
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(leds.size() * 3);
    for (const strip_rgb_t& c : leds) {
        std::uint8_t a = c.r, b = c.g, d = c.b;
        // The three variables are in wire order. The tuples copy from c, which is never written,
        // so no element is overwritten before it is read. Under grb, {255, 96, 0} goes out as 96,
        // 255, 0.
        switch (plan.color_order) {
        case color_order_t::rgb:
            break;
        case color_order_t::rbg:
            std::tie(a, b, d) = std::tuple(c.r, c.b, c.g);
            break;
        case color_order_t::grb:
            std::tie(a, b, d) = std::tuple(c.g, c.r, c.b);
            break;
        case color_order_t::gbr:
            std::tie(a, b, d) = std::tuple(c.g, c.b, c.r);
            break;
        case color_order_t::brg:
            std::tie(a, b, d) = std::tuple(c.b, c.r, c.g);
            break;
        case color_order_t::bgr:
            std::tie(a, b, d) = std::tuple(c.b, c.g, c.r);
            break;
        }
        bytes.insert(bytes.end(), {a, b, d});
    }
    return bytes;
}

// Uses the same strict limit as render_strip. The last picture drawn while this was true can still
// be dimly lit, so one more draw is needed after it turns false to show the keys dark.
bool strip_fading(const strip_plan_t& plan, const strip_history_t& history, std::uint64_t now_us) {
    if (plan.glow_us == 0)
        return false;
    return std::any_of(history.keys().begin(), history.keys().end(), [&](const auto& key) {
        return key.byte == 0 && key.faded != 0 && now_us - key.dark_since_us < plan.glow_us;
    });
}

std::vector<strip_packet_t> ddp_stream_t::frame(std::span<const std::uint8_t> pixels) {
    // Runs 1 to 15 and back to 1, skipping 0. It advances once a frame, before the loop, so the
    // packets of a frame share it.
    sequence_ = static_cast<std::uint8_t>(sequence_ % 15 + 1);
    std::vector<strip_packet_t> packets;
    std::size_t offset = 0;
    // Runs at least once, so an empty frame still yields a bare header with the push flag. A frame
    // of 3000 bytes gives packets of 1440, 1440 and 120 bytes at offsets 0, 1440 and 2880.
    do {
        const std::size_t length = std::min<std::size_t>(ddp_max_data, pixels.size() - offset);
        const bool last = offset + length == pixels.size();
        strip_packet_t p(10 + length);
        p[0] = static_cast<std::uint8_t>(0x40 | (last ? 0x01 : 0));
        p[1] = sequence_;
        p[2] = 0x0b;
        p[3] = 0x01;
        put32(p, 4, static_cast<std::uint32_t>(offset));
        put16(p, 8, static_cast<unsigned>(length));
        std::copy_n(pixels.begin() + std::ptrdiff_t(offset), length, p.begin() + 10);
        packets.push_back(std::move(p));
        offset += length;
    } while (offset < pixels.size());
    return packets;
}

// The LED count fixes the number of universes for the stream's life; a later frame's length does
// not change it.
e131_stream_t::e131_stream_t(e131_source_t source, std::uint16_t first_universe, unsigned leds)
    : source_(std::move(source)), first_(first_universe), sequences_(e131_universes(leds), 0) {}

std::vector<strip_packet_t> e131_stream_t::frame(std::span<const std::uint8_t> pixels,
                                                 std::uint8_t options) {
    static constexpr std::uint8_t acn_id[12] = {'A', 'S', 'C', '-', 'E', '1',
                                                '.', '1', '7', 0,   0,   0};
    constexpr unsigned universe_bytes = e131_pixels_per_universe * 3;
    std::vector<strip_packet_t> packets;
    for (std::size_t u = 0; u < sequences_.size(); ++u) {
        // Zero-filled first: fields not written below, such as the start code and unused slots,
        // rely on it.
        strip_packet_t p(e131_packet_size, 0);
        put16(p, 0, 0x0010);
        std::copy(std::begin(acn_id), std::end(acn_id), p.begin() + 4);
        // Each layer's length runs from its own start to the packet's end, under the flags in the
        // top four bits. Here 638 - 16 = 622 gives 0x726E.
        put16(p, 16, 0x7000 | (e131_packet_size - 16));
        put32(p, 18, 0x00000004);
        std::copy(source_.cid.begin(), source_.cid.end(), p.begin() + 22);
        put16(p, 38, 0x7000 | (e131_packet_size - 38));
        put32(p, 40, 0x00000002);
        // At most 63 bytes of the 64-byte field, which leaves a closing NUL.
        std::copy_n(source_.name.begin(), std::min<std::size_t>(source_.name.size(), 63),
                    p.begin() + 44);
        p[108] = source_.priority;
        // Sends the count and then advances it, wrapping from 255 to 0. Frames sent with the
        // terminated option count too.
        p[111] = sequences_[u]++;
        p[112] = options;
        put16(p, 113, first_ + unsigned(u));
        put16(p, 115, 0x7000 | (e131_packet_size - 115));
        p[117] = 0x02;
        p[118] = 0xa1;
        put16(p, 121, 1);
        // The value count includes the start code ahead of the slots.
        put16(p, 123, e131_slots + 1);
        const std::size_t from = u * universe_bytes;
        // Universes past the end of the pixels still go out, all zero. It also keeps the
        // subtraction below from wrapping. For 200 LEDs, 600 bytes, the first packet takes 510 and
        // the second 90.
        if (from < pixels.size())
            std::copy_n(pixels.begin() + std::ptrdiff_t(from),
                        std::min<std::size_t>(universe_bytes, pixels.size() - from),
                        p.begin() + 126);
        packets.push_back(std::move(p));
    }
    return packets;
}

} // namespace keyglow_core

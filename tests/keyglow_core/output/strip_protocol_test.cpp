// LED strips without a network: targets, the key map, the palette, the after-glow in manual time,
// and the packets as a receiver decodes them. Settings text makes the fixtures.
#include "keyglow_core/output/strip_protocol.h"
#include "keyglow_core/settings/settings.h"

#include "strip_receiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace keyglow_core {
namespace {

using striptest::bytes_t;

// Hands back the message of a refused target so that tests can compare its text. An accepted
// target gives "no error", which lacks the prefix the caller checks for and so fails there. An
// exception of another type isn't caught and fails the test by itself.
std::string target_error(const std::string& text) {
    try {
        parse_strip_target(text);
    } catch (const strip_target_error& error) {
        return error.what();
    }
    return "no error";
}

// The strip text goes in unquoted as the value of "strip", so it must be a complete JSON object,
// "{}" for the defaults. Going through parse_settings, each case exercises the reading of the
// settings as well as the plan made from them.
strip_plan_t plan_of(const std::string& strip_json, unsigned keys) {
    const auto s = parse_settings(
        R"({"keys": )" + std::to_string(keys) + R"(, "strip": )" + strip_json + "}", "s.json");
    return make_strip_plan(s.strip, s.keys);
}

// The LEDs lit (any element non-zero) in a rendered strip.
std::vector<unsigned> lit(const std::vector<std::uint8_t>& pixels) {
    std::vector<unsigned> out;
    // Comparing i + 2 with the size, rather than i with the size less two, keeps the unsigned
    // arithmetic from wrapping on an empty strip. Elements 12 to 14 are LED 4.
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3)
        if (pixels[i] || pixels[i + 1] || pixels[i + 2])
            out.push_back(unsigned(i / 3));
    return out;
}

// Takes one byte a key, 0 for a dark one. The history gets a single update and is rendered at that
// same instant, so no after-glow can mix into the colors.
std::vector<std::uint8_t> render_keys(const strip_plan_t& plan, std::vector<std::uint8_t> bytes) {
    strip_history_t history(unsigned(plan.key_leds.size()));
    history.update(bytes, 0);
    return render_strip(plan, history, 0);
}

TEST(strip_target, urls_give_protocol_host_port_and_universe) {
    struct case_t {
        const char* text;
        strip_target_t want;
    };
    const case_t cases[] = {
        {"ddp://strip.local", {strip_protocol_t::ddp, "strip.local", 4048, 1}},
        {"ddp://192.168.1.40:4049", {strip_protocol_t::ddp, "192.168.1.40", 4049, 1}},
        {"ddp://[::1]:7000", {strip_protocol_t::ddp, "::1", 7000, 1}},
        {"e131://10.0.0.2", {strip_protocol_t::e131, "10.0.0.2", 5568, 1}},
        {"e131://pixels:63999", {strip_protocol_t::e131, "pixels", 5568, 63999}},
        {"e131://[fe80::1]", {strip_protocol_t::e131, "fe80::1", 5568, 1}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_strip_target(c.text), c.want);
    }
    // The text form writes the default port out and puts the brackets back; without them the
    // colons of the address would run into the one before the port.
    EXPECT_EQ(strip_target_text(parse_strip_target("ddp://[::1]")), "ddp://[::1]:4048");
}

TEST(strip_target, bad_urls_say_what_was_expected) {
    struct case_t {
        const char* text;
        const char* expected;
    };
    // The numbers lie just outside each range, 0 and 65536 for a port, 0 and 64000 for a universe,
    // or are missing or signed. Rows that include "got ..." also require that the message repeats
    // what was typed.
    const case_t cases[] = {
        {"artnet://x", "expected ddp://HOST[:PORT] or e131://HOST[:UNIVERSE], got 'artnet://x'"},
        {"strip.local", "expected ddp://HOST[:PORT]"},
        {"ddp://", "expected a host name or address"},
        {"ddp://h:0", "expected a port 1..65535 after the host, got 'ddp://h:0'"},
        {"ddp://h:65536", "expected a port 1..65535"},
        {"ddp://h:", "expected a port 1..65535"},
        {"e131://h:0", "expected a universe 1..63999 after the host, got 'e131://h:0'"},
        {"e131://h:64000", "expected a universe 1..63999"},
        {"e131://h:-1", "expected a universe 1..63999"},
        {"ddp://h;rm -rf /", "expected a host name or address"},
        {"ddp://h/path", "expected a host name or address"},
        {"ddp://[::1", "expected an IPv6 address closed by ']'"},
        {"ddp://[::1]x", "expected ddp://HOST[:PORT]"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string e = target_error(c.text);
        EXPECT_TRUE(e.starts_with("command line: --strip: ")) << e;
        // A search, not a comparison, so that a row may give just the start of the message it
        // expects.
        EXPECT_NE(e.find(c.expected), std::string::npos) << e;
    }
}

TEST(strip_geometry, keys_light_their_leds) {
    struct case_t {
        const char* name;
        const char* strip;
        unsigned keys;
        std::vector<std::uint8_t> matrix;
        unsigned leds;
        std::vector<unsigned> lit;
    };
    // Key k starts at LED offset + k * stride: with 2 a key, stride 3 and offset 1 the keys get
    // 1-2, 4-5 and 7-8. Without "leds" the strip ends at the last LED used, here 9 in all.
    // Reversing mirrors an LED to leds - 1 - n: with 10 LEDs and offset 2, key 1 sits at 3 and
    // lights 6. In an explicit list null gives a key no LED, ranges include both ends, and a
    // nested list joins several ranges.
    const case_t cases[] = {
        {"one a key", "{}", 4, {0, 1, 0, 1}, 4, {1, 3}},
        {"two a key", R"({"key_leds": {"per_key": 2}})", 3, {1, 0, 1}, 6, {0, 1, 4, 5}},
        {"offset and gaps",
         R"({"key_leds": {"per_key": 2, "stride": 3, "offset": 1}})",
         3,
         {1, 1, 1},
         9,
         {1, 2, 4, 5, 7, 8}},
        {"reversed", R"({"leds": 6, "reverse": true})", 3, {1, 0, 0}, 6, {5}},
        {"reversed, two a key",
         R"({"key_leds": {"per_key": 2}, "reverse": true})",
         3,
         {1, 0, 1},
         6,
         {0, 1, 4, 5}},
        {"reversed with spare LEDs",
         R"({"leds": 10, "key_leds": {"offset": 2}, "reverse": true})",
         2,
         {0, 1},
         10,
         {6}},
        {"sparse strip: keys share LEDs",
         R"({"key_leds": {"per_key": 1, "stride": 0}})",
         3,
         {0, 0, 1},
         1,
         {0}},
        {"explicit ranges",
         R"({"leds": 12, "key_leds": [null, 3, "5-7", ["0", "10-11"]]})",
         4,
         {1, 1, 1, 1},
         12,
         {0, 3, 5, 6, 7, 10, 11}},
        {"explicit, unlit keys dark", R"({"key_leds": [2, "4-5"]})", 2, {0, 1}, 6, {4, 5}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const strip_plan_t plan = plan_of(c.strip, c.keys);
        EXPECT_EQ(plan.leds, c.leds);
        const auto pixels = render_keys(plan, c.matrix);
        // Three bytes for every LED of the strip, including those that belong to no key.
        EXPECT_EQ(pixels.size(), c.leds * 3);
        EXPECT_EQ(lit(pixels), c.lit);
    }
}

TEST(strip_colors, palette_brightness_and_color_order) {
    struct case_t {
        const char* name;
        const char* strip;
        std::uint8_t byte;
        bytes_t want;
    };
    // Brightness scales each element by its share of 255: orange at 128 turns 255 into 128 and 96
    // into 48. The color order names the elements in the order they are sent, so #102030, red
    // 0x10, green 0x20, blue 0x30, goes out as 0x30, 0x10, 0x20 for BRG. A palette entry may be a
    // byte's number, a name in any of the cases used here, or "other" for bytes not listed.
    const case_t cases[] = {
        {"green", "{}", 1, {0, 255, 0}},
        {"orange", "{}", 2, {255, 96, 0}},
        {"red", "{}", 3, {255, 0, 0}},
        {"any other byte is neutral", "{}", 9, {192, 192, 192}},
        {"listed byte", R"({"palette": {"9": "#010203"}})", 9, {1, 2, 3}},
        {"other", R"({"palette": {"other": [7, 8, 9]}})", 200, {7, 8, 9}},
        {"named entry replaces the default", R"({"palette": {"RED": "#800000"}})", 3, {128, 0, 0}},
        {"half brightness rounds", R"({"brightness": 128})", 2, {128, 48, 0}},
        {"brightness 0 is dark", R"({"brightness": 0})", 3, {0, 0, 0}},
        {"GRB", R"({"color_order": "GRB", "palette": {"1": "#102030"}})", 1, {0x20, 0x10, 0x30}},
        {"BGR", R"({"color_order": "BGR", "palette": {"1": "#102030"}})", 1, {0x30, 0x20, 0x10}},
        {"BRG", R"({"color_order": "BRG", "palette": {"1": "#102030"}})", 1, {0x30, 0x10, 0x20}},
        {"GBR", R"({"color_order": "GBR", "palette": {"1": "#102030"}})", 1, {0x20, 0x30, 0x10}},
        {"RBG", R"({"color_order": "RBG", "palette": {"1": "#102030"}})", 1, {0x10, 0x30, 0x20}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_keys(plan_of(c.strip, 1), {c.byte}), c.want);
    }
    // An LED two keys share shows the brighter of each element.
    const auto shared = plan_of(R"({"key_leds": [0, 0]})", 2);
    // Green and red meet on LED 0. If the later key simply replaced the earlier one, the green
    // element would be 0.
    EXPECT_EQ(render_keys(shared, {1, 3}), (bytes_t{255, 255, 0}));
}

TEST(strip_after_glow, a_dark_key_fades_out_over_the_glow_time) {
    const strip_plan_t plan = plan_of(R"({"after_glow_ms": 100, "palette": {"1": "#c8c8c8"}})", 2);
    strip_history_t history(2);
    history.update(std::vector<std::uint8_t>{1, 1}, 1000);
    history.update(std::vector<std::uint8_t>{0, 1}, 50'000); // key 1 goes dark at 50 ms
    struct case_t {
        std::uint64_t now_us;
        std::uint8_t key1;
        bool fading;
    };
    // The fade is linear over 100 ms from the moment the key went dark: at 75 ms a quarter has
    // passed and 200 has become 150. At 149.999 ms the element already rounds down to 0, yet the
    // strip still counts as fading; only at 150 ms is it over. So strip_fading goes by the time,
    // not by the pixels.
    const case_t cases[] = {
        {50'000, 200, true}, {75'000, 150, true}, {100'000, 100, true},
        {149'999, 0, true},  {150'000, 0, false}, {400'000, 0, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.now_us);
        // The loop renders as late as 400 ms and the next update comes at 110 ms, so rendering
        // must leave the history unchanged.
        const auto pixels = render_strip(plan, history, c.now_us);
        EXPECT_EQ(pixels[0], c.key1);
        EXPECT_EQ(pixels[3], 200) << "key 2 stays lit";
        EXPECT_EQ(strip_fading(plan, history, c.now_us), c.fading);
    }
    // Lit again: at once, full; dark again: a fresh fade in the new color.
    history.update(std::vector<std::uint8_t>{3, 1}, 110'000);
    EXPECT_FALSE(strip_fading(plan, history, 110'000));
    // Byte 3 is red, whose first element is 255 where the gray of byte 1 has 200.
    EXPECT_EQ(render_strip(plan, history, 110'000)[0], 255);
    history.update(std::vector<std::uint8_t>{0, 1}, 120'000);
    // Halfway through the new fade: 255 * 50 / 100 is 127.5, cut to 127. The fade starts from red,
    // the last color the key had, and not from the gray before it.
    EXPECT_EQ(render_strip(plan, history, 170'000)[0], 127);
    // A matrix that changes nothing does not restart the fade.
    history.update(std::vector<std::uint8_t>{0, 1}, 200'000);
    // 80 ms after the key went dark at 120 ms, a fifth of 255 is left. Had the update at 200 ms
    // restarted the fade, this would be 255.
    EXPECT_EQ(render_strip(plan, history, 200'000)[0], 51);
    EXPECT_EQ(render_strip(plan, history, 220'000)[0], 0);
}

TEST(strip_after_glow, without_after_glow_a_dark_key_is_dark_at_once) {
    const strip_plan_t plan = plan_of("{}", 1);
    strip_history_t history(1);
    history.update(std::vector<std::uint8_t>{1}, 0);
    history.update(std::vector<std::uint8_t>{0}, 10);
    // Rendered at the very time of the update, so not even one frame may show the old color.
    EXPECT_EQ(render_strip(plan, history, 10), (bytes_t{0, 0, 0}));
    EXPECT_FALSE(strip_fading(plan, history, 10));
}

TEST(ddp_packets, a_frame_is_split_at_480_pixels_with_push_on_the_last) {
    // One pixel, a packet filled exactly, one pixel more than that, and several packets: 1, 1, 2
    // and 3 packets.
    for (unsigned leds : {1u, 480u, 481u, 1000u}) {
        SCOPED_TRACE(leds);
        bytes_t pixels(leds * 3);
        // The pattern repeats every 256 bytes, and a full packet of 1440 bytes is no multiple of
        // that, so packets put together in the wrong order give different pixels.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = std::uint8_t(i * 7);
        ddp_stream_t stream;
        const auto packets = stream.frame(pixels);
        EXPECT_EQ(packets.size(), (leds + 479) / 480);
        std::uint32_t offset = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto p = striptest::decode_ddp(packets[i]);
            ASSERT_TRUE(p);
            // Push marks the end of a frame, so it may appear on the last packet only. All packets
            // of one frame share a sequence number, and their offsets count bytes, not pixels: the
            // second packet starts at 1440.
            EXPECT_EQ(p->push, i + 1 == packets.size());
            EXPECT_EQ(p->sequence, 1u);
            EXPECT_EQ(p->offset, offset);
            EXPECT_LE(p->data.size(), 1440u);
            offset += std::uint32_t(p->data.size());
        }
        EXPECT_EQ(striptest::ddp_frames(packets), std::vector<bytes_t>{pixels});
    }
}

TEST(ddp_packets, sequence_numbers_run_one_to_fifteen) {
    ddp_stream_t stream;
    const bytes_t pixels(3);
    std::vector<unsigned> seen;
    // Each frame of one pixel is one packet, so 17 frames show the wrap: the fifteenth has 15 and
    // the sixteenth has 1 again, leaving out 0.
    for (int i = 0; i < 17; ++i)
        seen.push_back(striptest::decode_ddp(stream.frame(pixels)[0])->sequence);
    EXPECT_EQ(seen.front(), 1u);
    EXPECT_EQ(seen[14], 15u);
    EXPECT_EQ(seen[15], 1u);
    EXPECT_EQ(seen[16], 2u);
}

TEST(e131_packets, every_layer_decodes_and_170_pixels_fill_a_universe) {
    e131_source_t source;
    // Sixteen different bytes, so that one out of place in the packet is noticed.
    for (std::uint8_t i = 0; i < 16; ++i)
        source.cid[i] = std::uint8_t(0xa0 + i);
    source.name = "piano strip";
    source.priority = 150;
    const unsigned leds = 341; // three universes, the last with one pixel
    e131_stream_t stream(source, 7, leds);
    bytes_t pixels(leds * 3);
    // Values run from 1 to 251 and are never 0, which keeps pixel data apart from the zero padding
    // checked below.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = std::uint8_t(i % 251 + 1);
    // The second round sends the same pixels with the terminated option, which must arrive as 0x40
    // while the sequence number of each universe goes from 0 to 1.
    for (int round = 0; round < 2; ++round) {
        const auto packets = stream.frame(pixels, round == 0 ? 0 : e131_stream_terminated);
        ASSERT_EQ(packets.size(), 3u);
        for (unsigned u = 0; u < 3; ++u) {
            SCOPED_TRACE(u);
            // A packet has its full length of 512 slots even for the last universe, which carries
            // a single pixel.
            EXPECT_EQ(packets[u].size(), 638u);
            const auto p = striptest::decode_e131(packets[u]);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->cid, bytes_t(source.cid.begin(), source.cid.end()));
            EXPECT_EQ(p->source, "piano strip");
            EXPECT_EQ(p->priority, 150u);
            EXPECT_EQ(p->universe, 7 + u);
            EXPECT_EQ(p->sequence, unsigned(round));
            EXPECT_EQ(p->options, round == 0 ? 0u : 0x40u);
            ASSERT_EQ(p->slots.size(), 512u);
            const std::size_t from = u * 510;
            // 1023 bytes less the 1020 of the first two universes leaves 3 for the last. Slots 510
            // and 511 of a full universe stay zero too, since a pixel is never split between
            // universes.
            const std::size_t count = std::min<std::size_t>(510, pixels.size() - from);
            EXPECT_TRUE(std::equal(p->slots.begin(), p->slots.begin() + std::ptrdiff_t(count),
                                   pixels.begin() + std::ptrdiff_t(from)));
            EXPECT_TRUE(std::all_of(p->slots.begin() + std::ptrdiff_t(count), p->slots.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        }
    }
    EXPECT_EQ(e131_universes(170), 1u);
    EXPECT_EQ(e131_universes(171), 2u);
}

TEST(e131_packets, sequence_numbers_wrap_per_universe) {
    e131_stream_t stream({}, 1, 1);
    const bytes_t pixels(3);
    unsigned last = 0;
    // The first frame has number 0, so the 257th has number 256, which wraps to 0 in a byte.
    for (int i = 0; i < 257; ++i)
        last = striptest::decode_e131(stream.frame(pixels)[0])->sequence;
    EXPECT_EQ(last, 0u);
}

TEST(strip_readme, the_piano_example_does_what_it_says) {
    std::ifstream in(README_FILE);
    std::stringstream text;
    // A README that can't be opened leaves the text empty, and the search for the marker then
    // stops the test.
    text << in.rdbuf();
    const std::string readme = text.str();
    const auto marker = readme.find("<!-- strip example: tests read it -->");
    ASSERT_NE(marker, std::string::npos);
    // The 8 skips the fence itself, three backticks, "json" and the line end, so that the settings
    // text starts at its first character.
    const auto begin = readme.find("```json\n", marker) + 8;
    const auto end = readme.find("```", begin);
    const auto s = parse_settings(readme.substr(begin, end - begin), "README.md");
    const strip_plan_t plan = make_strip_plan(s.strip, s.keys);
    EXPECT_EQ(plan.leds, 176u);
    EXPECT_EQ(plan.key_leds.front(), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(plan.key_leds.back(), (std::vector<unsigned>{174, 175}));
    // The palette in the plan already has the brightness worked in: 64 * 160 / 255 is 40.
    EXPECT_EQ(plan.palette[color_green], (strip_rgb_t{0, 160, 40})) << "#00ff40 at 160/255";
    EXPECT_EQ(plan.glow_us, 300'000u);
    // 176 LEDs are 6 more than one universe holds.
    EXPECT_EQ(e131_universes(plan.leds), 2u);
}

} // namespace
} // namespace keyglow_core

// The strip section of the settings: every entry read, and bad entries named.
#include "keyglow_core/settings/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace keyglow_core {
namespace {

// The unnamed namespace keeps this helper apart from the one of the same name in the settings
// tests, so both can be linked into one program. Text that parses gives "no error", which matches
// none of the expected beginnings.
std::string error_of(const std::string& text) {
    try {
        parse_settings(text, "s.json");
    } catch (const settings_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(strip_settings, every_entry_is_read) {
    const auto s = parse_settings(R"({"keys": 3, "strip": {
        "leds": 10, "key_leds": {"per_key": 2, "stride": 3, "offset": 1}, "reverse": true,
        "color_order": "grb", "brightness": 128, "after_glow_ms": 250, "fps": 30,
        "priority": 150, "source_name": "piano",
        "palette": {"green": "#102030", "7": [1, 2, 3], "other": "#FFFFFF"}}})",
                                  "s.json");
    // Starts from the defaults and changes just what the text names. The whole struct is compared,
    // so a palette entry altered by mistake shows up as well as one that was not read.
    strip_settings_t want;
    want.leds = 10;
    want.per_key = 2;
    want.stride = 3;
    want.offset = 1;
    want.reverse = true;
    // The text has "grb" in lower case, although the error message lists the orders in capitals.
    want.color_order = color_order_t::grb;
    want.brightness = 128;
    want.after_glow_ms = 250;
    want.fps = 30;
    want.priority = 150;
    want.source_name = "piano";
    // The palette is indexed by color number, so the name "green" lands at 1 and "7" at 7. One is
    // written as hex text and the other as an array, and both give the same kind of entry.
    want.palette[1] = {0x10, 0x20, 0x30};
    want.palette[7] = {1, 2, 3};
    want.other = {255, 255, 255};
    EXPECT_EQ(s.strip, want);
    // Without a strip section every default holds.
    EXPECT_EQ(parse_settings("{}", "s.json").strip, strip_settings_t{});
}

TEST(strip_settings, bad_entries_name_the_entry_and_what_was_expected) {
    struct case_t {
        const char* strip;
        const char* message;
    };
    // No case sets a key count, so the default 88 keys apply. With one LED a key, 50 LEDs are too
    // few. Two a key from offset 10 need 10 + 88 * 2 = 186, more than the 180 given, and 1000 a
    // key need 88000, past the limit of 65535.
    const case_t cases[] = {
        {R"([])", "s.json: strip: expected an object, got []"},
        {R"({"led": 3})", "s.json: strip.led: expected one of the entries leds, key_leds"},
        {R"({"leds": 0})", "s.json: strip.leds: expected an LED count 1..65535, got 0"},
        {R"({"leds": 50})", "s.json: strip.leds: expected at least the 88 LEDs that 88 keys take "
                            "under strip.key_leds, got 50"},
        {R"({"key_leds": {"per_key": 2, "offset": 10}, "leds": 180})",
         "s.json: strip.leds: expected at least the 186 LEDs"},
        {R"({"key_leds": {"per_key": 1000}})",
         "s.json: strip.key_leds: expected a map within 65535 LEDs, got one that needs 88000"},
        {R"({"key_leds": {"count": 2}})", "s.json: strip.key_leds.count: expected one of"},
        {R"({"key_leds": "dense"})", "s.json: strip.key_leds: expected {\"per_key\": N"},
        {R"({"key_leds": [0, 1]})",
         "s.json: strip.key_leds: expected one entry per key (88 keys), got 2"},
        {R"({"key_leds": ["3-1"]})", "s.json: strip.key_leds[0]: expected null, an LED number, "
                                     "\"A-B\" or an array of those, got \"3-1\""},
        {R"({"key_leds": [true]})", "s.json: strip.key_leds[0]: expected null, an LED number"},
        {R"({"color_order": "RGBW"})",
         "s.json: strip.color_order: expected RGB, RBG, GRB, GBR, BRG or BGR, got \"RGBW\""},
        {R"({"brightness": 256})", "s.json: strip.brightness: expected a brightness 0..255"},
        {R"({"fps": 0})", "s.json: strip.fps: expected frames a second 1..240, got 0"},
        {R"({"after_glow_ms": -5})", "s.json: strip.after_glow_ms: expected milliseconds"},
        {R"({"priority": 201})", "s.json: strip.priority: expected an E1.31 priority 0..200"},
        {R"({"source_name": 4})", "s.json: strip.source_name: expected text of at most 63 bytes"},
        {R"({"palette": {"green": "#12345"}})",
         "s.json: strip.palette.green: expected a color \"#rrggbb\" or [r, g, b] of 0..255, got "
         "\"#12345\""},
        {R"({"palette": {"red": [255, 0]}})", "s.json: strip.palette.red: expected a color"},
        {R"({"palette": {"red": [256, 0, 0]}})", "s.json: strip.palette.red: expected a color"},
        {R"({"palette": {"red": "blue"}})", "s.json: strip.palette.red: expected a color"},
        {R"({"palette": {"pink": "#ff00ff"}})",
         "s.json: strip.palette.pink: expected a color (off"},
        {R"({"palette": {"off": "#ffffff"}})",
         "s.json: strip.palette.off: expected a lit matrix byte 1..255 (off is always dark)"},
        {R"({"palette": {"300": "#ffffff"}})", "s.json: strip.palette.300: expected a lit matrix"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.strip);
        // Each case holds just the value of the strip entry, which is wrapped into a whole
        // settings object here.
        const std::string e = error_of(std::string(R"({"strip": )") + c.strip + "}");
        // The expected messages are beginnings, so several of them stop before a long list or the
        // quoted value.
        EXPECT_TRUE(e.starts_with(c.message)) << e;
    }
}

TEST(strip_settings, the_key_count_from_the_command_line_is_checked_against_the_strip) {
    // Ten keys at one LED each fill the 10 LEDs exactly, so this parses, and a single key more no
    // longer fits.
    auto s = parse_settings(R"({"keys": 10, "strip": {"leds": 10}})", "s.json");
    settings_overrides_t o;
    // The layout stays unset in this override, so the key count is the one thing that can cause
    // the refusal.
    o.keys = 11;
    try {
        apply_overrides(s, o);
        FAIL() << "no error";
    } catch (const settings_error& e) {
        // The message blames strip.leds, the entry that no longer fits, although the override
        // changed the key count.
        EXPECT_STREQ(e.what(), "command line: strip.leds: expected at least the 11 LEDs that 11 "
                               "keys take under strip.key_leds, got 10");
    }
    // The refused count must not stay behind: the settings keep the 10 keys they were parsed with.
    EXPECT_EQ(s.keys, 10u);
}

} // namespace
} // namespace keyglow_core

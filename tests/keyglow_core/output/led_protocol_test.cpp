// The LED protocols, without any MIDI system.
#include "keyglow_core/output/led_protocol.h"
#include "keyglow_core/settings/settings.h"
#include "tavcross/tavc_realtime.h"

#include <gtest/gtest.h>

#include <vector>

namespace keyglow_core {
namespace {

using messages_t = std::vector<midi_bytes_t>;

std::vector<std::uint8_t> matrix(unsigned keys,
                                 std::initializer_list<std::pair<unsigned, int>> lit) {
    std::vector<std::uint8_t> m(keys, 0);
    for (auto [key, color] : lit)
        m[key - 1] = std::uint8_t(color);
    return m;
}

lighting_settings_t piano(unsigned keys = 88) {
    lighting_settings_t s;
    s.keys = keys;
    return s;
}

TEST(led_notes, sends_changed_keys_only_with_their_layout_note) {
    struct step_t {
        const char* what;
        std::vector<std::uint8_t> frame;
        messages_t expected;
    };
    // Piano layout: key 1 is note 21, key 40 is note 60, key 88 is note 108.
    const step_t steps[] = {
        {"a key lights", matrix(88, {{40, 1}}), {{0x90, 60, 1}}},
        {"the same matrix again", matrix(88, {{40, 1}}), {}},
        {"two more, in key order",
         matrix(88, {{1, 3}, {40, 1}, {88, 2}}),
         {{0x90, 21, 3}, {0x90, 108, 2}}},
        {"a color changes", matrix(88, {{1, 3}, {40, 2}, {88, 2}}), {{0x90, 60, 2}}},
        {"keys go dark", matrix(88, {{40, 2}}), {{0x90, 21, 0}, {0x90, 108, 0}}},
        {"above 127 shows as 127", matrix(88, {{40, 200}}), {{0x90, 60, 127}}},
        {"still 127: nothing to send", matrix(88, {{40, 130}}), {}},
        {"255 too", matrix(88, {{40, 255}, {41, 128}}), {{0x90, 61, 127}}},
        {"all dark", matrix(88, {}), {{0x90, 60, 0}, {0x90, 61, 0}}},
    };
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(piano()), 88);
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(encoder->encode(s.frame), s.expected);
    }
}

TEST(led_notes, dark_turns_off_what_is_lit_and_nothing_else) {
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(piano()), 88);
    EXPECT_EQ(encoder->dark(), messages_t{});
    encoder->encode(matrix(88, {{2, 1}, {50, 3}}));
    EXPECT_EQ(encoder->dark(), (messages_t{{0x90, 22, 0}, {0x90, 70, 0}}));
    EXPECT_EQ(encoder->dark(), messages_t{});
    // After dark the controller is known dark: lighting the same key sends it again.
    EXPECT_EQ(encoder->encode(matrix(88, {{2, 1}})), (messages_t{{0x90, 22, 1}}));
}

TEST(led_notes, keys_without_a_note_are_not_sent) {
    // A linear layout from note 125: keys 1..3 are 125..127, keys 4 and 5 have no note.
    lighting_settings_t s = piano(5);
    s.layout = linear_layout_t{125};
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(s), 5);
    EXPECT_EQ(encoder->encode(std::vector<std::uint8_t>{0, 0, 1, 1, 1}),
              (messages_t{{0x90, 127, 1}}));
    EXPECT_EQ(encoder->dark(), (messages_t{{0x90, 127, 0}}));
}

TEST(led_notes, explicit_layout_decides_the_note) {
    lighting_settings_t s = piano(3);
    s.layout = key_layout_t{std::uint8_t(36), std::nullopt, std::uint8_t(38)};
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(s), 3);
    EXPECT_EQ(encoder->encode(std::vector<std::uint8_t>{1, 2, 3}),
              (messages_t{{0x90, 36, 1}, {0x90, 38, 3}}));
}

TEST(led_sysex, frames_the_whole_matrix) {
    auto encoder = make_led_encoder(led_protocol_t::sysex, key_layout(piano()), 88);
    messages_t out = encoder->encode(matrix(88, {{40, 1}}));
    ASSERT_EQ(out.size(), 1u);
    const midi_bytes_t& m = out[0];
    ASSERT_EQ(m.size(), 109u); // 8 + 88 + 13 groups
    EXPECT_EQ(midi_bytes_t(m.begin(), m.begin() + 7),
              (midi_bytes_t{0xF0, 0x7D, 0x4B, 0x47, 0x01, 0x00, 88}));
    EXPECT_EQ(m.back(), 0xF7);
    for (size_t i = 1; i + 1 < m.size(); ++i)
        EXPECT_LT(m[i], 0x80) << "byte " << i;
    EXPECT_EQ(decode_sysex_leds(m), matrix(88, {{40, 1}}));
}

TEST(led_sysex, packs_bit7_of_each_group_in_front) {
    // Two groups: seven bytes, then one.
    const std::vector<std::uint8_t> leds = {0x80, 1, 2, 3, 4, 5, 0xFF, 0x81};
    const midi_bytes_t expected = {0xF0, 0x7D, 0x4B, 0x47, 0x01, 0x00, 0x08,       // header, 8 keys
                                   0x41, 0x00, 1,    2,    3,    4,    5,    0x7F, // bits 0 and 6
                                   0x01, 0x01,                                     // bit 0
                                   0xF7};
    auto encoder = make_led_encoder(led_protocol_t::sysex, {}, 8);
    EXPECT_EQ(encoder->encode(leds), messages_t{expected});
    EXPECT_EQ(decode_sysex_leds(expected), leds);
}

TEST(led_sysex, every_byte_value_and_length_round_trips) {
    for (unsigned keys : {1u, 6u, 7u, 8u, 14u, 88u, 200u, 1024u}) {
        SCOPED_TRACE(keys);
        std::vector<std::uint8_t> leds(keys);
        for (unsigned k = 0; k < keys; ++k)
            leds[k] = std::uint8_t(k * 37 + 11);
        auto encoder = make_led_encoder(led_protocol_t::sysex, {}, keys);
        messages_t out = encoder->encode(leds);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), 8 + keys + (keys + 6) / 7);
        EXPECT_EQ(out[0][5], keys >> 7);
        EXPECT_EQ(out[0][6], keys & 0x7F);
        EXPECT_EQ(decode_sysex_leds(out[0]), leds);
    }
}

TEST(led_sysex, dark_is_an_all_zero_matrix) {
    auto encoder = make_led_encoder(led_protocol_t::sysex, {}, 30);
    messages_t out = encoder->dark();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode_sysex_leds(out[0]), std::vector<std::uint8_t>(30, 0));
}

TEST(led_sysex, decode_rejects_what_is_not_an_led_message) {
    auto encoder = make_led_encoder(led_protocol_t::sysex, {}, 8);
    const midi_bytes_t good =
        encoder->encode(std::vector<std::uint8_t>{0x80, 1, 2, 3, 4, 5, 6, 7})[0];
    ASSERT_TRUE(decode_sysex_leds(good));
    struct row_t {
        const char* what;
        size_t at; // byte to change, or the size to cut to
        int value; // -1: cut
    };
    const row_t rows[] = {
        {"another manufacturer", 1, 0x7E},
        {"another tag", 3, 0x48},
        {"another type", 4, 0x02},
        {"a count past the data", 6, 9},
        {"a count with bit 7", 5, 0x80},
        {"a data byte with bit 7", 9, 0x81},
        {"a high bit for no byte", 15, 0x02},
        {"no end byte", 17, 0x00},
        {"cut short", 12, -1},
        {"only the header", 5, -1},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        midi_bytes_t bad = good;
        if (r.value < 0)
            bad.resize(r.at);
        else
            bad[r.at] = std::uint8_t(r.value);
        EXPECT_EQ(decode_sysex_leds(bad), std::nullopt);
    }
    EXPECT_EQ(decode_sysex_leds(midi_bytes_t{0x90, 60, 1}), std::nullopt);
}

// What the real-time encoder emitted, copied out after the real-time section.
struct emitted_t {
    std::uint8_t bytes[4096];
    size_t used = 0;
    std::vector<size_t> ends;
    static void emit(void* self, const std::uint8_t* m, size_t length) {
        auto* e = static_cast<emitted_t*>(self);
        std::copy(m, m + length, e->bytes + e->used);
        e->used += length;
        e->ends.push_back(e->used); // reserved up front, kept by clear: no allocation
    }
    messages_t take() {
        messages_t out;
        size_t from = 0;
        for (size_t end : ends) {
            out.emplace_back(bytes + from, bytes + end);
            from = end;
        }
        used = 0;
        ends.clear();
        return out;
    }
};

// The real-time encoder sends exactly what the ordinary one does, matrix after matrix, and
// takes no memory while it does (under the rtsan build, inside a real-time section).
TEST(led_rt_encoder, sends_what_the_ordinary_encoder_sends_without_allocating) {
    lighting_settings_t linear = piano(5);
    linear.layout = linear_layout_t{125};
    lighting_settings_t sparse = piano(3);
    sparse.layout = key_layout_t{std::uint8_t(36), std::nullopt, std::uint8_t(38)};
    struct case_t {
        const char* what;
        led_protocol_t protocol;
        lighting_settings_t settings;
    };
    const case_t cases[] = {
        {"notes, piano", led_protocol_t::notes, piano()},
        {"notes, keys past note 127", led_protocol_t::notes, linear},
        {"notes, a key with no note", led_protocol_t::notes, sparse},
        {"sysex, piano", led_protocol_t::sysex, piano()},
        {"sysex, 8 keys", led_protocol_t::sysex, piano(8)},
        {"sysex, 1024 keys", led_protocol_t::sysex, piano(1024)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned keys = c.settings.keys;
        const key_layout_t layout = key_layout(c.settings);
        auto ordinary = make_led_encoder(c.protocol, layout, keys);
        led_rt_encoder_t rt(c.protocol, layout, keys);
        EXPECT_EQ(rt.largest_message(), c.protocol == led_protocol_t::sysex
                                            ? size_t(8 + keys + (keys + 6) / 7)
                                            : size_t(3));
        std::vector<std::vector<std::uint8_t>> steps;
        for (unsigned step = 0; step < 6; ++step) {
            std::vector<std::uint8_t> m(keys, 0);
            for (unsigned k = step % 3; k < keys; k += 2 + step)
                m[k] = std::uint8_t(step * 51 + k);
            steps.push_back(m);
        }
        steps.push_back(steps.back()); // unchanged: notes send nothing
        auto emitted = std::make_unique<emitted_t>();
        emitted->ends.reserve(4096);
        for (const std::vector<std::uint8_t>& m : steps) {
            {
                tavc::realtime_scope_t realtime;
                rt.encode(m, &emitted_t::emit, emitted.get());
            }
            EXPECT_EQ(emitted->take(), ordinary->encode(m));
        }
        {
            tavc::realtime_scope_t realtime;
            rt.dark(&emitted_t::emit, emitted.get());
        }
        EXPECT_EQ(emitted->take(), ordinary->dark());
    }
}

} // namespace
} // namespace keyglow_core

// The LED protocols, without any MIDI system.
#include "keyglow_core/output/led_protocol.h"
#include "keyglow_core/settings/settings.h"
#include "tavcross/tavc_realtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace keyglow_core {
namespace {

using messages_t = std::vector<midi_bytes_t>;

// Keys count from 1 here, as in the piano layout, so {40, 1} sets index 39. A key must lie in
// 1..keys because the index is not checked. Keys not listed stay 0, which is dark, and a color is
// cut to one byte.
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

// Each expected list is the difference from the frame before it, so the steps depend on their
// order, and a step put in between changes what the next one must send. In MIDI a note-on (0x90)
// with velocity 0 means note off, which is how a key goes dark.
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
    // One encoder serves all the steps because it remembers what it last sent. The comparison is
    // made on the clamped color: 200 goes out as 127, so a later 130, also shown as 127, sends
    // nothing.
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(piano()), 88);
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(encoder->encode(s.frame), s.expected);
    }
}

TEST(led_notes, dark_turns_off_what_is_lit_and_nothing_else) {
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(piano()), 88);
    // A fresh encoder takes the controller to be dark already, so there is nothing to turn off.
    EXPECT_EQ(encoder->dark(), messages_t{});
    // The result is dropped on purpose. The call only makes keys 2 and 50 count as lit, and those
    // are notes 22 and 70, the two that dark must then name.
    encoder->encode(matrix(88, {{2, 1}, {50, 3}}));
    EXPECT_EQ(encoder->dark(), (messages_t{{0x90, 22, 0}, {0x90, 70, 0}}));
    // The first dark also cleared the encoder's memory of lit keys, so a second one has nothing
    // left to send.
    EXPECT_EQ(encoder->dark(), messages_t{});
    // After dark the controller is known dark: lighting the same key sends it again.
    EXPECT_EQ(encoder->encode(matrix(88, {{2, 1}})), (messages_t{{0x90, 22, 1}}));
}

TEST(led_notes, keys_without_a_note_are_not_sent) {
    // A linear layout from note 125: keys 1..3 are 125..127, keys 4 and 5 have no note.
    lighting_settings_t s = piano(5);
    s.layout = linear_layout_t{125};
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(s), 5);
    // Keys 3, 4 and 5 are all lit, but keys 4 and 5 would be notes 128 and 129, which do not fit a
    // seven-bit data byte. Only key 3, note 127, goes out.
    EXPECT_EQ(encoder->encode(std::vector<std::uint8_t>{0, 0, 1, 1, 1}),
              (messages_t{{0x90, 127, 1}}));
    // The keys that were skipped must not be remembered as lit either, or dark would send a
    // note-off for a note that does not exist.
    EXPECT_EQ(encoder->dark(), (messages_t{{0x90, 127, 0}}));
}

TEST(led_notes, explicit_layout_decides_the_note) {
    lighting_settings_t s = piano(3);
    // Key 2 has no note, so its color 2 is dropped, while key 3 still gets its own note 38. A gap
    // does not shift the keys after it.
    s.layout = key_layout_t{std::uint8_t(36), std::nullopt, std::uint8_t(38)};
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(s), 3);
    EXPECT_EQ(encoder->encode(std::vector<std::uint8_t>{1, 2, 3}),
              (messages_t{{0x90, 36, 1}, {0x90, 38, 3}}));
}

// What the writer sends reads back, and a dark key also as the note-off a JACK server may make
// of it.
TEST(led_notes, decode_reads_each_key_and_dark_in_either_form) {
    // An empty key means that decode_led_note must refuse the message. Otherwise it holds the note
    // and the color, where any accepted note-off counts as color 0 whatever its release velocity.
    struct row_t {
        const char* what;
        midi_bytes_t message;
        std::optional<led_note_t> key;
    };
    const row_t rows[] = {
        {"a lit key", {0x90, 60, 3}, led_note_t{60, 3}},
        {"dark as sent", {0x90, 60, 0}, led_note_t{60, 0}},
        {"dark as PipeWire's JACK passes it on", {0x80, 60, 0x40}, led_note_t{60, 0}},
        {"a note-off of velocity 0", {0x80, 127, 0}, led_note_t{127, 0}},
        {"another channel", {0x91, 60, 3}, std::nullopt},
        {"another channel's note-off", {0x81, 60, 0x40}, std::nullopt},
        {"a controller", {0xB0, 123, 0}, std::nullopt},
        {"running status", {60, 3}, std::nullopt},
        {"cut short", {0x90, 60}, std::nullopt},
        {"a data byte with bit 7", {0x90, 0x80, 3}, std::nullopt},
        {"a velocity with bit 7", {0x80, 60, 0xC0}, std::nullopt},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(decode_led_note(r.message), r.key);
    }
    auto encoder = make_led_encoder(led_protocol_t::notes, key_layout(piano()), 88);
    // Key 88 is given 200 so that the clamp matters: sent as it is, the velocity would have bit 7
    // set and the decoder would refuse it.
    for (const midi_bytes_t& m : encoder->encode(matrix(88, {{1, 2}, {88, 200}})))
        EXPECT_TRUE(decode_led_note(m));
    // Keys 1 and 88 are lit by the loop above. Dark goes in key order, so its first message is for
    // key 1, note 21.
    EXPECT_EQ(decode_led_note(encoder->dark().at(0)), (led_note_t{21, 0}));
}

TEST(led_sysex, frames_the_whole_matrix) {
    auto encoder = make_led_encoder(led_protocol_t::sysex, key_layout(piano()), 88);
    messages_t out = encoder->encode(matrix(88, {{40, 1}}));
    ASSERT_EQ(out.size(), 1u);
    const midi_bytes_t& m = out[0];
    // The 8 fixed bytes are the seven of the header and the closing 0xF7. 88 keys make 12 full
    // groups of seven and one of four, and each group adds one byte for its high bits.
    ASSERT_EQ(m.size(), 109u); // 8 + 88 + 13 groups
    // The last two header bytes are the key count in two seven-bit halves, high half first. 88 is
    // below 128, so the high half is 0.
    EXPECT_EQ(midi_bytes_t(m.begin(), m.begin() + 7),
              (midi_bytes_t{0xF0, 0x7D, 0x4B, 0x47, 0x01, 0x00, 88}));
    EXPECT_EQ(m.back(), 0xF7);
    // Everything between 0xF0 and 0xF7 must stay below 0x80, since MIDI reads a byte with bit 7
    // set as a status byte and the message would end there.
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
    // The layout is empty because the SysEx form sends colors by key position and needs no notes.
    auto encoder = make_led_encoder(led_protocol_t::sysex, {}, 8);
    EXPECT_EQ(encoder->encode(leds), messages_t{expected});
    EXPECT_EQ(decode_sysex_leds(expected), leds);
}

TEST(led_sysex, every_byte_value_and_length_round_trips) {
    // The lengths sit on both sides of a full group of seven, and 200 and 1024 need the high half
    // of the count: 200 is sent as 1 and 72, 1024 as 8 and 0.
    for (unsigned keys : {1u, 6u, 7u, 8u, 14u, 88u, 200u, 1024u}) {
        SCOPED_TRACE(keys);
        std::vector<std::uint8_t> leds(keys);
        // 37 is odd, so 256 keys in a row take every byte value once, and the 1024-key case covers
        // them all. Key 1 gets 11, so even the one-key matrix differs from a dark one and is sent.
        for (unsigned k = 0; k < keys; ++k)
            leds[k] = std::uint8_t(k * 37 + 11);
        auto encoder = make_led_encoder(led_protocol_t::sysex, {}, keys);
        messages_t out = encoder->encode(leds);
        ASSERT_EQ(out.size(), 1u);
        // (keys + 6) / 7 rounds up to whole groups: 8 keys make 2 groups and 18 bytes.
        EXPECT_EQ(out[0].size(), 8 + keys + (keys + 6) / 7);
        EXPECT_EQ(out[0][5], keys >> 7);
        EXPECT_EQ(out[0][6], keys & 0x7F);
        EXPECT_EQ(decode_sysex_leds(out[0]), leds);
    }
}

TEST(led_sysex, dark_is_an_all_zero_matrix) {
    auto encoder = make_led_encoder(led_protocol_t::sysex, {}, 30);
    // Nothing was lit before, yet a message comes out. In this form dark sends the zero matrix
    // regardless, whereas the notes form sends nothing for keys that are dark already.
    messages_t out = encoder->dark();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode_sysex_leds(out[0]), std::vector<std::uint8_t>(30, 0));
}

TEST(led_sysex, decode_rejects_what_is_not_an_led_message) {
    auto encoder = make_led_encoder(led_protocol_t::sysex, {}, 8);
    // The message is 18 bytes long: the header at 0..6, the high bits of the first group at 7, its
    // seven colors at 8..14, the high bits of the second group at 15, its one color at 16 and 0xF7
    // at 17. The offsets in the rows below count on this.
    const midi_bytes_t good =
        encoder->encode(std::vector<std::uint8_t>{0x80, 1, 2, 3, 4, 5, 6, 7})[0];
    // The untouched message must decode, or the refusals below would prove nothing about the byte
    // that each row changes.
    ASSERT_TRUE(decode_sysex_leds(good));
    struct row_t {
        const char* what;
        size_t at; // byte to change, or the size to cut to
        int value; // -1: cut
    };
    // Each row breaks a single rule. A count of 9 would need 19 bytes where there are 18. Byte 15
    // set to 0x02 claims a high bit for a second color, but the last group has only one.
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

TEST(led_protocol, names_are_the_command_lines) {
    // The names are indexed by the enum's value, so the table and led_protocol_t must keep the
    // same order. The two checks after the loop pin the words themselves, which the loop would not
    // notice changing.
    for (std::size_t i = 0; i < std::size(led_protocol_names); ++i)
        EXPECT_EQ(led_protocol_named(led_protocol_names[i]), led_protocol_t(i));
    EXPECT_EQ(led_protocol_named("notes"), led_protocol_t::notes);
    EXPECT_EQ(led_protocol_named("sysex"), led_protocol_t::sysex);
    // The match is exact: an empty name, another case, a trailing space and an unknown word all
    // give no protocol.
    for (const char* bad : {"", "Notes", "sysex ", "dmx"})
        EXPECT_EQ(led_protocol_named(bad), std::nullopt) << bad;
}

// A matrix of another length than the key count: keys past its end are dark, and keys past the
// count are not sent.
TEST(led_protocol, a_short_matrix_leaves_the_rest_dark_and_a_long_one_is_cut) {
    const key_layout_t four = {60, 61, std::nullopt, 63};
    auto notes = make_led_encoder(led_protocol_t::notes, four, 4);
    notes->encode(std::vector<std::uint8_t>{1, 1, 1, 1});
    // Keys 2 to 4 count as dark, which turns off notes 61 and 63. Key 3 has no note and key 1
    // keeps its color, so neither is sent.
    EXPECT_EQ(notes->encode(std::vector<std::uint8_t>{1}),
              (messages_t{{0x90, 61, 0}, {0x90, 63, 0}}));
    EXPECT_EQ(notes->encode(std::vector<std::uint8_t>{1, 0, 0, 0, 2, 2}), messages_t{});
    auto sysex = make_led_encoder(led_protocol_t::sysex, four, 4);
    messages_t out = sysex->encode(std::vector<std::uint8_t>{5});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode_sysex_leds(out[0]), (std::vector<std::uint8_t>{5, 0, 0, 0}));
    // The 9 belongs to a fifth key and is cut before the comparison, which leaves the four colors
    // already sent.
    out = sysex->encode(std::vector<std::uint8_t>{5, 0, 0, 0, 9});
    EXPECT_EQ(out, messages_t{}) << "the same four keys";
}

// Keeps what a writer sent in memory taken before, so that it takes none itself; with room for
// so many messages, then refuses.
struct fixed_sink_t final : led_sink_t {
    std::uint8_t bytes[8192];
    size_t used = 0;
    size_t ends[2048];
    size_t count = 0;
    // The number of messages still accepted. The largest value stands for no limit, so that only
    // the two arrays bound the sink.
    size_t room = ~size_t(0);
    bool put(const std::uint8_t* m, unsigned length) TAVC_REALTIME override {
        // A refusal leaves the sink unchanged, so the writer can offer the same message again
        // later. The checks come before the copy, and they keep both arrays within their bounds.
        if (room == 0 || used + length > sizeof(bytes) || count == std::size(ends))
            return false;
        --room;
        std::memcpy(bytes + used, m, length);
        used += length;
        // Holds the offset just past each message, and a message starts where the one before it
        // ended. That is enough for take to split the bytes again.
        ends[count++] = used;
        return true;
    }
    // This allocates, so it must be called outside a real-time section. It empties the sink for
    // the next round but does not give back the room that was used up.
    messages_t take() {
        messages_t out;
        size_t from = 0;
        for (size_t i = 0; i < count; ++i) {
            out.emplace_back(bytes + from, bytes + ends[i]);
            from = ends[i];
        }
        used = count = 0;
        return out;
    }
};

// Matrix after matrix, the writer brings the controller to each one, and takes no memory while
// it does (under the rtsan build, inside a real-time section).
TEST(led_writer, sends_each_matrix_without_allocating) {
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
        // The format and the writer are built here, before any real-time scope opens, because
        // making them may allocate. The same holds for the sink and the matrices.
        auto writer = std::make_unique<led_writer_t>(led_format(c.protocol, layout, keys));
        auto sink = std::make_unique<fixed_sink_t>();
        std::vector<std::vector<std::uint8_t>> steps;
        for (unsigned step = 0; step < 6; ++step) {
            std::vector<std::uint8_t> m(keys, 0);
            // The start and the stride both change with the step, so keys light, change and go
            // dark between matrices. Step 1 lights indexes 1, 4, 7 and so on with 51 + k; later
            // steps pass 127 and wrap past 255, which exercises the clamp.
            for (unsigned k = step % 3; k < keys; k += 2 + step)
                m[k] = std::uint8_t(step * 51 + k);
            steps.push_back(m);
        }
        steps.push_back(steps.back()); // unchanged: nothing to send
        steps.push_back(std::vector<std::uint8_t>(keys, 0));
        // What the controller shows: the velocity of each note, or the SysEx matrix.
        std::vector<int> velocity(128, 0);
        std::vector<std::uint8_t> before(keys, 0);
        for (const std::vector<std::uint8_t>& m : steps) {
            {
                // The scope covers just show and flush. It closes before take and the comparisons
                // below, which allocate.
                tavc::realtime_scope_t realtime;
                writer->show(m);
                EXPECT_FALSE(writer->flush(*sink));
            }
            const messages_t sent = sink->take();
            if (c.protocol == led_protocol_t::sysex) {
                // A changed matrix is one whole message and an unchanged one is none.
                ASSERT_EQ(sent.size(), m == before ? 0u : 1u);
                if (!sent.empty()) {
                    EXPECT_EQ(decode_sysex_leds(sent[0]), m);
                }
            } else {
                // The expected count uses the color as shown, so a change from 200 to 130 does not
                // count as one.
                const auto shown = [](std::uint8_t color) {
                    return std::min(color, std::uint8_t(127));
                };
                // A key takes part only if it has a note and that note fits seven bits, which
                // leaves out keys 4 and 5 of the linear case and key 2 of the sparse one.
                const auto has_note = [&](unsigned k) { return layout[k] && *layout[k] < 128; };
                size_t changed = 0;
                for (unsigned k = 0; k < keys; ++k)
                    if (has_note(k) && shown(m[k]) != shown(before[k]))
                        ++changed;
                EXPECT_EQ(sent.size(), changed) << "only keys whose shown color changed";
                for (const midi_bytes_t& on : sent) {
                    ASSERT_EQ(on.size(), 3u);
                    ASSERT_EQ(on[0], 0x90);
                    // Plays the messages into a model of the controller that lives across all the
                    // steps. A missed update therefore shows up as a wrong velocity, even for a
                    // key that this step did not touch.
                    velocity[on[1]] = on[2];
                }
                for (unsigned k = 0; k < keys; ++k) {
                    if (has_note(k)) {
                        EXPECT_EQ(velocity[*layout[k]], shown(m[k])) << "key " << k + 1;
                    }
                }
            }
            before = m;
        }
        {
            tavc::realtime_scope_t realtime;
            // The last matrix was all zero, so the controller is dark already when this is called.
            writer->dark();
            writer->flush(*sink);
        }
        const messages_t sent = sink->take();
        if (c.protocol == led_protocol_t::sysex) {
            ASSERT_EQ(sent.size(), 1u) << "dark sends the dark matrix even to dark keys";
            EXPECT_EQ(decode_sysex_leds(sent[0]), std::vector<std::uint8_t>(keys, 0));
        } else {
            EXPECT_EQ(sent, messages_t{}) << "dark keys stay as they are";
        }
    }
}

// A step of a writer: a matrix to show (none: only a flush), the room the sink has, what goes
// out and whether anything is still owed after; and whether the whole picture is asked for
// first.
struct writer_step_t {
    std::optional<std::vector<std::uint8_t>> show;
    // Counted in messages, not bytes. 0 refuses everything.
    size_t room;
    messages_t sent;
    bool owed;
    bool resend = false;
};

// The steps share one writer, so what one leaves owed carries into the next, while each gets a
// fresh sink with its own room. A step shows its matrix first, then asks for the resend, then
// flushes.
void run_steps(led_writer_t& writer, const std::vector<writer_step_t>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const writer_step_t& s = steps[i];
        if (s.show)
            writer.show(*s.show);
        if (s.resend)
            writer.resend();
        fixed_sink_t sink;
        sink.room = s.room;
        // The result of flush and a later call to owed must agree: true as long as something still
        // has to go out.
        EXPECT_EQ(writer.flush(sink), s.owed);
        EXPECT_EQ(writer.owed(), s.owed);
        EXPECT_EQ(sink.take(), s.sent);
    }
}

// Key 3 has no note, so the notes form skips it while the SysEx form still carries its color.
const key_layout_t four = {60, 61, std::nullopt, 63};
constexpr size_t any = ~size_t(0);

// The SysEx message of a matrix, whose bytes the led_sysex tests pin.
midi_bytes_t sysex_of(const std::vector<std::uint8_t>& matrix) {
    auto encoder = make_led_encoder(led_protocol_t::sysex, {}, unsigned(matrix.size()));
    // Dark comes first so that an all-zero matrix works too: encode then finds nothing changed and
    // returns no message, and the one from dark is used instead.
    messages_t dark = encoder->dark();
    messages_t lit = encoder->encode(matrix);
    return (lit.empty() ? dark : lit).at(0);
}

// A message the sink refuses is offered again at the next flush, and what goes out then brings
// the controller to the newest matrix, not to one it missed.
TEST(led_writer, what_the_sink_refuses_stays_owed_until_it_fits) {
    struct case_t {
        const char* what;
        led_protocol_t protocol;
        std::vector<writer_step_t> steps;
    };
    // In the second case note 63 is not sent at all, since its 3 was refused and the newer matrix
    // has it dark. In the last case the controller still shows {1, 0, 0, 0}, so going back to that
    // matrix cancels what was owed.
    const case_t cases[] = {
        {"notes, the rest in order",
         led_protocol_t::notes,
         {{std::vector<std::uint8_t>{1, 2, 3, 3}, 1, {{0x90, 60, 1}}, true},
          {std::nullopt, any, {{0x90, 61, 2}, {0x90, 63, 3}}, false}}},
        {"notes, a newer matrix while owed",
         led_protocol_t::notes,
         {{std::vector<std::uint8_t>{1, 2, 0, 3}, 1, {{0x90, 60, 1}}, true},
          {std::vector<std::uint8_t>{0, 2, 0, 0}, any, {{0x90, 60, 0}, {0x90, 61, 2}}, false}}},
        {"notes, nothing fits for a while",
         led_protocol_t::notes,
         {{std::vector<std::uint8_t>{1, 0, 0, 0}, 0, {}, true},
          {std::nullopt, 0, {}, true},
          {std::nullopt, any, {{0x90, 60, 1}}, false},
          {std::nullopt, any, {}, false}}},
        {"sysex, the newest matrix once",
         led_protocol_t::sysex,
         {{std::vector<std::uint8_t>{1, 0, 0, 0}, 0, {}, true},
          {std::vector<std::uint8_t>{2, 0, 0, 9}, 0, {}, true},
          {std::nullopt, any, {sysex_of({2, 0, 0, 9})}, false}}},
        {"sysex, back to what the controller shows",
         led_protocol_t::sysex,
         {{std::vector<std::uint8_t>{1, 0, 0, 0}, any, {sysex_of({1, 0, 0, 0})}, false},
          {std::vector<std::uint8_t>{2, 0, 0, 0}, 0, {}, true},
          {std::vector<std::uint8_t>{1, 0, 0, 0}, any, {}, false}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto writer = std::make_unique<led_writer_t>(led_format(c.protocol, four, 4));
        run_steps(*writer, c.steps);
    }
}

// The keys go dark under the format the controller was sent, then the matrix goes out under the
// new one, a sink's refusals resumed on either side.
TEST(led_writer, a_new_format_darkens_the_old_way_then_sends_the_new_way) {
    const key_layout_t moved = {70, 71, 72, 73};
    struct case_t {
        const char* what;
        led_format_t from, to;
        std::vector<writer_step_t> steps;
    };
    const std::vector<std::uint8_t> lit = {1, 0, 0, 5};
    // The steps show no matrix: the writer keeps the one it had and sends it again under the new
    // format. Only lit keys are darkened, hence 60 and 63 but not 61. With six keys, the two
    // beyond the matrix go out dark.
    const case_t cases[] = {
        {"a new layout",
         led_format(led_protocol_t::notes, four, 4),
         led_format(led_protocol_t::notes, moved, 4),
         {{std::nullopt,
           any,
           {{0x90, 60, 0}, {0x90, 63, 0}, {0x90, 70, 1}, {0x90, 73, 5}},
           false}}},
        {"sysex to notes",
         led_format(led_protocol_t::sysex, four, 4),
         led_format(led_protocol_t::notes, four, 4),
         {{std::nullopt, any, {sysex_of({0, 0, 0, 0}), {0x90, 60, 1}, {0x90, 63, 5}}, false}}},
        {"notes to sysex",
         led_format(led_protocol_t::notes, four, 4),
         led_format(led_protocol_t::sysex, four, 4),
         {{std::nullopt, any, {{0x90, 60, 0}, {0x90, 63, 0}, sysex_of(lit)}, false}}},
        {"more keys",
         led_format(led_protocol_t::sysex, four, 4),
         led_format(led_protocol_t::sysex, four, 6),
         {{std::nullopt, any, {sysex_of({0, 0, 0, 0}), sysex_of({1, 0, 0, 5, 0, 0})}, false}}},
        {"the same format: no change",
         led_format(led_protocol_t::notes, four, 4),
         led_format(led_protocol_t::notes, four, 4),
         {{std::nullopt, any, {}, false}}},
        {"refused on the way",
         led_format(led_protocol_t::notes, four, 4),
         led_format(led_protocol_t::notes, moved, 4),
         {{std::nullopt, 1, {{0x90, 60, 0}}, true},
          {std::nullopt, 2, {{0x90, 63, 0}, {0x90, 70, 1}}, true},
          {std::nullopt, any, {{0x90, 73, 5}}, false}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto writer = std::make_unique<led_writer_t>(c.from);
        writer->show(lit);
        fixed_sink_t first;
        // The controller must really have been sent the lit matrix under the old format, or there
        // would be nothing to darken.
        ASSERT_FALSE(writer->flush(first));
        writer->set_format(c.to);
        run_steps(*writer, c.steps);
    }
}

// A controller whose picture is not known gets all of it: every key with a note, dark ones
// too, or the matrix again; refusals resume where they stopped, and a change meanwhile is part
// of what goes out.
TEST(led_writer, a_resend_sends_the_whole_picture_once) {
    const key_layout_t moved = {70, 71, 72, 73};
    struct case_t {
        const char* what;
        led_format_t format;
        std::vector<writer_step_t> steps;
    };
    const std::vector<std::uint8_t> lit = {1, 0, 0, 5};
    // Three messages for four keys, because key 3 has no note. Key 2 is dark and still sent, which
    // a normal flush would leave out.
    const messages_t whole = {{0x90, 60, 1}, {0x90, 61, 0}, {0x90, 63, 5}};
    // In the second case key 1 had already gone out with 1, so its change to 2 is sent again ahead
    // of the two keys still waiting. In the third, the new request starts over from key 1 although
    // only note 63 was left.
    const case_t cases[] = {
        {"notes: every key with a note, in key order",
         led_format(led_protocol_t::notes, four, 4),
         {{lit, any, {{0x90, 60, 1}, {0x90, 63, 5}}, false},
          {std::nullopt, any, whole, false, true},
          {std::nullopt, any, {}, false}}},
        {"notes: refused on the way, then resumed",
         led_format(led_protocol_t::notes, four, 4),
         {{lit, any, {{0x90, 60, 1}, {0x90, 63, 5}}, false},
          {std::nullopt, 1, {{0x90, 60, 1}}, true, true},
          {std::vector<std::uint8_t>{2, 0, 0, 5},
           any,
           {{0x90, 60, 2}, {0x90, 61, 0}, {0x90, 63, 5}},
           false}}},
        {"notes: a resend asked again starts again",
         led_format(led_protocol_t::notes, four, 4),
         {{lit, 2, {{0x90, 60, 1}, {0x90, 63, 5}}, false},
          {std::nullopt, 2, {{0x90, 60, 1}, {0x90, 61, 0}}, true, true},
          {std::nullopt, any, whole, false, true}}},
        {"notes: a dark picture is sent dark",
         led_format(led_protocol_t::notes, moved, 4),
         {{std::nullopt,
           any,
           {{0x90, 70, 0}, {0x90, 71, 0}, {0x90, 72, 0}, {0x90, 73, 0}},
           false,
           true}}},
        {"sysex: the same matrix again",
         led_format(led_protocol_t::sysex, four, 4),
         {{lit, any, {sysex_of(lit)}, false},
          {std::nullopt, 0, {}, true, true},
          {std::nullopt, any, {sysex_of(lit)}, false},
          {std::nullopt, any, {}, false}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto writer = std::make_unique<led_writer_t>(c.format);
        run_steps(*writer, c.steps);
    }
}

TEST(led_writer, a_resend_over_a_new_format_sends_the_new_format_whole) {
    auto writer = std::make_unique<led_writer_t>(led_format(led_protocol_t::notes, four, 4));
    writer->show(std::vector<std::uint8_t>{1, 0, 0, 0});
    fixed_sink_t first;
    ASSERT_FALSE(writer->flush(first));
    writer->set_format(led_format(led_protocol_t::notes, {70, 71}, 2));
    // The resend widens both halves. The old format darkens 60, 61 and 63 although only 60 was
    // lit, and the new one sends both of its keys, the dark 71 included. The matrix is cut to the
    // two keys of the new format.
    writer->resend();
    run_steps(*writer,
              {{std::nullopt,
                any,
                {{0x90, 60, 0}, {0x90, 61, 0}, {0x90, 63, 0}, {0x90, 70, 1}, {0x90, 71, 0}},
                false}});
}

// A writer made without a format sends nothing until it has one, and a format set before
// anything was sent has nothing to darken.
TEST(led_writer, the_first_format_has_nothing_to_darken) {
    auto writer = std::make_unique<led_writer_t>();
    fixed_sink_t sink;
    writer->show(std::vector<std::uint8_t>{1, 0, 0, 5});
    // Without a format nothing counts as owed, even though a matrix has been shown.
    EXPECT_FALSE(writer->flush(sink));
    EXPECT_EQ(sink.take(), messages_t{});
    writer->set_format(led_format(led_protocol_t::sysex, four, 4));
    // The matrix shown before there was a format was kept and goes out now, with no dark message
    // ahead of it.
    EXPECT_FALSE(writer->flush(sink));
    EXPECT_EQ(sink.take(), messages_t{sysex_of({1, 0, 0, 5})});
}

} // namespace
} // namespace keyglow_core

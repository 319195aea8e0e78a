// Reading MIDI on an input wire: which items are note messages, the held notes, and the trace of
// every item.

#include "keyglow_internal_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace kgtest;

using item_t = std::optional<bytes_t>; // nullopt: an item that is not a blob

// Keys 1 and 2 are mapped to notes 61 and 63 (MIDI 0x3c, 0x3e); channel 1 is green, channel 2
// red, channel 6 orange.
void setup(chain_t& k) {
    k.open("1");
    k.agent->set_note_for_key(1, 61, false);
    k.agent->set_note_for_key(2, 63, true);
    k.agent->set_channel_color(1, green);
    k.agent->set_channel_color(2, red);
    k.agent->set_channel_color(6, orange);
}

void play(chain_t& k, const item_t& item) {
    if (item)
        k.send("1", *item);
    else
        k.send_null("1");
}

TEST(keyglow_midi, which_items_light_keys) {
    struct midi_case_t {
        const char* name;
        std::vector<item_t> items;
        blobs_t sent;
    };
    const midi_case_t cases[] = {
        {"note-on, channel 1", {bytes_t{0x90, 0x3c, 0x64}}, {{green, 0, 0, 0}}},
        {"note-on, channel 6", {bytes_t{0x95, 0x3c, 0x64}}, {{orange, 0, 0, 0}}},
        {"note-on, channel without colour", {bytes_t{0x9f, 0x3c, 0x64}}, {}},
        {"another note", {bytes_t{0x90, 0x3e, 0x64}}, {{0, green, 0, 0}}},
        {"an unmapped note", {bytes_t{0x90, 0x40, 0x64}}, {}},
        {"note-off",
         {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x80, 0x3c, 0x40}},
         {{green, 0, 0, 0}, {0, 0, 0, 0}}},
        {"note-on with velocity 0 is a note-off",
         {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x90, 0x3c, 0x00}},
         {{green, 0, 0, 0}, {0, 0, 0, 0}}},
        {"velocity does not matter",
         {bytes_t{0x90, 0x3c, 0x01}, bytes_t{0x90, 0x3e, 0x7f}},
         {{green, 0, 0, 0}, {green, green, 0, 0}}},
        {"a note-on on keys already lit sends nothing more",
         {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x90, 0x3c, 0x64}},
         {{green, 0, 0, 0}}},
        {"a note-off on another channel darkens the key",
         {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x81, 0x3c, 0x40}},
         {{green, 0, 0, 0}, {0, 0, 0, 0}}},
        {"the last note-on on a key wins",
         {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x91, 0x3c, 0x64}},
         {{green, 0, 0, 0}, {red, 0, 0, 0}}},
        {"controller change", {bytes_t{0xb0, 0x3c, 0x64}}, {}},
        {"polyphonic pressure", {bytes_t{0xa0, 0x3c, 0x64}}, {}},
        {"clock tick", {bytes_t{0xf8}}, {}},
        {"running status is not read",
         {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x3e, 0x64}},
         {{green, 0, 0, 0}}},
        {"only the first message of a blob",
         {bytes_t{0x90, 0x3c, 0x64, 0x90, 0x3e, 0x64}},
         {{green, 0, 0, 0}}},
        {"note-on without velocity", {bytes_t{0x90, 0x3c}}, {}},
        {"note-off without velocity",
         {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x80, 0x3c}},
         {{green, 0, 0, 0}, {0, 0, 0, 0}}},
        {"note-off without velocity for a note not held", {bytes_t{0x80, 0x3c}}, {}},
        {"note-off status alone", {bytes_t{0x90, 0x3c, 0x64}, bytes_t{0x80}}, {{green, 0, 0, 0}}},
        {"status byte alone", {bytes_t{0x90}}, {}},
        {"empty blob", {bytes_t{}}, {}},
        {"not a blob", {std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain_t k;
        setup(k);
        for (const auto& item : c.items)
            play(k, item);
        EXPECT_EQ(k.take("1"), c.sent);
    }
}

TEST(keyglow_midi, every_item_is_traced_and_only_note_messages_go_further) {
    const lines_t note_road = {"enter keyglow_t::impl_t transpose",
                               "enter keyglow_t::impl_t refresh_color_for_keys_from_midi",
                               "enter keyglow_wire_t refresh_led_matrix",
                               "enter keyglow_wire_t send_led_matrix"};
    struct trace_case_t {
        const char* name;
        item_t item;
        lines_t after_header;
    };
    const trace_case_t cases[] = {
        {"note-on",
         bytes_t{0x90, 0x3c, 0x64},
         {"data[0]: 144", "data[1]: 60", "data[2]: 100", note_road[0], note_road[1], note_road[2],
          note_road[3]}},
        {"note-on that changes no key",
         bytes_t{0x90, 0x40, 0x64},
         {"data[0]: 144", "data[1]: 64", "data[2]: 100", note_road[0], note_road[1]}},
        {"controller change",
         bytes_t{0xb0, 0x07, 0x7f},
         {"data[0]: 176", "data[1]: 7", "data[2]: 127"}},
        {"running status", bytes_t{0x3c, 0x64}, {"data[0]: 60", "data[1]: 100"}},
        {"short note-on", bytes_t{0x90, 0x3c}, {"data[0]: 144", "data[1]: 60"}},
        {"note-off without velocity",
         bytes_t{0x80, 0x3c},
         {"data[0]: 128", "data[1]: 60", note_road[0], note_road[1]}},
        {"status alone", bytes_t{0x80}, {"data[0]: 128"}},
        {"empty blob", bytes_t{}, {}},
        {"not a blob", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain_t k;
        setup(k);
        size_t mark = k.mark();
        play(k, c.item);
        lines_t expected = {"enter keyglow_wire_t process",
                            "input_signal1 timestamp: " + std::to_string(k.now)};
        expected.insert(expected.end(), c.after_header.begin(), c.after_header.end());
        EXPECT_EQ(k.since(mark), expected);
    }
}

TEST(keyglow_midi, items_of_other_signals_are_traced_and_ignored) {
    // The wire reads signal 1 only, so only a direct call shows what process does with another.
    impl_chain_t k;
    k.open("1");
    k.agent->set_note_for_key(1, 61, true);
    k.agent->set_channel_color(2, red);
    simpleagent_wire_t* wire = k.wire("1");
    ASSERT_NE(wire, nullptr);
    const bytes_t bytes = {0x91, 0x3c, 0x64};
    size_t mark = k.mark();
    wire->process(2, tavw::makeblob_nb(5, bytes.data(), 3), 7);
    EXPECT_EQ(k.since(mark), (lines_t{"enter keyglow_wire_t process", "input_signal2 timestamp: 7",
                                      "data[0]: 145", "data[1]: 60", "data[2]: 100"}));
    EXPECT_TRUE(k.agent->active_notes_.empty());
    EXPECT_TRUE(k.take("1").empty());
}

TEST(keyglow_midi, a_note_released_as_often_as_struck_or_less_is_no_longer_held) {
    // A channel colour change re-applies the held notes; it shows whether 61 is still held.
    struct hold_case_t {
        unsigned strikes, releases;
        bool held;
    };
    const hold_case_t cases[] = {{1, 0, true}, {1, 1, false}, {2, 1, false}, {2, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strikes << " on, " << c.releases << " off");
        chain_t k;
        setup(k);
        for (unsigned i = 0; i < c.strikes; ++i)
            k.send("1", note_on(61));
        for (unsigned i = 0; i < c.releases; ++i)
            k.send("1", note_off(61));
        k.take("1");
        k.agent->set_channel_color(1, orange);
        EXPECT_EQ(k.take("1"), (c.held ? blobs_t{{orange, 0, 0, 0}} : blobs_t{}));
    }
}

TEST(keyglow_midi, a_note_held_on_another_channel_relights_only_when_notes_are_reapplied) {
    chain_t k;
    setup(k);
    k.send("1", note_on(61, 1));
    k.send("1", note_on(61, 2));
    k.send("1", note_off(61, 2));
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}, {red, 0, 0, 0}, {0, 0, 0, 0}}));
    k.agent->set_channel_color(9, orange);
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}}));
}

TEST(keyglow_midi, a_note_struck_again_while_held_shows_its_latest_channel_when_reapplied) {
    chain_t k;
    setup(k);
    k.send("1", note_on(61, 1));
    k.send("1", note_on(61, 2));
    k.send("1", note_on(61, 1));
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}, {red, 0, 0, 0}, {green, 0, 0, 0}}));
    k.agent->set_channel_color(9, orange);
    EXPECT_TRUE(k.take("1").empty()) << "channel 1's strike is the latest: the key stays green";
    k.agent->set_channel_color(1, orange);
    EXPECT_EQ(k.take("1"), (blobs_t{{orange, 0, 0, 0}}));
}

TEST(keyglow_midi, held_notes_are_shared_by_the_wires) {
    chain_t k;
    setup(k);
    k.open("2");
    k.send("1", note_on(61));
    k.send("2", note_off(61));
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}}));
    EXPECT_TRUE(k.take("2").empty()) << "wire 2 never showed the note";
    k.agent->set_channel_color(1, orange);
    EXPECT_TRUE(k.take("2").empty()) << "the note-off on wire 2 released it";
}

} // namespace

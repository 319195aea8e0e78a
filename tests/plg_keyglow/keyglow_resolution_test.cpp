// Which colour a key shows: sources, priorities, colour enables, the master switch, the matrix
// format and the transposition of notes before they reach keys.

#include "keyglow_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace kgtest;

// The three places a key's colour can come from. Unscoped, so the case table can write a change as
// {midi, orange, false}.
enum source_t { midi, notes, keys };

// One colour switched on or off for one source. Enables are kept per source: with colour 4 enabled
// for midi, a direct key holding 4 still stays dark.
struct enable_change_t {
    source_t source;
    unsigned color;
    bool on;
};

// Key 1 is mapped to note 61; each source may give it a colour.
struct resolution_case_t {
    const char* name;
    // The lowest of levels 1 to 3 at which a source joins in. At equal level midi goes before
    // notes and notes before keys. With 1, 2, 0 midi and the direct key both join at level 1, so
    // midi's green wins over red; a source at 4 or above joins at no level.
    unsigned midi_prio, notes_prio, keys_prio;
    unsigned midi_color, note_color, key_color; // 0: the source gives key 1 nothing
    std::vector<enable_change_t> enables;
    bool enabled;
    // The expected matrix byte of key 1. A colour above 255 appears here as its low byte, so 257
    // is expected as 1 and 256 as 0, which looks the same as dark.
    unsigned char shown;
};

// Turns one table entry into the setter for its source, so that a case can mix changes to
// different sources in one list.
void set_enable_for(keyglow_plg::keyglow_t& a, const enable_change_t& e) {
    switch (e.source) {
    case midi:
        a.set_enable_midi_for_color(e.color, e.on);
        break;
    case notes:
        a.set_enable_direct_notes_for_color(e.color, e.on);
        break;
    case keys:
        a.set_enable_direct_keys_for_color(e.color, e.on);
        break;
    }
}

TEST(keyglow_resolution, one_colour_per_key_by_priority_enables_and_master_switch) {
    // Columns: name, priorities and then colours in the order midi, notes, keys, the enable
    // changes, the master switch, and the byte expected for key 1.
    const resolution_case_t cases[] = {
        {"no source: dark", 1, 2, 3, 0, 0, 0, {}, true, 0},
        {"midi alone", 1, 2, 3, green, 0, 0, {}, true, green},
        {"direct note alone", 1, 2, 3, 0, orange, 0, {}, true, orange},
        {"direct key alone", 1, 2, 3, 0, 0, red, {}, true, red},
        {"initial priorities: midi over key", 1, 2, 3, green, 0, red, {}, true, green},
        {"initial priorities: note over key", 1, 2, 3, 0, orange, red, {}, true, orange},
        {"direct notes first", 2, 1, 3, green, orange, red, {}, true, orange},
        {"direct keys first", 3, 2, 1, green, orange, red, {}, true, red},
        {"equal priorities: midi first", 1, 1, 1, green, orange, red, {}, true, green},
        {"equal priorities: notes before keys", 1, 1, 1, 0, orange, red, {}, true, orange},
        {"priority 0 acts like 1", 1, 2, 0, green, 0, red, {}, true, green},
        {"priority 4 silences midi", 4, 2, 3, green, 0, red, {}, true, red},
        {"priority 4 silences the only source", 1, 2, 4, 0, 0, red, {}, true, 0},
        {"all priorities above 3", 4, 5, 9, green, orange, red, {}, true, 0},
        {"midi colour disabled: next source",
         1,
         2,
         3,
         orange,
         0,
         red,
         {{midi, orange, false}},
         true,
         red},
        {"midi colour disabled, nothing else",
         1,
         2,
         3,
         orange,
         0,
         0,
         {{midi, orange, false}},
         true,
         0},
        {"note colour disabled", 1, 2, 3, 0, orange, red, {{notes, orange, false}}, true, red},
        {"disabling another colour changes nothing",
         1,
         2,
         3,
         green,
         0,
         0,
         {{midi, red, false}},
         true,
         green},
        {"colour 4 stays dark unless enabled", 1, 2, 3, 0, 0, 4, {}, true, 0},
        {"colour 4 enabled for keys", 1, 2, 3, 0, 0, 4, {{keys, 4, true}}, true, 4},
        {"colour 4 enabled for another source only", 1, 2, 3, 0, 0, 4, {{midi, 4, true}}, true, 0},
        {"colour 4 from a channel", 1, 2, 3, 4, 0, 0, {{midi, 4, true}}, true, 4},
        {"colour 200 enabled", 1, 2, 3, 0, 200, 0, {{notes, 200, true}}, true, 200},
        {"colour 257 carries its low byte", 1, 2, 3, 0, 0, 257, {{keys, 257, true}}, true, 1},
        {"colour 256 carries its low byte", 1, 2, 3, 0, 0, 256, {{keys, 256, true}}, true, 0},
        {"master switch off", 1, 2, 3, green, orange, red, {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Priorities and enables stay in the agent once set, so a chain shared between cases would
        // carry one case's settings into the next.
        chain_t k;
        k.open("1");
        // Struck notes and direct notes reach key 1 through this mapping; set_key addresses the
        // key itself and does not need it.
        k.agent->set_note_for_key(1, 61, true);
        k.agent->set_midi_prio(c.midi_prio);
        k.agent->set_direct_notes_prio(c.notes_prio);
        k.agent->set_direct_keys_prio(c.keys_prio);
        for (const auto& e : c.enables)
            set_enable_for(*k.agent, e);
        // With colour 0 no note is struck at all, so the case tests an absent source and not a
        // held note on a dark channel.
        if (c.midi_color) {
            k.agent->set_channel_color(1, c.midi_color);
            k.send("1", note_on(61));
        }
        if (c.note_color)
            k.agent->set_note(61, c.note_color);
        if (c.key_color)
            k.agent->set_key(1, c.key_color);
        // Set last, so that in the switched-off case the key is already lit and has to be
        // darkened.
        k.agent->set_enable(c.enabled);
        // The three zeros matter too: no setting for key 1 may light a neighbour.
        EXPECT_EQ(k.shown("1", 4), (bytes_t{c.shown, 0, 0, 0}));
    }
}

TEST(keyglow_resolution, a_released_note_leaves_the_key_to_the_next_source) {
    chain_t k;
    k.open("1");
    k.agent->set_note_for_key(1, 61, true);
    k.agent->set_channel_color(1, green);
    k.agent->set_key(1, red);
    // take hands over the matrices sent since the last take. Mapping the note and colouring the
    // channel changed no key, so set_key accounts for the single one here.
    EXPECT_EQ(k.take("1"), (blobs_t{{red, 0, 0, 0}}));
    k.send("1", note_on(61));
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}}));
    // The direct key's red stayed stored beneath the midi colour, so it comes back without another
    // set_key.
    k.send("1", note_off(61));
    EXPECT_EQ(k.take("1"), (blobs_t{{red, 0, 0, 0}}));
}

TEST(keyglow_resolution, matrix_is_one_byte_per_key_and_only_keys_in_range_show) {
    chain_t k;
    k.open("1");
    k.agent->set_key(2, red);
    EXPECT_EQ(k.take("1"), (blobs_t{{0, red, 0, 0}}));
    // Marked after the first set_key, so the trace compared below covers just the two calls with
    // keys out of range.
    size_t mark = k.mark();
    // The chain has four keys, so 0 and 5 are the nearest values outside the matrix on either
    // side.
    k.agent->set_key(0, red);
    k.agent->set_key(5, red);
    EXPECT_TRUE(k.take("1").empty());
    // Both were stored and refreshed; the matrix just did not change.
    EXPECT_EQ(k.since(mark),
              (lines_t{"enter keyglow_t::impl_t set_key",
                       "enter keyglow_t::impl_t trigger_refresh_matrix",
                       "enter keyglow_wire_t refresh_led_matrix", "enter keyglow_t::impl_t set_key",
                       "enter keyglow_t::impl_t trigger_refresh_matrix",
                       "enter keyglow_wire_t refresh_led_matrix"}));
}

TEST(keyglow_resolution, matrix_blob_has_time_zero_on_signal_one) {
    chain_t k;
    k.open("1");
    k.send("1", {0xf8}); // moves time on, so that a time of 0 is not just the start
    k.agent->set_key(1, green);
    k.take("1");
    std::vector<flowtest::record_t> items;
    // The log can hold records of other kinds, so the items are picked out before they are
    // counted.
    for (const auto& r : k.down.log)
        if (r.kind == flowtest::record_t::item)
            items.push_back(r);
    // An assertion that stops the test, because items[0] must not be read from an empty vector.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, "1");
    EXPECT_EQ(items[0].signal, 1u);
    EXPECT_EQ(items[0].time, 0u);
}

TEST(keyglow_resolution, no_keys_no_matrix_ever) {
    // With zero keys, the calls below give a colour through a note and a direct key and then flip
    // the master switch, so several routes to a refresh are tried.
    chain_t k(0);
    k.open("1");
    k.agent->set_note_for_key(1, 61, true);
    k.agent->set_channel_color(1, green);
    k.agent->set_key(1, red);
    k.send("1", note_on(61));
    k.agent->set_enable(false);
    EXPECT_TRUE(k.take("1").empty());
    // Stricter than finding nothing sent: the wire's send method must not even be entered.
    for (const auto& line : k.trace.lines)
        EXPECT_NE(line, "enter keyglow_wire_t send_led_matrix");
}

TEST(keyglow_resolution, a_colour_above_255_is_not_resent_by_every_refresh) {
    // The kept byte is what was sent, so an unchanged key is not taken for a changed one.
    chain_t k;
    k.open("1");
    // Without these enables both colours would be refused and the keys would stay dark, whatever
    // is done with the low byte.
    k.agent->set_enable_direct_keys_for_color(257, true);
    k.agent->set_enable_direct_keys_for_color(256, true);
    k.agent->set_key(1, 257);
    EXPECT_EQ(k.take("1"), (blobs_t{{1, 0, 0, 0}}));
    // 256 has the low byte 0, which key 2 already shows, so even this first set_key sends nothing.
    // Comparing the full 256 with a kept 0 would report a change at each refresh.
    k.agent->set_key(2, 256);
    // Both calls change a stored priority and so cause a refresh, while the direct keys remain the
    // one source with colours.
    k.agent->set_midi_prio(2);
    k.agent->set_direct_notes_prio(1);
    EXPECT_TRUE(k.take("1").empty());
}

TEST(keyglow_resolution, a_priority_change_that_keeps_every_winner_sends_nothing) {
    chain_t k;
    k.open("1");
    k.agent->set_key(1, red);
    k.take("1");
    // Red now wins at level 1 instead of level 3. The level that decides has changed, but the byte
    // has not.
    k.agent->set_direct_keys_prio(1);
    k.agent->set_midi_prio(3);
    EXPECT_TRUE(k.take("1").empty());
}

// A note, moved by the transposition, lights the keys mapped to the moved note; a moved note
// outside 1..127 counts as note 0.
TEST(keyglow_resolution, transposition_bounds) {
    struct transpose_case_t {
        int transpose;
        unsigned note, lands_on;
    };
    // The range applies to the moved note, not the struck one: 128 moved by -1 is 127 and counts,
    // while 116 moved by 12 is 128 and becomes 0. In the last row the sum does not fit a 32-bit
    // int and must still end as note 0.
    const transpose_case_t cases[] = {
        {0, 1, 1},    {0, 61, 61},    {0, 127, 127},      {0, 128, 0}, {12, 115, 127},
        {12, 116, 0}, {-12, 13, 1},   {-12, 12, 0},       {-12, 5, 0}, {-200, 61, 0},
        {1, 127, 0},  {-1, 128, 127}, {2147483647, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "transpose " << c.transpose << " note " << c.note);
        chain_t k;
        k.open("1");
        k.agent->set_transpose(c.transpose);
        k.agent->set_note_for_key(1, c.lands_on, false);
        // Key 2 listens to the unmoved note, so a note that skipped the transposition would light
        // it. Where both notes are equal the mapping is left out, since key 2 would then rightly
        // light as well.
        if (c.lands_on != c.note)
            k.agent->set_note_for_key(2, c.note, false);
        k.agent->set_channel_color(1, green);
        k.send("1", note_on(c.note));
        EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}})) << "held note";
        // Released first, because at the initial priorities the held note's green would hide the
        // direct note's red. The release accounts for the dark matrix in the next expectation.
        k.send("1", note_off(c.note));
        k.agent->set_note(c.note, red);
        EXPECT_EQ(k.take("1"), (blobs_t{{0, 0, 0, 0}, {red, 0, 0, 0}})) << "direct note";
    }
}

TEST(keyglow_resolution, transposing_a_held_note_out_of_range_makes_it_note_zero) {
    chain_t k;
    k.open("1");
    // The three keys catch the three places the held note can land: unmoved on 61, out of range on
    // 0, and moved by 10 on 71.
    k.agent->set_note_for_key(1, 61, false);
    k.agent->set_note_for_key(2, 0, false);
    k.agent->set_note_for_key(3, 71, true);
    k.agent->set_channel_color(1, green);
    k.send("1", note_on(61));
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}}));
    k.agent->set_transpose(10);
    EXPECT_EQ(k.take("1"), (blobs_t{{0, 0, green, 0}}));
    // 61 + 67 is 128, one past the top of the range, so the light moves to the key on note 0.
    k.agent->set_transpose(67);
    EXPECT_EQ(k.take("1"), (blobs_t{{0, green, 0, 0}}));
    // 61 - 61 is 0, so the note stays on key 2 and the matrix does not change.
    k.agent->set_transpose(-61);
    EXPECT_TRUE(k.take("1").empty()) << "note 0 from below, too";
    // Each transposition starts from the note as struck, not from where it last landed. Otherwise
    // a note that had become 0 could not find its way back to 61.
    k.agent->set_transpose(0);
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}}));
}

} // namespace

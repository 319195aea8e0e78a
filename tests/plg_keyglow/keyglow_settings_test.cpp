// Setting changes: what each setter recomputes, when it refreshes, and which wire it refreshes.

#include "keyglow_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kgtest;

using keyglow_plg::keyglow_t;

// The trace line of the agent's own refresh. It appears even when no wire is there to be
// refreshed; a wire that is reached adds its refresh_led_matrix line after it.
const std::string refreshed = "enter keyglow_t::impl_t trigger_refresh_matrix";

TEST(keyglow_settings, storing_the_value_held_traces_and_does_nothing_else) {
    struct same_case_t {
        const char* name;
        std::function<void(keyglow_t&)> set;
        // The bare method name; the comparison below puts the common prefix in front.
        const char* trace;
    };
    // Every value below is the one the agent holds already (the initial one).
    const same_case_t cases[] = {
        {"midi priority", [](keyglow_t& a) { a.set_midi_prio(1); }, "set_midi_prio"},
        {"direct notes priority", [](keyglow_t& a) { a.set_direct_notes_prio(2); },
         "set_direct_notes_prio"},
        {"direct keys priority", [](keyglow_t& a) { a.set_direct_keys_prio(3); },
         "set_direct_keys_prio"},
        {"master switch", [](keyglow_t& a) { a.set_enable(true); }, "set_enable"},
        {"key never set, colour 0", [](keyglow_t& a) { a.set_key(3, 0); }, "set_key"},
        {"direct keys colour enable",
         [](keyglow_t& a) { a.set_enable_direct_keys_for_color(red, true); },
         "set_enable_direct_keys_for_color"},
        {"direct notes colour enable",
         [](keyglow_t& a) { a.set_enable_direct_notes_for_color(orange, true); },
         "set_enable_direct_notes_for_color"},
        {"midi colour enable", [](keyglow_t& a) { a.set_enable_midi_for_color(green, true); },
         "set_enable_midi_for_color"},
        {"colour never enabled, false", [](keyglow_t& a) { a.set_enable_midi_for_color(7, false); },
         "set_enable_midi_for_color"},
        {"note never set, colour 0", [](keyglow_t& a) { a.set_note(61, 0); }, "set_note"},
        {"channel never set, colour 0", [](keyglow_t& a) { a.set_channel_color(1, 0); },
         "set_channel_color"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain_t k;
        k.open("1");
        k.agent->set_note_for_key(1, 61, true);
        // Channel 2 is used because one case needs channel 1 never to have been given a colour.
        k.agent->set_channel_color(2, green);
        k.send("1", note_on(61, 2));
        // Confirms that the held note lit key 1, and empties the list so that the later take sees
        // just what the setter sent.
        ASSERT_EQ(k.take("1").size(), 1u);
        size_t mark = k.mark();
        c.set(*k.agent);
        // The trace must hold this one line. A refresh that found nothing to send would pass the
        // matrix check below, but fail here.
        EXPECT_EQ(k.since(mark), lines_t{std::string("enter keyglow_t::impl_t ") + c.trace});
        EXPECT_TRUE(k.take("1").empty());
    }
}

TEST(keyglow_settings, a_changed_value_refreshes_and_sends_what_changed) {
    struct change_case_t {
        const char* name;
        std::function<void(keyglow_t&)> set;
        // The matrices expected after the call, each complete with all four keys. An empty list
        // means that nothing visible changed, not that no refresh took place.
        blobs_t sent;
    };
    // Key 1 shows green from a held note on channel 2; key 2 is red as a direct key.
    const change_case_t cases[] = {
        {"midi silenced", [](keyglow_t& a) { a.set_midi_prio(4); }, {{0, red, 0, 0}}},
        {"direct keys silenced",
         [](keyglow_t& a) { a.set_direct_keys_prio(4); },
         {{green, 0, 0, 0}}},
        {"direct notes priority, no direct note",
         [](keyglow_t& a) { a.set_direct_notes_prio(0); },
         {}},
        {"master switch off", [](keyglow_t& a) { a.set_enable(false); }, {{0, 0, 0, 0}}},
        {"a key", [](keyglow_t& a) { a.set_key(4, orange); }, {{green, red, 0, orange}}},
        {"a key back to dark", [](keyglow_t& a) { a.set_key(2, 0); }, {{green, 0, 0, 0}}},
        {"red off for direct keys",
         [](keyglow_t& a) { a.set_enable_direct_keys_for_color(red, false); },
         {{green, 0, 0, 0}}},
        {"green off for midi",
         [](keyglow_t& a) { a.set_enable_midi_for_color(green, false); },
         {{0, red, 0, 0}}},
        {"a colour nobody shows",
         [](keyglow_t& a) { a.set_enable_direct_notes_for_color(9, true); },
         {}},
        {"the held note's channel",
         [](keyglow_t& a) { a.set_channel_color(2, orange); },
         {{orange, red, 0, 0}}},
        {"a channel without held notes", [](keyglow_t& a) { a.set_channel_color(1, orange); }, {}},
        {"a direct note on a mapped key",
         [](keyglow_t& a) { a.set_note(63, orange); },
         {{green, red, orange, 0}}},
        {"a direct note no key is mapped to", [](keyglow_t& a) { a.set_note(99, orange); }, {}},
        {"transposition", [](keyglow_t& a) { a.set_transpose(2); }, {{0, red, green, 0}}},
        {"the same transposition", [](keyglow_t& a) { a.set_transpose(0); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain_t k;
        k.open("1");
        k.agent->set_note_for_key(1, 61, false);
        // Key 3 starts dark and serves two cases: the direct note on 63, and the transposition by
        // 2, which moves the held 61 to 63 and so the green from key 1 to key 3.
        k.agent->set_note_for_key(3, 63, true);
        k.agent->set_channel_color(2, green);
        k.send("1", note_on(61, 2));
        k.agent->set_key(2, red);
        // One matrix for the struck note and one for the red key. Taking them here leaves just the
        // tested change for the comparison.
        ASSERT_EQ(k.take("1").size(), 2u);
        c.set(*k.agent);
        EXPECT_EQ(k.take("1"), c.sent);
    }
}

TEST(keyglow_settings, settings_before_any_note_show_with_the_first_note) {
    chain_t k;
    k.open("1");
    // The colour is stored by note, even though no key is mapped to it yet.
    k.agent->set_note(61, orange);
    k.agent->set_channel_color(1, green);
    EXPECT_TRUE(k.take("1").empty()) << "no key is mapped to 61 and no note is held";
    // Mapping with a refresh has to look up colours that are already there, so the stored orange
    // shows at once.
    k.agent->set_note_for_key(2, 61, true);
    EXPECT_EQ(k.take("1"), (blobs_t{{0, orange, 0, 0}}));
    // At the initial priorities midi comes before direct notes, so green covers the orange.
    k.send("1", note_on(61));
    EXPECT_EQ(k.take("1"), (blobs_t{{0, green, 0, 0}}));
}

TEST(keyglow_settings, set_transpose_rebuilds_both_derived_colours_in_order) {
    chain_t k;
    k.open("1");
    k.agent->set_note_for_key(1, 61, false);
    // Key 2 sits on note 0, where notes moved out of range collect; this makes visible which of
    // several colliding notes wins.
    k.agent->set_note_for_key(2, 0, true);
    k.agent->set_channel_color(1, green);
    k.agent->set_channel_color(2, red);
    k.send("1", note_on(61, 1));
    k.send("1", note_on(62, 2));
    k.agent->set_note(120, green);
    k.agent->set_note(121, orange);
    EXPECT_EQ(k.shown("1", 4), (bytes_t{green, 0, 0, 0}));
    // Out of range, every note lands on note 0: the newer held note and the higher direct note
    // win key 2.
    k.agent->set_transpose(100);
    EXPECT_EQ(k.shown("1", 4), (bytes_t{0, red, 0, 0}));
    // With midi silenced, the direct-note colours beneath show: 120 and 121 both became note 0,
    // and the orange of 121 won.
    k.agent->set_midi_prio(4);
    EXPECT_EQ(k.shown("1", 4), (bytes_t{0, orange, 0, 0}));
    // Back in range, nothing of the old colours is left on key 2.
    k.agent->set_transpose(0);
    EXPECT_EQ(k.shown("1", 4), (bytes_t{0, 0, 0, 0}));
    k.agent->set_midi_prio(1);
    EXPECT_EQ(k.shown("1", 4), (bytes_t{green, 0, 0, 0}));

    // The transposition is already 0 here, so the trace shows what setting an unchanged value
    // does.
    size_t mark = k.mark();
    k.agent->set_transpose(0);
    // Four pairs of transposing and recolouring: the held notes 61 and 62 come first, then the
    // direct notes 120 and 121. The keys are refreshed once, after all four, so no half-rebuilt
    // state is sent.
    const lines_t expected = {
        "enter keyglow_t::impl_t set_transpose",
        "enter keyglow_t::impl_t transpose",
        "enter keyglow_t::impl_t refresh_color_for_keys_from_midi",
        "enter keyglow_t::impl_t transpose",
        "enter keyglow_t::impl_t refresh_color_for_keys_from_midi",
        "enter keyglow_t::impl_t transpose",
        "enter keyglow_t::impl_t refresh_color_for_keys_from_direct_note",
        "enter keyglow_t::impl_t transpose",
        "enter keyglow_t::impl_t refresh_color_for_keys_from_direct_note",
        refreshed,
        "enter keyglow_wire_t refresh_led_matrix",
    };
    EXPECT_EQ(k.since(mark), expected) << "the same value rebuilds all the same";
    EXPECT_TRUE(k.take("1").empty());
}

TEST(keyglow_settings, mapping_keys_to_notes) {
    struct map_t {
        unsigned key, note;
        // False stores the mapping but leaves the matrix as it is until some later refresh.
        bool refresh;
    };
    struct mapping_case_t {
        const char* name;
        std::vector<map_t> maps;
        // A note struck after the mappings, or 0 for none. Note 61 stays held either way.
        unsigned struck;
        bytes_t shown;
    };
    // Channel 1 is green; note 61 is held before the mapping changes, the struck note after.
    const mapping_case_t cases[] = {
        {"a key follows its newest note, struck old",
         {{1, 61, true}, {1, 63, true}},
         0,
         {0, 0, 0, 0}},
        {"a key follows its newest note, struck new",
         {{1, 61, true}, {1, 63, true}},
         63,
         {green, 0, 0, 0}},
        {"two keys on one note", {{1, 63, true}, {3, 63, true}}, 63, {green, 0, green, 0}},
        {"a held note's new key lights on refresh", {{2, 61, true}}, 0, {0, green, 0, 0}},
        {"without refresh the lights stay", {{2, 61, false}}, 0, {0, 0, 0, 0}},
        {"a later refresh brings them up to date",
         {{2, 61, false}, {4, 70, true}},
         0,
         {0, green, 0, 0}},
        {"moving a lit key without refresh keeps it lit",
         {{1, 61, true}, {1, 63, false}},
         0,
         {green, 0, 0, 0}},
        {"the same mapping twice", {{1, 61, true}, {1, 61, true}}, 0, {green, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain_t k;
        k.open("1");
        k.agent->set_channel_color(1, green);
        // Struck before any key is mapped to it, so the mappings below must find the colour of a
        // note that is already held.
        k.send("1", note_on(61));
        for (const auto& m : c.maps)
            k.agent->set_note_for_key(m.key, m.note, m.refresh);
        if (c.struck)
            k.send("1", note_on(c.struck));
        // Compares the newest matrix, not the list of those sent, so the steps in between do not
        // count.
        EXPECT_EQ(k.shown("1", 4), c.shown);
    }
}

TEST(keyglow_settings, deferred_mappings_end_as_if_each_had_refreshed) {
    struct map_t {
        unsigned key, note;
    };
    // Keys 1 and 2 are mapped twice, and the later mapping must win. The final state is 1 on 63, 2
    // on 64, 3 on 0 and 4 on 62.
    const map_t maps[] = {{1, 61}, {2, 61}, {1, 63}, {3, 0}, {4, 62}, {2, 64}};
    auto run = [&](bool defer) {
        chain_t k;
        k.open("1");
        k.agent->set_channel_color(1, green);
        k.agent->set_note(62, red);
        k.send("1", note_on(61));
        k.send("1", note_on(64));
        // Moves the sounding notes away from the numbers they were given: held 61 and 64 count as
        // 62 and 65, and direct note 62 as 63.
        k.agent->set_transpose(1);
        const size_t n = std::size(maps);
        // In the deferred run the last mapping alone refreshes, and it must bring the keys of all
        // earlier mappings up to date.
        for (size_t i = 0; i < n; ++i)
            k.agent->set_note_for_key(maps[i].key, maps[i].note, !defer || i + 1 == n);
        return k.shown("1", 4);
    };
    EXPECT_EQ(run(true), run(false));
    // Equality alone would let both runs be wrong in the same way. Key 1 on 63 gets the direct
    // red, key 4 on 62 the held green, and nothing sounds on 64 or 0.
    EXPECT_EQ(run(false), (bytes_t{red, 0, 0, green}));
}

TEST(keyglow_settings, master_switch_darkens_holds_and_restores) {
    chain_t k;
    k.open("1");
    k.agent->set_note_for_key(1, 61, true);
    k.agent->set_channel_color(1, green);
    k.send("1", note_on(61));
    k.agent->set_key(3, red);
    k.take("1");
    k.agent->set_enable(false);
    EXPECT_EQ(k.take("1"), (blobs_t{{0, 0, 0, 0}}));
    // These four changes arrive while the switch is off. They must be stored all the same, because
    // the matrix after switching on is built from them.
    k.agent->set_key(4, orange);
    k.agent->set_channel_color(1, red);
    k.send("1", note_off(61));
    k.agent->set_midi_prio(2);
    EXPECT_TRUE(k.take("1").empty()) << "nothing shows while disabled";
    k.agent->set_enable(true);
    // One matrix brings everything up to date. Key 1 stays dark because its note was released
    // while the switch was off, so neither the old green nor the new red may appear.
    EXPECT_EQ(k.take("1"), (blobs_t{{0, 0, red, orange}}));
}

TEST(keyglow_settings, switching_off_while_dark_sends_nothing) {
    chain_t k;
    k.open("1");
    // The switch does change, but the matrix it leads to equals the dark one already kept, so
    // there is nothing to send.
    k.agent->set_enable(false);
    EXPECT_TRUE(k.take("1").empty());
}

TEST(keyglow_settings, a_setting_change_refreshes_only_the_newest_wire) {
    chain_t k;
    k.open("1");
    // Opened last, so wire 2 is the one that setting changes refresh from here on.
    k.open("2");
    k.agent->set_note_for_key(1, 61, true);
    k.agent->set_channel_color(1, green);
    k.send("1", note_on(61));
    EXPECT_EQ(k.take("1"), (blobs_t{{green, 0, 0, 0}}));
    EXPECT_TRUE(k.take("2").empty()) << "a note refreshes its own wire only";
    // The refresh goes to wire 2, which has not yet shown the green from wire 1's note. Its first
    // matrix therefore carries both colours.
    k.agent->set_key(2, red);
    EXPECT_TRUE(k.take("1").empty());
    EXPECT_EQ(k.take("2"), (blobs_t{{green, red, 0, 0}}));
    // The release refreshes wire 1, which drops the green and picks up the red it had missed, in a
    // single matrix.
    k.send("1", note_off(61));
    EXPECT_EQ(k.take("1"), (blobs_t{{0, red, 0, 0}})) << "wire 1 catches up at its own refresh";

    k.up->close("2");
    size_t mark = k.mark();
    k.agent->set_key(3, orange);
    EXPECT_TRUE(k.take("1").empty()) << "the newest wire is gone; wire 1 is not chosen instead";
    // The agent still enters its refresh, but no wire line follows, because no wire is chosen
    // after the newest has closed.
    EXPECT_EQ(k.since(mark), (lines_t{"enter keyglow_t::impl_t set_key", refreshed}));
}

TEST(keyglow_settings, reopening_a_path_makes_the_new_wire_the_newest) {
    chain_t k;
    k.open("1");
    k.open("2");
    // The order of opening decides, not the path: path 1 was opened first, but its new wire now
    // comes after wire 2.
    k.open("1");
    k.agent->set_key(1, red);
    EXPECT_EQ(k.take("1"), (blobs_t{{red, 0, 0, 0}}));
    // Wire 2 is still open, yet it no longer receives setting changes.
    EXPECT_TRUE(k.take("2").empty());
}

} // namespace

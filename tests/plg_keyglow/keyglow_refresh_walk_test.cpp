// A refresh walks the key-colour maps once in key order. It must read the same colours and leave
// behind the same inserted entries as looking every key up through the maps' subscripts, level by
// level, would.
#include "keyglow_internal_fixture.h"

#include <gtest/gtest.h>

namespace {

using impl_t = keyglow_plg::keyglow_t::impl_t;
using color_map_t = std::map<unsigned, unsigned>;
using enable_map_t = std::map<unsigned, bool>;

// The lighting state a refresh reads, copied out of the agent.
struct state_t {
    bool enable;
    unsigned midi_prio, notes_prio, keys_prio;
    color_map_t midi, notes, keys;
    enable_map_t midi_on, notes_on, keys_on;

    explicit state_t(const impl_t& a)
        : enable(a.enable_), midi_prio(a.midi_prio_), notes_prio(a.direct_notes_prio_),
          keys_prio(a.direct_keys_prio_), midi(a.color_for_keys_from_midi_),
          notes(a.color_for_keys_from_direct_notes_), keys(a.direct_keys_),
          midi_on(a.enable_midi_for_color_), notes_on(a.enable_direct_notes_for_color_),
          keys_on(a.enable_direct_keys_for_color_) {}

    // The rule read the plain way: every source looked up by subscript at every level.
    unsigned color(unsigned key) {
        if (!enable)
            return 0;
        for (unsigned level = 1; level <= 3; ++level) {
            unsigned color = 0;
            if (midi_prio <= level && midi_on[midi[key]])
                color = midi[key];
            if (!color && notes_prio <= level && notes_on[notes[key]])
                color = notes[key];
            if (!color && keys_prio <= level && keys_on[keys[key]])
                color = keys[key];
            if (color)
                return color;
        }
        return 0;
    }
};

struct walk_case_t {
    const char* name;
    unsigned midi_prio, notes_prio, keys_prio;
    bool enable;
};

TEST(keyglow_refresh, the_walk_reads_and_inserts_what_the_subscripts_would) {
    const walk_case_t cases[] = {
        {"initial priorities", 1, 2, 3, true}, {"direct keys first", 3, 2, 1, true},
        {"all equal", 2, 2, 2, true},          {"zero acts like one", 0, 1, 0, true},
        {"silenced sources", 4, 4, 2, true},   {"everything silenced", 4, 5, 9, true},
        {"master switch off", 1, 2, 3, false},
    };
    for (const walk_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        kgtest::impl_chain_t k(12);
        k.open("1");
        impl_t& a = *k.agent;
        // Sparse sources, colours the enables refuse, entries beyond the key count.
        a.color_for_keys_from_midi_ = {{2, 1}, {3, 2}, {7, 5}, {11, 0}, {40, 1}};
        a.color_for_keys_from_direct_notes_ = {{1, 3}, {3, 1}, {8, 2}, {12, 7}};
        a.direct_keys_ = {{3, 3}, {5, 2}, {6, 256 + 3}, {9, 1}, {13, 2}};
        a.forget_key_slots();
        a.enable_midi_for_color_[2] = false;
        a.enable_direct_keys_for_color_[256 + 3] = true;
        a.midi_prio_ = c.midi_prio;
        a.direct_notes_prio_ = c.notes_prio;
        a.direct_keys_prio_ = c.keys_prio;
        a.enable_ = c.enable;

        auto refresh_and_compare = [&] {
            state_t expected(a);
            kgtest::bytes_t matrix;
            for (unsigned key = 1; key <= 12; ++key)
                matrix.push_back(static_cast<unsigned char>(expected.color(key)));
            a.trigger_refresh_matrix();
            EXPECT_EQ(a.color_for_keys_from_midi_, expected.midi);
            EXPECT_EQ(a.color_for_keys_from_direct_notes_, expected.notes);
            EXPECT_EQ(a.direct_keys_, expected.keys);
            EXPECT_EQ(a.enable_midi_for_color_, expected.midi_on);
            EXPECT_EQ(a.enable_direct_notes_for_color_, expected.notes_on);
            EXPECT_EQ(a.enable_direct_keys_for_color_, expected.keys_on);
            EXPECT_EQ(k.shown("1", 12), matrix);
        };
        refresh_and_compare();
        // A second refresh finds the entries it met in the first where they are, with the
        // values changed in place since, and resolves again only the keys marked as changed.
        a.color_for_keys_from_midi_[3] = 1;
        a.color_for_keys_from_midi_[4] = 3;
        a.color_for_keys_from_direct_notes_[2] = 2;
        a.direct_keys_[12] = 3;
        a.direct_keys_[5] = 0;
        for (unsigned key : {3u, 4u, 2u, 12u, 5u})
            a.key_changed(key);
        refresh_and_compare();
    }
}

// Each wire resolves again what changed since its own last refresh, whichever wire changed it.
TEST(keyglow_refresh, a_wire_shows_what_changed_through_another_since_it_last_refreshed) {
    using kgtest::bytes_t, kgtest::note_on, kgtest::note_off;
    kgtest::impl_chain_t k(4);
    impl_t& a = *k.agent;
    for (unsigned key = 1; key <= 4; ++key)
        a.set_note_for_key(key, 60 + key, false);
    a.set_channel_color(1, 1);
    a.set_channel_color(2, 2);
    k.open("1");
    k.open("2");
    k.send("1", note_on(61));
    k.send("2", note_on(62, 2));
    EXPECT_EQ(k.shown("2", 4), (bytes_t{1, 2, 0, 0}));
    k.send("1", note_off(61));
    k.send("1", note_on(63));
    EXPECT_EQ(k.shown("1", 4), (bytes_t{0, 2, 1, 0}));
    k.send("2", note_on(64, 2));
    EXPECT_EQ(k.shown("2", 4), (bytes_t{0, 2, 1, 2}));
    a.set_midi_prio(4); // silences MIDI on every key; the newest wire refreshes
    EXPECT_EQ(k.shown("2", 4), (bytes_t{0, 0, 0, 0}));
    a.set_midi_prio(1);
    k.send("1", note_off(63));
    EXPECT_EQ(k.shown("1", 4), (bytes_t{0, 2, 0, 2}));
}

} // namespace

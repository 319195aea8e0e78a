// What only the implementation's members show: initial state, entries made by lookups, the
// note-to-key lists, the held notes, the argument records, and the close before teardown.

#include "keyglow_internal_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace kgtest;
using impl_t = keyglow_plg::keyglow_t::impl_t;

TEST(keyglow_state, a_new_agent_holds_the_defaults_and_nothing_else) {
    impl_chain_t k(7);
    const impl_t& a = *k.agent;
    const std::map<unsigned, bool> three = {{1, true}, {2, true}, {3, true}};
    EXPECT_EQ(a.key_count_, 7u);
    EXPECT_EQ(a.transpose_, 0);
    EXPECT_TRUE(a.enable_);
    EXPECT_EQ(a.midi_prio_, 1u);
    EXPECT_EQ(a.direct_notes_prio_, 2u);
    EXPECT_EQ(a.direct_keys_prio_, 3u);
    EXPECT_EQ(a.enable_direct_keys_for_color_, three);
    EXPECT_EQ(a.enable_direct_notes_for_color_, three);
    EXPECT_EQ(a.enable_midi_for_color_, three);
    EXPECT_TRUE(a.direct_keys_.empty());
    EXPECT_TRUE(a.direct_notes_.empty());
    EXPECT_TRUE(a.channel_colors_.empty());
    EXPECT_TRUE(a.note_for_key_.empty());
    EXPECT_TRUE(a.keys_for_note_.empty());
    EXPECT_TRUE(a.color_for_keys_from_midi_.empty());
    EXPECT_TRUE(a.color_for_keys_from_direct_notes_.empty());
    EXPECT_TRUE(a.active_notes_.empty());
}

TEST(keyglow_state, looking_up_an_absent_setting_stores_a_default_entry) {
    impl_chain_t k;
    impl_t& a = *k.agent;
    a.set_key(9, 0);
    a.set_note(70, 0);
    a.set_channel_color(5, 0);
    a.set_enable_midi_for_color(7, false);
    a.set_enable_direct_keys_for_color(0, false);
    EXPECT_EQ(a.direct_keys_, (std::map<unsigned, unsigned>{{9, 0}}));
    EXPECT_EQ(a.direct_notes_, (std::map<unsigned, unsigned>{{70, 0}}));
    EXPECT_EQ(a.channel_colors_, (std::map<unsigned, unsigned>{{5, 0}}));
    EXPECT_EQ(a.enable_midi_for_color_.at(7), false);
    EXPECT_EQ(a.enable_direct_keys_for_color_.at(0), false);
    EXPECT_TRUE(a.keys_for_note_.empty()) << "an unchanged direct note looks up no keys";
    a.set_note(70, red);
    EXPECT_EQ(a.keys_for_note_, (std::map<unsigned, std::list<unsigned>>{{70, {}}}));
}

TEST(keyglow_state, a_key_is_in_the_list_of_its_note_only) {
    impl_chain_t k;
    impl_t& a = *k.agent;
    a.set_note_for_key(1, 61, false);
    a.set_note_for_key(2, 61, false);
    a.set_note_for_key(1, 61, true);
    EXPECT_EQ(a.keys_for_note_.at(61), (std::list<unsigned>{1, 2})) << "mapped twice, listed once";
    a.set_note_for_key(1, 63, false);
    EXPECT_EQ(a.keys_for_note_.at(61), std::list<unsigned>{2});
    EXPECT_EQ(a.keys_for_note_.at(63), std::list<unsigned>{1});
    EXPECT_EQ(a.note_for_key_, (std::map<unsigned, unsigned>{{1, 63}, {2, 61}}));
    a.set_note_for_key(2, 63, false);
    EXPECT_TRUE(a.keys_for_note_.at(61).empty()) << "an emptied list stays";
    EXPECT_EQ(a.keys_for_note_.at(63), (std::list<unsigned>{1, 2}));
}

// A note struck again while held is listed once, at its newest strike: a held note costs one
// node however often it is struck.
TEST(keyglow_state, held_notes_keep_the_order_of_their_latest_strike) {
    impl_chain_t k;
    k.open("1");
    using nc = keyglow_plg::note_and_channel_t;
    k.send("1", note_on(61, 1));
    k.send("1", note_on(63, 2));
    k.send("1", note_on(61, 1));
    k.send("1", note_on(61, 2));
    EXPECT_EQ(held(*k.agent), (std::list<nc>{{63, 2}, {61, 1}, {61, 2}}));
    for (int i = 0; i < 1000; ++i)
        k.send("1", note_on(63, 2));
    EXPECT_EQ(held(*k.agent), (std::list<nc>{{61, 1}, {61, 2}, {63, 2}}));
    k.send("1", note_off(61, 1));
    EXPECT_EQ(held(*k.agent), (std::list<nc>{{61, 2}, {63, 2}}));
    k.send("1", note_off(99, 1));
    EXPECT_EQ(held(*k.agent), (std::list<nc>{{61, 2}, {63, 2}}));
    k.send("1", {0x91, 0x3e, 0x00});
    EXPECT_EQ(held(*k.agent), (std::list<nc>{{61, 2}}));
}

TEST(keyglow_state, trampolines_unpack_their_records_and_return_zero) {
    impl_chain_t k;
    impl_t* a = k.agent.get();
    impl_t::number_color_t key_color(4, 9);
    impl_t::color_flag_t color_on(9, true);
    impl_t::key_note_refresh_t mapping{4, 77, false};
    unsigned priority = 6;
    int semitones = -3;
    EXPECT_EQ(impl_t::set_key_static(a, &key_color), 0);
    EXPECT_EQ(impl_t::set_note_static(a, &key_color), 0);
    EXPECT_EQ(impl_t::set_channel_color_static(a, &key_color), 0);
    EXPECT_EQ(impl_t::set_enable_direct_keys_for_color_static(a, &color_on), 0);
    EXPECT_EQ(impl_t::set_enable_direct_notes_for_color_static(a, &color_on), 0);
    EXPECT_EQ(impl_t::set_enable_midi_for_color_static(a, &color_on), 0);
    EXPECT_EQ(impl_t::set_note_for_key_static(a, &mapping), 0);
    EXPECT_EQ(impl_t::set_midi_prio_static(a, &priority), 0);
    EXPECT_EQ(impl_t::set_direct_notes_prio_static(a, &priority), 0);
    EXPECT_EQ(impl_t::set_direct_keys_prio_static(a, &priority), 0);
    EXPECT_EQ(impl_t::set_transpose_static(a, &semitones), 0);
    EXPECT_EQ(a->direct_keys_.at(4), 9u);
    EXPECT_EQ(a->direct_notes_.at(4), 9u);
    EXPECT_EQ(a->channel_colors_.at(4), 9u);
    EXPECT_TRUE(a->enable_direct_keys_for_color_.at(9));
    EXPECT_TRUE(a->enable_direct_notes_for_color_.at(9));
    EXPECT_TRUE(a->enable_midi_for_color_.at(9));
    EXPECT_EQ(a->note_for_key_.at(4), 77u);
    EXPECT_EQ(a->midi_prio_ + a->direct_notes_prio_ + a->direct_keys_prio_, 18u);
    EXPECT_EQ(a->transpose_, -3);
    // The flag is read as a byte, zero or not.
    const unsigned char flags[] = {0, 1, 2, 0xff, 0};
    for (unsigned char byte : flags) {
        EXPECT_EQ(impl_t::set_enable_static(a, &byte), 0);
        EXPECT_EQ(a->enable_, byte != 0);
    }
}

TEST(keyglow_state, after_the_close_before_teardown_no_input_reaches_the_agent) {
    impl_chain_t k;
    k.open("1");
    k.open("2");
    k.agent->shutdown();
    EXPECT_TRUE(k.agent->wires_.empty());
    EXPECT_FALSE(k.agent->last_wire_.lock());
    EXPECT_FALSE(k.agent->tick_active());
    EXPECT_EQ(tavw::cookie_t(static_cast<tavw::root_t*>(k.agent.get())).resolve(), nullptr)
        << "no new upstream can connect";
    size_t mark = k.mark();
    k.up->open("3");
    EXPECT_EQ(k.since(mark), lines_t{}) << "the upstream link is cut: no root callback arrives";
    EXPECT_TRUE(k.agent->wires_.empty());
}

} // namespace

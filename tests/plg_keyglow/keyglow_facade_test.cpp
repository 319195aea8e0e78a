// The exported class as a host uses it: its trace lines, construction and teardown.

#include "keyglow_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace kgtest;
using flowtest::record_t;

TEST(keyglow_facade, construction_traces_the_implementation_first) {
    chain_t k;
    EXPECT_EQ(k.trace.lines, (lines_t{"enter keyglow_t::impl_t constructor",
                                      "enter keyglow_t constructor", "enter keyglow_t cookie"}));
    EXPECT_EQ(k.down.log.front().kind, record_t::opened) << "the output is connected";
    size_t mark = k.mark();
    k.open("1");
    EXPECT_EQ(k.since(mark),
              (lines_t{"enter keyglow_t::impl_t create_wire", "enter keyglow_wire_t constructor",
                       "event_start: seq=1 time: 0"}));
}

TEST(keyglow_facade, each_cookie_call_names_the_same_agent) {
    chain_t k;
    // A second upstream connected through a fresh cookie takes the input over.
    flowtest::upstream_t other(k.rt.domain(), k.agent->cookie(), false);
    other.open("5");
    other.start("5", 1, 0);
    k.agent->set_key(1, green);
    EXPECT_EQ(k.take("5"), (blobs_t{{green, 0, 0, 0}}));
}

TEST(keyglow_facade, set_note_for_key_writes_three_lines_even_when_nothing_changes) {
    chain_t k;
    k.open("1");
    const lines_t three = {"enter keyglow_t::impl_t set_note_for_key",
                           "enter keyglow_t::impl_t set_note_for_key_static",
                           "enter keyglow_t::impl_t set_note_for_key"};
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call ? "same mapping again" : "new mapping");
        size_t mark = k.mark();
        k.agent->set_note_for_key(1, 61, false);
        EXPECT_EQ(k.since(mark), three);
    }
    size_t mark = k.mark();
    k.agent->set_note_for_key(1, 61, true);
    lines_t with_refresh = three;
    with_refresh.insert(with_refresh.end(), {"enter keyglow_t::impl_t set_transpose",
                                             "enter keyglow_t::impl_t trigger_refresh_matrix",
                                             "enter keyglow_wire_t refresh_led_matrix"});
    EXPECT_EQ(k.since(mark), with_refresh);
}

TEST(keyglow_facade, the_other_setters_trace_only_in_the_implementation) {
    chain_t k;
    size_t mark = k.mark();
    k.agent->set_transpose(0);
    k.agent->set_enable(true);
    k.agent->set_direct_keys_prio(3);
    k.agent->set_direct_notes_prio(2);
    k.agent->set_midi_prio(1);
    k.agent->set_enable_midi_for_color(1, true);
    k.agent->set_channel_color(1, 0);
    k.agent->set_enable_direct_keys_for_color(1, true);
    k.agent->set_enable_direct_notes_for_color(1, true);
    k.agent->set_key(1, 0);
    k.agent->set_note(1, 0);
    EXPECT_EQ(k.since(mark), (lines_t{
                                 "enter keyglow_t::impl_t set_transpose",
                                 "enter keyglow_t::impl_t trigger_refresh_matrix",
                                 "enter keyglow_t::impl_t set_enable",
                                 "enter keyglow_t::impl_t set_direct_keys_prio",
                                 "enter keyglow_t::impl_t set_direct_notes_prio",
                                 "enter keyglow_t::impl_t set_midi_prio",
                                 "enter keyglow_t::impl_t set_enable_midi_for_color",
                                 "enter keyglow_t::impl_t set_channel_color",
                                 "enter keyglow_t::impl_t set_enable_direct_keys_for_color",
                                 "enter keyglow_t::impl_t set_enable_direct_notes_for_color",
                                 "enter keyglow_t::impl_t set_key",
                                 "enter keyglow_t::impl_t set_note",
                             }));
}

TEST(keyglow_facade, destruction_traces_first_then_closes_every_wire_once) {
    chain_t k;
    k.open("2");
    k.open("1");
    k.agent->set_note_for_key(1, 61, true);
    k.agent->set_channel_color(1, green);
    k.send("1", note_on(61));
    k.take("1");
    size_t mark = k.mark();
    size_t log_mark = k.down.log.size();
    k.agent.reset();
    EXPECT_EQ(k.since(mark),
              (lines_t{"enter keyglow_t destructor", "enter keyglow_wire_t destructor",
                       "enter keyglow_wire_t destructor"}));
    std::vector<std::pair<record_t::kind_t, std::string>> seen;
    for (size_t i = log_mark; i < k.down.log.size(); ++i)
        seen.emplace_back(k.down.log[i].kind, k.down.log[i].path);
    // Wires go in ascending path order; each ends its output event and closes its output wire.
    const std::vector<std::pair<record_t::kind_t, std::string>> expected = {
        {record_t::end, "1"},
        {record_t::wire_closed, "1"},
        {record_t::end, "2"},
        {record_t::wire_closed, "2"},
        {record_t::closed, ""}};
    EXPECT_EQ(seen, expected);

    // The upstream goes on; nothing of the agent is reached any more.
    mark = k.mark();
    k.send("1", note_on(61));
    k.up->open("3");
    k.up->start("3", 9, 0);
    k.rt.tick(k.now + 100);
    EXPECT_EQ(k.since(mark), lines_t{});
}

TEST(keyglow_facade, a_key_count_is_the_length_of_every_matrix) {
    for (unsigned keys : {1u, 4u, 61u, 128u}) {
        SCOPED_TRACE(keys);
        chain_t k(keys);
        k.open("1");
        k.agent->set_key(keys, orange);
        bytes_t expected(keys, 0);
        expected.back() = orange;
        EXPECT_EQ(k.take("1"), blobs_t{expected});
    }
}

} // namespace

#include "keyglow_core/setter_call.h"

#include "keyglow_core/settings/script.h"

#include "recording_target.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>

namespace keyglow_core {
namespace {

constexpr unsigned unsigned_max = std::numeric_limits<unsigned>::max();

// Every setter at least once, with the edges of its argument types.
const setter_call_t every_setter[] = {
    set_midi_prio_t{unsigned_max},
    set_direct_notes_prio_t{0},
    set_direct_keys_prio_t{4},
    set_enable_t{true},
    set_enable_t{false},
    set_transpose_t{std::numeric_limits<int>::min()},
    set_transpose_t{std::numeric_limits<int>::max()},
    set_key_t{unsigned_max, 1},
    set_note_t{128, unsigned_max},
    set_channel_color_t{16, 0},
    set_enable_direct_keys_for_color_t{257, true},
    set_enable_direct_notes_for_color_t{0, false},
    set_enable_midi_for_color_t{3, true},
    set_note_for_key_t{1, 2, false},
    set_note_for_key_t{2, 1, true},
};

TEST(setter_call, table_covers_every_setter) {
    std::set<std::size_t> setters;
    for (const setter_call_t& call : every_setter)
        setters.insert(call.index());
    EXPECT_EQ(setters.size(), setter_count);
}

TEST(setter_call, apply_calls_the_setter_it_names_with_its_arguments) {
    for (const setter_call_t& call : every_setter) {
        recording_target_t target;
        call_setter(call, target);
        EXPECT_EQ(target.calls, std::vector{call}) << setter_call_text(call);
    }
}

TEST(setter_call, text_reads_back_as_the_same_call) {
    for (const setter_call_t& call : every_setter) {
        const std::string line = setter_call_text(call);
        const auto commands = parse_script("agent 4\n" + line);
        ASSERT_EQ(commands.size(), 2u) << line;
        EXPECT_EQ(commands[1].action, script_action_t(call)) << line;
    }
}

TEST(setter_call, text_spells_flags_out_and_numbers_in_decimal) {
    EXPECT_EQ(setter_call_text(set_note_for_key_t{88, 109, true}), "set_note_for_key 88 109 true");
    EXPECT_EQ(setter_call_text(set_enable_midi_for_color_t{4294967295u, false}),
              "set_enable_midi_for_color 4294967295 false");
    EXPECT_EQ(setter_call_text(set_transpose_t{-12}), "set_transpose -12");
}

TEST(setter_call, every_index_has_a_name_that_finds_it_back) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < setter_count; ++i) {
        const setter_call_t call = setter_call_at(i);
        EXPECT_EQ(call.index(), i);
        EXPECT_EQ(find_setter(setter_name(call)), call) << setter_name(call);
        names.insert(setter_name(call));
    }
    EXPECT_EQ(names.size(), setter_count) << "two setters share a name";
    EXPECT_THROW(setter_call_at(setter_count), std::out_of_range);
}

TEST(setter_call, unknown_names_find_no_setter) {
    for (std::string_view name : {"", "set_", "set_keys", "SET_KEY", "set_key "})
        EXPECT_EQ(find_setter(name), std::nullopt) << "'" << name << "'";
}

} // namespace
} // namespace keyglow_core

#include "keyglow_core/settings/script.h"

#include "recording_target.h"

#include <gtest/gtest.h>

namespace keyglow_core {
namespace {

std::string error_of(std::string_view text) {
    try {
        parse_script(text);
    } catch (const script_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(script, parses_every_command_with_its_line) {
    const auto commands = parse_script("# a session\n"
                                       "agent 88\n"
                                       "\n"
                                       "open 1   # the MIDI input\n"
                                       "start 1.3 0\r\n"
                                       "midi 1 10 90 0x3C 7f\n"
                                       "\tdata 2.0.4 64 10 0 FF\n"
                                       "set_transpose -12\n"
                                       "tick 10\n"
                                       "end 1.3 25\n"
                                       "close 1\n"
                                       "destroy\n");
    const std::vector<script_command_t> expected = {
        {2, agent_command_t{88}},
        {4, open_command_t{{1}}},
        {5, start_command_t{{1, 3}, 0}},
        {6, midi_command_t{{1}, 10, {0x90, 0x3C, 0x7F}}},
        {7, data_command_t{{2, 0, 4}, 64, 10, {0x00, 0xFF}}},
        {8, set_transpose_t{-12}},
        {9, tick_command_t{10}},
        {10, end_command_t{{1, 3}, 25}},
        {11, close_command_t{{1}}},
        {12, destroy_command_t{}},
    };
    EXPECT_EQ(commands, expected);
}

TEST(script, setters_reach_the_agent_with_their_arguments) {
    struct row_t {
        const char* line;
        const char* call;
    };
    const row_t rows[] = {
        {"set_midi_prio 2", "set_midi_prio 2"},
        {"set_direct_notes_prio 4294967295", "set_direct_notes_prio 4294967295"},
        {"set_direct_keys_prio 0", "set_direct_keys_prio 0"},
        {"set_enable false", "set_enable false"},
        {"set_enable 1", "set_enable true"},
        {"set_transpose -2147483648", "set_transpose -2147483648"},
        {"set_transpose 2147483647", "set_transpose 2147483647"},
        {"set_key 3 1", "set_key 3 1"},
        {"set_note 61 2", "set_note 61 2"},
        {"set_channel_color 1 1", "set_channel_color 1 1"},
        {"set_enable_direct_keys_for_color 0 0", "set_enable_direct_keys_for_color 0 false"},
        {"set_enable_direct_notes_for_color 3 true", "set_enable_direct_notes_for_color 3 true"},
        {"set_enable_midi_for_color 4 true", "set_enable_midi_for_color 4 true"},
        {"set_note_for_key 2 61 true", "set_note_for_key 2 61 true"},
    };
    for (const row_t& row : rows) {
        const auto commands = parse_script(std::string("agent 4\n") + row.line);
        ASSERT_EQ(commands.size(), 2u) << row.line;
        recording_target_t target;
        call_setter(std::get<setter_call_t>(commands[1].action), target);
        EXPECT_EQ(target.texts(), std::vector<std::string>{row.call}) << row.line;
    }
}

TEST(script, bad_lines_give_their_number_and_what_is_wrong) {
    struct row_t {
        const char* text;
        const char* message;
    };
    const row_t rows[] = {
        {"agent 4\nfoo 1", "script:2: unknown command 'foo'"},
        {"agent 4\n\n set_key 3", "script:3: set_key expects 2 arguments, got 1"},
        {"agent 4\nset_enable", "script:2: set_enable expects 1 argument, got 0"},
        {"agent 4\ndestroy now", "script:2: destroy expects 0 arguments, got 1"},
        {"agent 4\nmidi 1 10", "script:2: midi expects at least 3 arguments, got 2"},
        {"agent 4\ndata 1 2 10", "script:2: data expects at least 4 arguments, got 3"},
        {"agent", "script:1: agent expects 1 argument, got 0"},
        {"agent 0", "script:1: keys 0 is out of range 1..1024"},
        {"agent 1025", "script:1: keys 1025 is out of range 1..1024"},
        {"agent four", "script:1: 'four' is not a number"},
        {"agent 4\nset_key 4294967296 1", "script:2: key 4294967296 is out of range 0..4294967295"},
        {"agent 4\nset_key -1 1", "script:2: '-1' is not a number"},
        {"agent 4\nset_transpose 2147483648",
         "script:2: transpose 2147483648 is out of range -2147483648..2147483647"},
        {"agent 4\nset_transpose -2147483649",
         "script:2: transpose -2147483649 is out of range -2147483648..2147483647"},
        {"agent 4\nset_transpose +3", "script:2: '+3' is not a whole number"},
        {"agent 4\nset_transpose -", "script:2: '-' is not a whole number"},
        {"agent 4\nset_enable yes", "script:2: 'yes' is not a flag (true, false, 1 or 0)"},
        {"agent 4\nset_enable 2", "script:2: '2' is not a flag (true, false, 1 or 0)"},
        {"agent 4\nmidi 1 0 90 zz", "script:2: 'zz' is not a hex byte"},
        {"agent 4\nmidi 1 0 100", "script:2: '100' is not a hex byte"},
        {"agent 4\nmidi 1 0 0x", "script:2: '0x' is not a hex byte"},
        {"agent 4\nmidi 1 0 -1", "script:2: '-1' is not a hex byte"},
        {"agent 4\ndata 1 65 0 00", "script:2: signal 65 is out of range 1..64"},
        {"agent 4\ndata 1 0 0 00", "script:2: signal 0 is out of range 1..64"},
        {"agent 4\nopen 1..3",
         "script:2: '1..3' is not a path (unsigned numbers joined by dots, like 1.3)"},
        {"agent 4\nopen 1.",
         "script:2: '1.' is not a path (unsigned numbers joined by dots, like 1.3)"},
        {"agent 4\nopen .1",
         "script:2: '.1' is not a path (unsigned numbers joined by dots, like 1.3)"},
        {"agent 4\nopen a",
         "script:2: 'a' is not a path (unsigned numbers joined by dots, like 1.3)"},
        {"agent 4\ntick 18446744073709551616",
         "script:2: time 18446744073709551616 is out of range 0..18446744073709551615"},
        {"agent 4\nstart 1 20\n# later\n\nend 1 10",
         "script:5: time 10 goes backwards (last was 20)"},
        {"tick 30\nagent 4\nmidi 1 29 90 3C 40", "script:3: time 29 goes backwards (last was 30)"},
        {"open 1", "script:1: no agent: open needs an agent line before it"},
        {"set_key 1 1", "script:1: no agent: set_key needs an agent line before it"},
        {"agent 4\ndestroy\nmidi 1 0 90 3C 40", "script:3: no agent: it was destroyed on line 2"},
        {"agent 4\ndestroy\ndestroy", "script:3: no agent: it was destroyed on line 2"},
        {"agent 4\nagent 4", "script:2: an agent already exists (made on line 1)"},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(error_of(row.text), row.message) << row.text;
}

TEST(script, allows_equal_times_tick_without_an_agent_and_a_new_agent_after_destroy) {
    const auto commands = parse_script("tick 5\n"
                                       "agent 2\n"
                                       "midi 1 5 9 0X3c 40\n"
                                       "tick 5\n"
                                       "destroy\n"
                                       "agent 3\n"
                                       "set_enable true");
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[2].action, (script_action_t{midi_command_t{{1}, 5, {0x09, 0x3C, 0x40}}}));
    EXPECT_EQ(commands[5].action, script_action_t{agent_command_t{3}});
}

TEST(script, streaming_parser_hands_over_each_command_and_stops_at_the_first_bad_line) {
    script_parser_t parser;
    EXPECT_FALSE(parser.parse_line("# header").has_value());
    const auto agent = parser.parse_line("agent 61");
    ASSERT_TRUE(agent.has_value());
    EXPECT_EQ(*agent, (script_command_t{2, agent_command_t{61}}));
    EXPECT_EQ(parser.parse_line("tick 100")->line, 3u);
    try {
        parser.parse_line("tick 50");
        ADD_FAILURE();
    } catch (const script_error& error) {
        EXPECT_EQ(error.line(), 4u);
        EXPECT_STREQ(error.what(), "script:4: time 50 goes backwards (last was 100)");
    }
    // The bad line left the state as it was.
    EXPECT_EQ(parser.parse_line("tick 100")->line, 5u);
}

TEST(script, a_byte_order_mark_before_the_first_line_is_skipped) {
    const auto commands = parse_script("\xEF\xBB\xBF"
                                       "agent 4\ntick 1\n");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (script_command_t{1, agent_command_t{4}}));
    // Anywhere else it is not part of the language.
    EXPECT_THROW(parse_script("agent 4\n\xEF\xBB\xBF"
                              "tick 1\n"),
                 script_error);
}

} // namespace
} // namespace keyglow_core

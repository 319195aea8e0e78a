#pragma once
// The tool's script language, parsed into commands; running them is the executor's job.
//   node_path_t                   a dotted path of unsigned numbers such as 1 or 1.3
//   agent_command_t .. destroy_command_t    one type per command, holding its arguments
//   script_action_t               any one command; a setter line is a setter_call_t
//   script_command_t              a command and its 1-based line number
//   script_error                  a bad line; what() is "script:LINE: what is wrong"
//   script_parser_t               parses line by line, so each command can run as it is parsed
//   parse_script(text)            all commands of a script; throws at the first bad line
//
// One command a line; '#' starts a comment; blank lines are ignored; a UTF-8 byte-order mark
// before the first line is skipped. Numbers are decimal. Times
// are microseconds of virtual time and never go backwards across the lines that carry one
// (start, end, midi, data, tick). Bytes are hex, one or two digits, with or without 0x (90,
// 0x90 and 9 are all fine). Flags are true, false, 1 or 0.
//   agent KEYS                    makes the agent; KEYS 1..1024; only while there is none
//   open PATH, close PATH         PATH of at most max_path_parts parts
//   start PATH TIME, end PATH TIME
//   midi PATH TIME BYTE..         at least one byte
//   data PATH SIGNAL TIME BYTE..  SIGNAL 1..64, at least one byte
//   tick TIME                     the one command that needs no agent
//   set_midi_prio U, set_direct_notes_prio U, set_direct_keys_prio U, set_enable FLAG,
//   set_transpose INT, set_key KEY COLOR, set_note NOTE COLOR, set_channel_color CHANNEL COLOR,
//   set_enable_direct_keys_for_color COLOR FLAG, set_enable_direct_notes_for_color COLOR FLAG,
//   set_enable_midi_for_color COLOR FLAG, set_note_for_key KEY NOTE FLAG
//                                 unsigned arguments take 0..4294967295 and INT the int range;
//                                 they reach the agent as written, for it to judge
//   destroy                       destroys the agent; a later agent line makes a new one
//
// Any thread: plain data and functions; one parser belongs to one thread.

#include "keyglow_core/setter_call.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keyglow_core {

using node_path_t = std::vector<unsigned>;
// The most parts the runtime's wire paths hold; a script may name no deeper wire.
inline constexpr std::size_t max_path_parts = 64;

struct agent_command_t {
    unsigned keys = 0;
    friend bool operator==(const agent_command_t&, const agent_command_t&) = default;
};

struct open_command_t {
    node_path_t path;
    friend bool operator==(const open_command_t&, const open_command_t&) = default;
};

struct close_command_t {
    node_path_t path;
    friend bool operator==(const close_command_t&, const close_command_t&) = default;
};

struct start_command_t {
    node_path_t path;
    std::uint64_t time_us = 0;
    friend bool operator==(const start_command_t&, const start_command_t&) = default;
};

struct end_command_t {
    node_path_t path;
    std::uint64_t time_us = 0;
    friend bool operator==(const end_command_t&, const end_command_t&) = default;
};

struct midi_command_t {
    node_path_t path;
    std::uint64_t time_us = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const midi_command_t&, const midi_command_t&) = default;
};

struct data_command_t {
    node_path_t path;
    unsigned signal = 0;
    std::uint64_t time_us = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const data_command_t&, const data_command_t&) = default;
};

struct tick_command_t {
    std::uint64_t time_us = 0;
    friend bool operator==(const tick_command_t&, const tick_command_t&) = default;
};

struct destroy_command_t {
    friend bool operator==(const destroy_command_t&, const destroy_command_t&) = default;
};

using script_action_t =
    std::variant<agent_command_t, open_command_t, close_command_t, start_command_t, end_command_t,
                 midi_command_t, data_command_t, tick_command_t, setter_call_t, destroy_command_t>;

struct script_command_t {
    unsigned line = 0;
    script_action_t action;
    friend bool operator==(const script_command_t&, const script_command_t&) = default;
};

class script_error : public std::runtime_error {
public:
    script_error(unsigned line, const std::string& what);
    unsigned line() const { return line_; }

private:
    unsigned line_;
};

class script_parser_t {
public:
    // The command on the next line, or nothing for a blank or comment line.
    std::optional<script_command_t> parse_line(std::string_view text);

private:
    unsigned line_ = 0;
    std::uint64_t last_time_us_ = 0;
    unsigned agent_line_ = 0;     // line of the agent command while there is an agent, else 0
    unsigned destroyed_line_ = 0; // line of the last destroy
};

std::vector<script_command_t> parse_script(std::string_view text);

} // namespace keyglow_core

#include "script.h"

#include "keyglow_core/key_layout.h"
#include "keyglow_core/number_text.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace keyglow_core {

namespace {

constexpr std::uint64_t unsigned_max = std::numeric_limits<unsigned>::max();

// Messages are built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal put in
// front of a temporary string.
std::string quoted(std::string_view text) {
    std::string q = "'";
    q += text;
    q += '\'';
    return q;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// The words of one line and their conversions; every error names the line.
class line_t {
public:
    line_t(unsigned number, std::string_view text) : number_(number) {
        text = text.substr(0, text.find('#'));
        constexpr std::string_view blanks = " \t\r\v\f";
        for (std::size_t pos = text.find_first_not_of(blanks); pos != std::string_view::npos;) {
            const std::size_t end = std::min(text.find_first_of(blanks, pos), text.size());
            words_.push_back(text.substr(pos, end - pos));
            pos = text.find_first_not_of(blanks, end);
        }
    }

    bool empty() const { return words_.empty(); }
    std::string_view command() const { return words_[0]; }

    [[noreturn]] void fail(const std::string& what) const { throw script_error(number_, what); }

    void expect(std::size_t count, bool or_more = false) const {
        const std::size_t got = words_.size() - 1;
        if (got == count || (or_more && got > count))
            return;
        fail(std::string(command()) + " expects " + (or_more ? "at least " : "") +
             std::to_string(count) + (count == 1 ? " argument" : " arguments") + ", got " +
             std::to_string(got));
    }

    std::uint64_t number(std::size_t i, std::uint64_t low, std::uint64_t high,
                         std::string_view what) const {
        const std::string_view text = words_[i];
        if (!all_digits(text))
            fail(quoted(text) + " is not a number");
        const auto value = parse_number<std::uint64_t>(text);
        if (!value || *value < low || *value > high)
            fail(std::string(what) + " " + std::string(text) + " is out of range " +
                 std::to_string(low) + ".." + std::to_string(high));
        return *value;
    }

    int integer(std::size_t i, std::string_view what) const {
        const std::string_view text = words_[i];
        const std::string_view digits = text.substr(text.starts_with('-') ? 1 : 0);
        if (!all_digits(digits))
            fail(quoted(text) + " is not a whole number");
        const auto value = parse_number<int>(text);
        if (!value)
            fail(std::string(what) + " " + std::string(text) + " is out of range " +
                 std::to_string(std::numeric_limits<int>::min()) + ".." +
                 std::to_string(std::numeric_limits<int>::max()));
        return *value;
    }

    bool flag(std::size_t i) const {
        const std::string_view text = words_[i];
        if (text == "true" || text == "1")
            return true;
        if (text == "false" || text == "0")
            return false;
        fail(quoted(text) + " is not a flag (true, false, 1 or 0)");
    }

    std::uint64_t time(std::size_t i) const {
        return number(i, 0, std::numeric_limits<std::uint64_t>::max(), "time");
    }

    node_path_t path(std::size_t i) const {
        const std::string_view text = words_[i];
        node_path_t path;
        for (std::size_t pos = 0;;) {
            const std::size_t dot = std::min(text.find('.', pos), text.size());
            const auto part = parse_number<unsigned>(text.substr(pos, dot - pos));
            if (!part)
                fail(quoted(text) + " is not a path (unsigned numbers joined by dots, like 1.3)");
            if (path.size() == max_path_parts)
                fail("a path of " + std::to_string(std::count(text.begin(), text.end(), '.') + 1) +
                     " parts is deeper than the " + std::to_string(max_path_parts) +
                     " a wire path can hold");
            path.push_back(*part);
            if (dot == text.size())
                return path;
            pos = dot + 1;
        }
    }

    std::vector<std::uint8_t> bytes_from(std::size_t first) const {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = first; i < words_.size(); ++i) {
            std::string_view digits = words_[i];
            if (digits.starts_with("0x") || digits.starts_with("0X"))
                digits.remove_prefix(2);
            const bool hex = !digits.empty() && digits.size() <= 2 &&
                             std::all_of(digits.begin(), digits.end(), [](char c) {
                                 return std::isxdigit(static_cast<unsigned char>(c));
                             });
            if (!hex)
                fail(quoted(words_[i]) + " is not a hex byte");
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoul(std::string(digits), nullptr, 16)));
        }
        return bytes;
    }

private:
    unsigned number_;
    std::vector<std::string_view> words_;
};

void read_argument(const line_t& line, std::size_t word, std::string_view name, unsigned& value) {
    value = static_cast<unsigned>(line.number(word, 0, unsigned_max, name));
}
void read_argument(const line_t& line, std::size_t word, std::string_view name, int& value) {
    value = line.integer(word, name);
}
void read_argument(const line_t& line, std::size_t word, std::string_view, bool& value) {
    value = line.flag(word);
}

// A fold over the comma runs left to right, so the first bad argument is the one reported.
template <class Setter, std::size_t... I>
void read_arguments(const line_t& line, Setter& setter, std::index_sequence<I...>) {
    const auto arguments = setter_arguments(setter);
    (read_argument(line, I + 1, Setter::argument_names[I], std::get<I>(arguments)), ...);
}

setter_call_t parse_setter(const line_t& line, setter_call_t call) {
    std::visit(
        [&line](auto& setter) {
            constexpr std::size_t count =
                std::remove_cvref_t<decltype(setter)>::argument_names.size();
            line.expect(count);
            read_arguments(line, setter, std::make_index_sequence<count>{});
        },
        call);
    return call;
}

// Braced lists run left to right, so the first bad argument is the one reported.
script_action_t parse_action(const line_t& line) {
    const std::string_view name = line.command();
    if (name == "agent") {
        line.expect(1);
        return agent_command_t{static_cast<unsigned>(line.number(1, 1, max_keys, "keys"))};
    }
    if (name == "open") {
        line.expect(1);
        return open_command_t{line.path(1)};
    }
    if (name == "close") {
        line.expect(1);
        return close_command_t{line.path(1)};
    }
    if (name == "start") {
        line.expect(2);
        return start_command_t{line.path(1), line.time(2)};
    }
    if (name == "end") {
        line.expect(2);
        return end_command_t{line.path(1), line.time(2)};
    }
    if (name == "midi") {
        line.expect(3, true);
        return midi_command_t{line.path(1), line.time(2), line.bytes_from(3)};
    }
    if (name == "data") {
        line.expect(4, true);
        return data_command_t{line.path(1), static_cast<unsigned>(line.number(2, 1, 64, "signal")),
                              line.time(3), line.bytes_from(4)};
    }
    if (name == "tick") {
        line.expect(1);
        return tick_command_t{line.time(1)};
    }
    if (name == "destroy") {
        line.expect(0);
        return destroy_command_t{};
    }
    if (auto setter = find_setter(name))
        return parse_setter(line, *setter);
    std::string message = "unknown command ";
    message += quoted(name);
    line.fail(message);
}

std::optional<std::uint64_t> time_of(const script_action_t& action) {
    return std::visit(
        [](const auto& command) -> std::optional<std::uint64_t> {
            if constexpr (requires { command.time_us; })
                return command.time_us;
            else
                return std::nullopt;
        },
        action);
}

} // namespace

script_error::script_error(unsigned line, const std::string& what)
    : std::runtime_error("script:" + std::to_string(line) + ": " + what), line_(line) {}

std::optional<script_command_t> script_parser_t::parse_line(std::string_view text) {
    // Editors that write a UTF-8 byte-order mark put it before the first line.
    if (line_ == 0 && text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    const line_t line(++line_, text);
    if (line.empty())
        return std::nullopt;
    script_action_t action = parse_action(line);

    const bool is_agent = std::holds_alternative<agent_command_t>(action);
    if (is_agent && agent_line_ != 0)
        line.fail("an agent already exists (made on line " + std::to_string(agent_line_) + ")");
    if (!is_agent && !std::holds_alternative<tick_command_t>(action) && agent_line_ == 0)
        line.fail(destroyed_line_ != 0
                      ? "no agent: it was destroyed on line " + std::to_string(destroyed_line_)
                      : "no agent: " + std::string(line.command()) +
                            " needs an agent line before it");
    const auto time = time_of(action);
    if (time && *time < last_time_us_)
        line.fail("time " + std::to_string(*time) + " goes backwards (last was " +
                  std::to_string(last_time_us_) + ")");

    if (time)
        last_time_us_ = *time;
    if (is_agent)
        agent_line_ = line_;
    if (std::holds_alternative<destroy_command_t>(action)) {
        agent_line_ = 0;
        destroyed_line_ = line_;
    }
    return script_command_t{line_, std::move(action)};
}

std::vector<script_command_t> parse_script(std::string_view text) {
    script_parser_t parser;
    std::vector<script_command_t> commands;
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        if (auto command = parser.parse_line(text.substr(pos, end - pos)))
            commands.push_back(std::move(*command));
        pos = end + 1;
    }
    return commands;
}

} // namespace keyglow_core

/*
 * Guards a command line at three stages and then hands over the input it names. Before CLI11
 * parses, the raw words are matched against the names the app defines, so a typo gets a
 * suggestion; during parsing, validators return their complaint as text; a parse error that is
 * still thrown has its wording rewritten. Problems in those stages come back as values, while file
 * overlaps and a second use of standard input are thrown as usage_error. Songs from a path go
 * straight to the core reader, and songs from - pass through one shared record of who has taken
 * standard input.
 */
#include "conventions.h"

#include "message.h"
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace keyglow_cli {

namespace kc = keyglow_core;

namespace {

// %g keeps six significant digits and drops trailing zeros, so 0.5 reads as 0.5 in a message and
// 4.0 as 4.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The whole text must be used up: for "12x" strtod stops at the x, end falls short of the last
// character and the text is refused. "inf" and "nan" do pass, so callers that need a finite value
// must check for it.
bool parse_number(const std::string& text, double& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

bool parse_whole(const std::string& text, unsigned long long& value) {
    // strtoull would accept "-1" and wrap it round to a huge value, so a leading sign is refused
    // before it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look too large.
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end == text.c_str() + text.size();
}

// Without a filter CLI11 returns only the subcommands that were parsed; the filter that accepts
// everything gives those defined, which is what is needed before parsing and after a failed one.
std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

const CLI::App* subcommand_named(const CLI::App& app, std::string_view name) {
    for (const CLI::App* sub : subcommands_of(app))
        if (sub->get_name() == name)
            return sub;
    return nullptr;
}

// The dashes are put back because CLI11 stores names without them, while the words compared with
// these still carry theirs.
std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
        for (const std::string& name : option->get_snames())
            names.push_back("-" + name);
    }
    return names;
}

// The subcommand args name (the first word that is not an option), or null if none does.
struct command_word_t {
    std::size_t at = 0; // where it is in args; args.size() when there is none
    const CLI::App* sub = nullptr;
};

// A word that matches no subcommand still gives its position, with sub null. That is how
// unknown_name tells an unknown command from a line with no command at all.
command_word_t command_word(const CLI::App& app, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i].empty() || args[i][0] != '-')
            return {i, subcommand_named(app, args[i])};
    return {args.size(), nullptr};
}

bool looks_like_a_number(const std::string& word) {
    double ignored = 0;
    return parse_number(word, ignored);
}

// Returns the message for the first unknown option only. Values are not matched to their options
// here: words without a leading dash are passed over.
std::optional<std::string> unknown_option(const CLI::App& app, std::span<const std::string> args) {
    const std::vector<std::string> known = option_names(app);
    for (const std::string& arg : args) {
        if (arg == "--")
            break;
        // A lone - is standard input, and -1 a value.
        if (arg.size() < 2 || arg[0] != '-' || looks_like_a_number(arg))
            continue;
        // For --speed=2 only --speed is looked up and quoted in the message.
        std::string name = arg.substr(0, arg.find('='));
        // -ofile: a short option and its value in one word.
        if (name[1] != '-')
            name = name.substr(0, 2);
        if (std::find(known.begin(), known.end(), name) != known.end())
            continue;
        std::string message = "unknown option '" + name + "'";
        if (const auto near = nearest(name, known))
            return message + "; did you mean '" + *near + "'?";
        return message;
    }
    return std::nullopt;
}

// A null sub leaves the command empty, which marks the problem as belonging to no subcommand.
parse_problem_t about(const CLI::App* sub, std::string what) {
    return {sub ? sub->get_name() : std::string(), std::move(what)};
}

// Reads the type name CLI11 keeps for the option, which may also hold validator text, so it
// searches for the type rather than comparing the whole. A null option gets the vaguest wording.
std::string what_type(const CLI::Option* option) {
    const std::string type = option ? option->get_type_name() : "";
    if (type.find("UINT") != std::string::npos || type.find("INT") != std::string::npos)
        return "a whole number";
    if (type.find("FLOAT") != std::string::npos)
        return "a number";
    return "a value of another form";
}

// Accepts a null app, as when parsing failed before any subcommand was recognised.
const CLI::Option* option_named(const CLI::App* app, const std::string& name) {
    if (!app)
        return nullptr;
    for (const CLI::Option* option : app->get_options())
        if (option->check_name(name))
            return option;
    return nullptr;
}

// Two capitals at the start are taken for an abbreviation and kept: "MIDI file" stays as it is,
// while "Permission denied" becomes "permission denied".
std::string lowercase_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// Shared by all readers of standard input for the life of the process; stdin_reader holds the
// first one's name for the message a second one gets. Neither is locked.
bool stdin_taken = false;
std::string stdin_reader;

} // namespace

// d[i][j] is the cost of turning the first i letters of a into the first j of b, so the answer is
// the last cell. The first row and column are plain insertions and removals.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment: a swap of two neighbours costs one, as in "plya" for "play".
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Looks two rows and columns back, hence the guards on i and j. For "plya" and "play"
            // the last cell takes d[2][2] + 1 = 1, where changing both letters would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
    const auto bare = [](std::string_view s) {
        // A word of dashes alone gives npos, which min cuts to the size, so substr yields an empty
        // view instead of throwing.
        return s.substr(std::min(s.find_first_not_of('-'), s.size()));
    };
    // Short words allow one slip, longer ones two; more would suggest names nobody meant.
    const std::size_t letters = bare(word).size();
    const std::size_t allowed = letters >= 6 ? 2 : letters >= 3 ? 1 : 0;
    std::optional<std::string> best;
    // Starting one past the allowance lets a single comparison enforce the limit and find the
    // minimum. "--spede" has five letters and may differ by one; its swap from "--speed" costs 1,
    // below 2, so it is suggested.
    std::size_t best_distance = allowed + 1;
    for (const std::string& candidate : candidates) {
        if (bare(candidate).size() < 2)
            continue; // -o for -x says nothing
        const std::size_t distance = edit_distance(bare(word), bare(candidate));
        // The strict comparison keeps the earlier of two equally near candidates.
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// Words before the command are checked against the app's own options and words after it against
// the subcommand's, so the command must be located first. With no command, word.at equals
// args.size() and the first check covers the whole line.
std::optional<parse_problem_t> unknown_name(const CLI::App& app,
                                            const std::vector<std::string>& args) {
    const command_word_t word = command_word(app, args);
    const std::span<const std::string> all(args);
    if (auto message = unknown_option(app, all.first(word.at)))
        return about(nullptr, *message);
    if (word.at == args.size())
        return std::nullopt;
    if (!word.sub) {
        std::vector<std::string> names;
        for (const CLI::App* sub : subcommands_of(app))
            names.push_back(sub->get_name());
        std::string message = "unknown command '" + args[word.at] + "'";
        if (const auto near = nearest(args[word.at], names))
            return about(nullptr, message + "; did you mean '" + *near + "'?");
        return about(nullptr, message + " (keyglow --help lists them)");
    }
    if (auto message = unknown_option(*word.sub, all.subspan(word.at + 1)))
        return about(word.sub, *message);
    return std::nullopt;
}

// Rewrites the error kinds it recognises by CLI11's name and wording. Text that does not have the
// expected shape falls through to the last line and is passed on nearly unchanged.
parse_problem_t parse_error_message(const CLI::App& app, const std::vector<std::string>& args,
                                    const CLI::ParseError& error) {
    const command_word_t word = command_word(app, args);
    const std::string name = error.get_name();
    std::string what = error.what();
    if (!word.sub && name == "RequiredError") {
        std::string names;
        for (const CLI::App* sub : subcommands_of(app))
            names += (names.empty() ? "" : ", ") + sub->get_name();
        return about(nullptr, "expected a command: " + names + " (keyglow --help says more)");
    }
    // CLI11 names a subcommand's ExtrasError after the subcommand; its text is the same.
    if (name == "ExtrasError" || what.rfind("The following argument", 0) == 0) {
        // "The following argument was not expected: y"; the names were checked before parsing.
        const std::size_t colon = what.find(": ");
        // The prefix tested above also fits the plural "arguments were"; whatever follows the
        // colon goes into one pair of quotes.
        if (colon != std::string::npos)
            return about(word.sub, "unexpected argument '" + what.substr(colon + 2) + "'");
    }
    if (name == "ArgumentMismatch" && what.find(" missing") != std::string::npos) {
        // "--speed: 1 required FLOAT:NUMBER > 0 missing"
        return about(word.sub, what.substr(0, what.find(": ")) + ": expected a value after it");
    }
    if (name == "ConversionError") {
        // "Could not convert: --keys = abc"
        const std::string lead = "Could not convert: ";
        const std::size_t equals = what.find(" = ");
        // For "Could not convert: --keys = abc" the lead is 19 characters and " = " is at 25, so
        // the option is the 6 characters "--keys" and the value starts at 28. With an integer
        // option this reads "--keys: expected a whole number, got 'abc'".
        if (what.rfind(lead, 0) == 0 && equals != std::string::npos) {
            const std::string option = what.substr(lead.size(), equals - lead.size());
            const std::string value = what.substr(equals + 3);
            return about(word.sub, option + ": expected " +
                                       what_type(option_named(word.sub, option)) + ", got '" +
                                       value + "'");
        }
    }
    if (name == "ValidationError") {
        // "NAME: message": a positional's name says less than the message, which names the value.
        const std::size_t colon = what.find(": ");
        // Text starting with a dash keeps its option name. "FILE: song.mid: no such file" loses
        // only the part up to the first colon.
        if (colon != std::string::npos && what[0] != '-')
            what = what.substr(colon + 2);
    }
    return about(word.sub, lowercase_first(what));
}

// As in every CLI11 validator, an empty result means the value is accepted and any other text is
// the error. The second argument is the description shown in help.
CLI::Validator input_file() {
    return CLI::Validator(
        [](std::string& path) -> std::string {
            if (path.empty())
                return "the file name is empty";
            if (is_stdio(path))
                return "";
            std::error_code error;
            // The error_code overload reports a failed lookup through its result, so no filesystem
            // exception escapes into the parser.
            if (!std::filesystem::exists(std::filesystem::status(path, error)))
                return path + ": no such file";
            if (access(path.c_str(), R_OK) != 0) {
                // errno is read straight after access, before another call can change it.
                std::string reason = std::strerror(errno);
                return path + ": " + lowercase_first(reason);
            }
            return "";
        },
        "FILE or -");
}

// Looks at the name only; nothing is opened or created while parsing.
CLI::Validator output_name() {
    return CLI::Validator(
        [](std::string& path) -> std::string {
            return path.empty() ? "the file name is empty" : "";
        },
        "FILE or -");
}

// Whether such a port exists is not asked here.
CLI::Validator port_choice() {
    return CLI::Validator(
        [](std::string& name) -> std::string {
            return name.empty() ? "the port name is empty" : "";
        },
        "PORT");
}

// Builds the list once for both the message and the help: three words read "a, b or c", two "a or
// b". Matching is exact, including case. The lambda holds copies because the validator outlives
// this call.
CLI::Validator one_of(std::vector<std::string> words) {
    std::string listed;
    for (std::size_t i = 0; i < words.size(); ++i)
        listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return CLI::Validator(
        [words, listed](std::string& text) -> std::string {
            if (std::find(words.begin(), words.end(), text) != words.end())
                return "";
            return "expected " + listed + ", got '" + text + "'";
        },
        listed);
}

// The bound itself is refused: with low 0, "0" gives "expected a number above 0, got 0".
CLI::Validator number_above(double low) {
    return CLI::Validator(
        [low](std::string& text) -> std::string {
            double value = 0;
            // Infinity and NaN read as numbers, but nothing can be done at them.
            if (parse_number(text, value) && std::isfinite(value) && value > low)
                return "";
            return "expected a number above " + number_text(low) + ", got " + text;
        },
        "NUMBER > " + number_text(low));
}

CLI::Validator number_within(double low, double high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            double value = 0;
            // Both ends are included. NaN fails each comparison, so it needs no separate test.
            if (parse_number(text, value) && value >= low && value <= high)
                return "";
            return "expected a number from " + number_text(low) + " to " + number_text(high) +
                   ", got " + text;
        },
        "NUMBER in " + number_text(low) + ".." + number_text(high));
}

// Bounds are written with to_string, since %g would show 1000000 as 1e+06.
CLI::Validator whole_within(unsigned long long low, unsigned long long high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            unsigned long long value = 0;
            if (parse_whole(text, value) && value >= low && value <= high)
                return "";
            return "expected a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", got " + text;
        },
        "NUMBER in " + std::to_string(low) + ".." + std::to_string(high));
}

// Only the exact text matches, so a file really called - can still be given as ./-.
bool is_stdio(std::string_view path) {
    return path == "-";
}

namespace {

// What a file is to the system: a device and an inode, or for an output not made yet the
// directory it would be made in and its name there.
struct identity_t {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name; // empty for a file that exists
    // Comparing the name as well keeps an output still to be made in a directory distinct from the
    // directory itself, whose device and inode it carries.
    bool operator==(const identity_t&) const = default;
};

std::optional<identity_t> identity_of(const struct stat& status) {
    if (S_ISCHR(status.st_mode))
        return std::nullopt; // /dev/null, a terminal: nothing is replaced
    return identity_t{status.st_dev, status.st_ino, {}};
}

// Only a redirection from or to a regular file has an identity. Pipes and terminals give none, so
// they never count as an overlap.
std::optional<identity_t> identity_of_stdio(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return identity_of(status);
}

std::optional<identity_t> input_identity(const std::string& path) {
    if (is_stdio(path))
        return identity_of_stdio(STDIN_FILENO);
    struct stat status {};
    // A path that cannot be examined has no identity and so takes no part in the overlap check.
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return identity_of(status);
}

std::optional<identity_t> output_identity(const std::string& path) {
    if (is_stdio(path))
        return identity_of_stdio(STDOUT_FILENO);
    const std::filesystem::path target = output_target(path);
    struct stat status {};
    if (stat(target.c_str(), &status) == 0)
        return identity_of(status);
    const std::filesystem::path directory = target.parent_path();
    // A bare name has an empty parent path, which stat would refuse, so the working directory is
    // used. Targets "out.mid" and "./out.mid" then both become that directory plus "out.mid" and
    // compare equal.
    if (stat(directory.empty() ? "." : directory.c_str(), &status) != 0)
        return std::nullopt;
    return identity_t{status.st_dev, status.st_ino, target.filename().string()};
}

std::string shown_name(const std::string& path, bool output) {
    return is_stdio(path) ? output ? "standard output" : "standard input" : path;
}

} // namespace

// An empty path stands for a file the run does not use. Each list of identities runs parallel to
// its list of files, so an index found in one gives the name to report from the other.
void refuse_overlap(const std::vector<run_file_t>& inputs, const std::vector<run_file_t>& outputs) {
    std::vector<std::optional<identity_t>> read;
    for (const run_file_t& input : inputs)
        read.push_back(input.path.empty() ? std::nullopt : input_identity(input.path));
    std::vector<std::optional<identity_t>> written;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        const run_file_t& output = outputs[o];
        const std::optional<identity_t> id =
            output.path.empty() ? std::nullopt : output_identity(output.path);
        // Two empty optionals compare equal, so without this step two outputs of unknown identity
        // would be reported as the same file. The empty entry is still pushed to keep written in
        // step with outputs.
        if (!id) {
            written.push_back(id);
            continue;
        }
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (read[i] == id)
                throw usage_error(shown_name(output.path, true) + ": cannot be written: it is " +
                                  inputs[i].what + ", which this run reads" +
                                  (is_stdio(inputs[i].path) ? " (standard input)" : ""));
        // written holds only the outputs before this one, so an output is never compared with
        // itself and the earlier one is named first.
        for (std::size_t w = 0; w < written.size(); ++w)
            if (written[w] == id)
                throw usage_error(shown_name(output.path, true) + ": cannot be written twice: " +
                                  outputs[w].what + " and " + output.what + " name the same file");
        written.push_back(id);
    }
}

// Both the C++ stream and the C buffer are flushed, cout first because it normally writes through
// stdout. ferror stays set after a failed write, so a loss earlier in the run is caught even when
// the last flush succeeds.
bool stdout_ok(std::string_view command) {
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    say(command, "writing standard output failed");
    return false;
}

kc::file_contents_t read_stdin_once(const std::string& reader, std::size_t limit,
                                    std::string_view start) {
    if (stdin_taken)
        throw usage_error(reader + " cannot be - (standard input): " + stdin_reader +
                          " reads it already");
    // Marked before reading, so a read that fails still counts as the one use.
    stdin_taken = true;
    stdin_reader = reader;
    kc::file_contents_t contents = kc::read_whole_stream(std::cin, limit, start);
    // Only a broken stream throws here; a problem with size or opening bytes is left in the
    // contents for the caller to check.
    if (std::cin.bad())
        throw usage_error("standard input cannot be read");
    return contents;
}

std::string stdin_song() {
    kc::file_contents_t contents = read_stdin_once("the MIDI file", kc::max_midi_bytes, "MThd");
    if (!contents.problem.empty())
        throw kc::midi_error("standard input", contents.problem_at, contents.problem);
    // A member of a local is not moved implicitly on return, so without std::move the whole song
    // would be copied.
    return std::move(contents.bytes);
}

kc::streamed_song_t read_song(const std::string& path, std::vector<kc::bar_t>* bars) {
    if (!is_stdio(path))
        return kc::streamed_song_t::read_file(path, {false, bars});
    return kc::streamed_song_t::from_bytes(stdin_song(), "standard input", {false, bars});
}

// Standard input is read to the end before the song is built, even for streaming, so its size
// limit applies here while a path is opened directly.
kc::streamed_song_t open_song(const std::string& path, kc::streamed_song_t::options_t options) {
    if (!is_stdio(path))
        return kc::streamed_song_t::open_file(path, options);
    return kc::streamed_song_t::from_bytes(stdin_song(), "standard input", options);
}

std::string title_of(const std::string& path) {
    if (is_stdio(path))
        return "standard input";
    return std::filesystem::path(path).filename().string();
}

} // namespace keyglow_cli

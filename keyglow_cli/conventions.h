#pragma once
// What every subcommand shares in how it talks to its user: suggestions for mistyped names,
// checks whose messages say what was expected and what came, and - for standard input or output.
// Every message is said in the one form of message.h.
//   usage_error          bad use found after parsing; main says it in the one form
//   parse_problem_t      what is wrong with a command line, and the subcommand it concerns
//   edit_distance        letters inserted, removed, changed or swapped to turn a into b
//   nearest              the candidate a typo most likely meant, if any is near enough
//   unknown_name         an unknown subcommand or option in args, said with a suggestion
//   parse_error_message  CLI11's parse error said plainly
//   input_file, one_of, number_above, number_within, whole_within    option checks
//   stdout_ok            standard output checked at a run's end: false, and said, if any was lost
//   read_stdin_once      standard input's bytes; a second reader in one run is a usage error
//   read_song            a MIDI file by path, or from standard input for -, read whole
//   open_song            the same, streamed: a file is read as it plays, standard input whole
//   title_of             a file argument as a title: its file name, or "standard input"
// Setup only: the command line runs on the main thread.

#include "keyglow_core/midi/song_stream.h"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyglow_cli {

class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// command: the subcommand named on the command line, empty when none is.
struct parse_problem_t {
    std::string command;
    std::string what;
};

std::size_t edit_distance(std::string_view a, std::string_view b);
std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

// args without the program's name. Such as "unknown command 'plya'; did you mean 'play'?", or
// for play "unknown option '--spede'; did you mean '--speed'?".
std::optional<parse_problem_t> unknown_name(const CLI::App& app,
                                            const std::vector<std::string>& args);
// The same for an error CLI11 threw while parsing args.
parse_problem_t parse_error_message(const CLI::App& app, const std::vector<std::string>& args,
                                    const CLI::ParseError& error);

CLI::Validator input_file(); // an existing, readable file, or -
CLI::Validator one_of(std::vector<std::string> words);
CLI::Validator number_above(double low);
CLI::Validator number_within(double low, double high);
CLI::Validator whole_within(unsigned long long low, unsigned long long high);

bool is_stdio(std::string_view path);
// A full disk, a closed descriptor: said as command's.
bool stdout_ok(std::string_view command);
std::string read_stdin_once(const std::string& reader);
keyglow_core::streamed_song_t read_song(const std::string& path,
                                        std::vector<keyglow_core::bar_t>* bars = nullptr);
keyglow_core::streamed_song_t open_song(const std::string& path,
                                        keyglow_core::streamed_song_t::options_t options);
std::string title_of(const std::string& path);

} // namespace keyglow_cli

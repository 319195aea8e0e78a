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
//   input_file, output_name, port_choice, one_of, number_above, number_within, whole_within
//                        option checks
//   run_file_t           a file a run reads or writes, and what it is to the run
//   refuse_overlap       an output that is one of the run's inputs, or another of its outputs,
//                        refused before anything is read or written
//   stdout_ok            standard output checked at a run's end: false, and said, if any was lost
//   read_stdin_once      standard input's bytes, bounded as a file's are; a second reader in one
//                        run is a usage error
//   stdin_song           standard input as a MIDI file, within the limits of a file read whole
//   read_song            a MIDI file by path, or from standard input for -, read whole
//   open_song            the same, streamed: a file is read as it plays, standard input whole
//   title_of             a file argument as a title: its file name, or "standard input"
// Setup only: the command line runs on the main thread.

#include "keyglow_core/file_util.h"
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

CLI::Validator input_file();  // an existing, readable file, or -
CLI::Validator output_name(); // a name that is not empty
CLI::Validator port_choice(); // a port's name or part of it, not empty
CLI::Validator one_of(std::vector<std::string> words);
CLI::Validator number_above(double low);
CLI::Validator number_within(double low, double high);
CLI::Validator whole_within(unsigned long long low, unsigned long long high);

bool is_stdio(std::string_view path);

// path - is standard input or output, whatever it is redirected from or to.
struct run_file_t {
    std::string path;
    std::string what; // "the song", "-o": how a message names it
};
// By device and inode, through symbolic links; an output that does not exist yet is the same
// as another that names the same entry of the same directory. A character device (/dev/null)
// is never replaced, so it may be named more than once. Throws usage_error.
void refuse_overlap(const std::vector<run_file_t>& inputs, const std::vector<run_file_t>& outputs);

// A full disk, a closed descriptor: said as command's.
bool stdout_ok(std::string_view command);
// More than limit bytes, or a stream that does not begin with start, is a problem in the
// contents returned; the stream is read no further than that.
keyglow_core::file_contents_t read_stdin_once(const std::string& reader, std::size_t limit,
                                              std::string_view start = {});
// Throws midi_error for a stream past max_midi_bytes; one that does not start with a header
// is read no further than its first bytes, which the parser refuses.
std::string stdin_song();
keyglow_core::streamed_song_t read_song(const std::string& path,
                                        std::vector<keyglow_core::bar_t>* bars = nullptr);
keyglow_core::streamed_song_t open_song(const std::string& path,
                                        keyglow_core::streamed_song_t::options_t options);
std::string title_of(const std::string& path);

} // namespace keyglow_cli

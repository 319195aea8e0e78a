#pragma once
// Where practice runs are kept, one report a run, so that sessions can be compared later.
//   history_folder    the folder a run's report goes to: the one given, else
//                     $XDG_DATA_HOME/keyglow/practice, else ~/.local/share/keyglow/practice
//   keep_in_history   writes one run's report there, whole, under a name of its own
//   progress_table    per bar, the last sessions of one song's part: right of asked, and the
//                     tempo each reached
// A file's name is its run's UTC time to the nanosecond and the process's id, so that names sort
// as the runs came and two runs never share one.
// Setup only: the command line's thread.

#include <filesystem>
#include <optional>
#include <string>

namespace keyglow_cli {

// Nothing when no folder is given and neither XDG_DATA_HOME nor HOME says where one is.
std::optional<std::filesystem::path> history_folder(const std::string& given);

// The file written; throws output_error or std::filesystem::filesystem_error when it cannot be.
std::filesystem::path keep_in_history(const std::filesystem::path& folder,
                                      const std::string& report);

// The sessions whose song has the hash song_sha256 and whose part is part_json
// (report_part's form), the last `sessions` of them; a report that does not parse is passed
// over. The table as the terminal shows it, or a line saying there is none.
std::string progress_table(const std::filesystem::path& folder, const std::string& song_sha256,
                           const std::string& part_json, std::size_t sessions);

} // namespace keyglow_cli

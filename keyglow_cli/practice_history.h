#pragma once
// Where practice runs are kept, one report a run, so that sessions can be compared later.
//   history_folder    the folder a run's report goes to: the one given, else
//                     $XDG_DATA_HOME/keyglow/practice, else ~/.local/share/keyglow/practice
//   keep_in_history   writes one run's report there, whole, under a name of its own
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

} // namespace keyglow_cli

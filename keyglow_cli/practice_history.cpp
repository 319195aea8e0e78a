/*
 * Chooses the folder for practice reports and stores each report there as a JSON file named after
 * the time and the process. The file is written through output_file_t, so a report appears under
 * its name only once it is complete.
 */
#include "practice_history.h"

#include "output_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace keyglow_cli {

namespace fs = std::filesystem;

std::optional<fs::path> history_folder(const std::string& given) {
    if (!given.empty())
        return fs::path(given);
    // A relative XDG_DATA_HOME is to be ignored, as the base directory rules say.
    const char* data = std::getenv("XDG_DATA_HOME");
    // An empty value is not absolute either, so it falls through to HOME.
    if (data && fs::path(data).is_absolute())
        return fs::path(data) / "keyglow" / "practice";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return fs::path(home) / ".local" / "share" / "keyglow" / "practice";
    return std::nullopt;
}

fs::path keep_in_history(const fs::path& folder, const std::string& report) {
    fs::create_directories(folder);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::time_t seconds =
        std::time_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // Taken from the same reading of the clock as the seconds, so the two parts of the name belong
    // together.
    const long nanoseconds =
        long(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1'000'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &utc);
    // Padded to nine digits so that names sort by time: 5000000 ns is written .005000000.
    std::snprintf(stamp + length, sizeof(stamp) - length, ".%09ldZ-%ld", nanoseconds,
                  long(getpid()));
    // The same process within one clock tick: a number keeps the names apart and in order.
    fs::path file = folder / (std::string(stamp) + ".json");
    for (unsigned again = 1; fs::exists(file); ++again) {
        char more[16];
        std::snprintf(more, sizeof(more), "-%03u", again);
        file = folder / (std::string(stamp) + more + ".json");
    }
    // If writing or commit throws, out's destructor removes the temporary file and the caller gets
    // the exception.
    output_file_t out(file.string());
    out.stream() << report;
    out.commit();
    return file;
}

} // namespace keyglow_cli

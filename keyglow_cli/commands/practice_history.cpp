/*
 * Stores each practice report as a JSON file of its own and later reads a folder of them back into
 * a text table. The folder is the only state: keep_in_history writes into it and progress_table
 * lists it afresh on each call, keeping nothing in memory between calls. The two are tied by the
 * file name, which starts with the UTC time and ends in .json, since the table takes its column
 * order from sorted names. Reports of another song or part, or of an unexpected shape, are left
 * out of the table, while a malformed part given by the caller throws.
 */
#include "practice_history.h"

#include "keyglow_cli/message.h"
#include "keyglow_cli/output_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace keyglow_cli {

namespace fs = std::filesystem;

// Tries the given folder, then XDG_DATA_HOME, then HOME, and takes the first that is usable. It
// only builds the path: keep_in_history makes the folder.
std::optional<fs::path> history_folder(const std::string& given) {
    if (!given.empty())
        return fs::path(given);
    // A relative XDG_DATA_HOME is to be ignored, as the base directory rules say.
    const char* data = std::getenv("XDG_DATA_HOME");
    // The null test must come first, as a path can't be built from a null pointer. An empty value
    // is not absolute either, so it also falls through to HOME.
    if (data && fs::path(data).is_absolute())
        return fs::path(data) / "keyglow" / "practice";
    const char* home = std::getenv("HOME");
    // An empty HOME would give a relative path, and the reports would land under the working
    // directory.
    if (home && *home)
        return fs::path(home) / ".local" / "share" / "keyglow" / "practice";
    return std::nullopt;
}

fs::path keep_in_history(const fs::path& folder, const std::string& report) {
    fs::create_directories(folder);
    // The clock is read once and split into seconds and nanoseconds; two readings could fall on
    // either side of a second and give a time that never was.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::time_t seconds =
        std::time_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const long nanoseconds =
        long(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1'000'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &utc);
    // Written from stamp + length, over the null that strftime left. The nanoseconds are padded to
    // nine digits so that text order is time order: 5 ns after 11:40:00 gives
    // 20270102T114000.000000005Z- and then the process id.
    std::snprintf(stamp + length, sizeof(stamp) - length, ".%09ldZ-%ld", nanoseconds,
                  long(getpid()));
    // The same process within one clock tick: a number keeps the names apart and in order.
    fs::path file = folder / (std::string(stamp) + ".json");
    for (unsigned again = 1; fs::exists(file); ++again) {
        char more[16];
        std::snprintf(more, sizeof(more), "-%03u", again);
        file = folder / (std::string(stamp) + more + ".json");
    }
    output_file_t out(file.string());
    out.stream() << report;
    out.commit();
    return file;
}

std::string progress_table(const fs::path& folder, const std::string& song_sha256,
                           const std::string& part_json, std::size_t sessions) {
    using json = nlohmann::json;
    // Parsed so that parts compare as JSON values: spacing and the order of keys make no
    // difference.
    const json part = json::parse(part_json);
    std::vector<fs::path> files;
    // With an error code, a folder that is missing or can't be read ends the loop instead of
    // throwing, and the caller gets the "no sessions" line.
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".json")
            files.push_back(it->path());
    // Names sort as the runs came.
    std::sort(files.begin(), files.end());
    // A bar's notes asked are the ones right and the ones missed; wrong notes were not asked.
    struct session_t {
        std::string head, tempo;
        std::map<int, std::string> bars;
    };
    std::vector<session_t> kept;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // With false as the last argument, bad JSON gives a discarded value instead of an
        // exception. That is not an object, so the test below passes the file over.
        const json report = json::parse(text.str(), nullptr, false);
        // A file edited by hand may hold anything: one of the wrong shape is passed over.
        try {
            if (!report.is_object() ||
                report.value("/song/sha256"_json_pointer, "") != song_sha256 ||
                report.value("part", json()) != part)
                continue;
            // Filled completely before it joins kept, so an exception halfway through a report
            // leaves no partial column.
            session_t session;
            // 2027-01-02T11:40:00Z as 01-02 11:40; nothing of it moves the cursor.
            const std::string date = printable(report.value("date", ""));
            // The length test keeps substr within the text: its std::out_of_range is not a
            // json::exception and would escape the catch below.
            session.head = date.size() >= 16 ? date.substr(5, 5) + " " + date.substr(11, 5) : date;
            const double tempo = report.contains("tempo_reached")
                                     ? report.at("tempo_reached").get<double>()
                                     : report.value("/options/speed"_json_pointer, 1.0);
            char speed[32];
            std::snprintf(speed, sizeof(speed), "%.2f", tempo);
            session.tempo = speed;
            for (const json& bar : report.at("bars")) {
                const unsigned right = bar.at("right").get<unsigned>();
                const unsigned missed = bar.at("missed").get<unsigned>();
                // Whole per cent, rounded down: 7 right and 2 missed give 700 / 9 = 77%. A bar
                // with nothing asked shows "-", which also avoids dividing by zero. If a report
                // lists a bar twice, the later entry stands.
                session.bars[bar.at("bar").get<int>()] =
                    right + missed ? std::to_string(right * 100ull / (right + missed)) + "%" : "-";
            }
            kept.push_back(std::move(session));
        } catch (const json::exception&) {
        }
    }
    if (kept.empty())
        return "no sessions of this part in " + printable(folder.string()) + "\n";
    // The newest are at the end after the sort, so the surplus is cut from the front: with 5 kept
    // and 3 wanted, the first 2 go.
    if (kept.size() > sessions)
        kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(sessions));

    std::map<int, std::vector<std::string>> rows;
    std::vector<std::string> heads, tempos;
    for (std::size_t s = 0; s < kept.size(); ++s) {
        heads.push_back(kept[s].head);
        tempos.push_back(kept[s].tempo);
        for (const auto& [bar, score] : kept[s].bars) {
            std::vector<std::string>& row = rows[bar];
            // One place per session, so a bar that a session didn't play stays an empty cell and
            // later scores keep their column.
            row.resize(kept.size());
            row[s] = score;
        }
    }
    const std::size_t width = 12;
    // Pads to the width but never cuts: a longer text pushes the rest of its line to the right.
    const auto cell = [&](std::string text) {
        text.resize(std::max(text.size(), width), ' ');
        return text;
    };
    // The first column is 6 wide and the others 12. Padding after the last text is trimmed, so
    // lines don't end in spaces.
    const auto line = [&](const std::string& head, const std::vector<std::string>& cells) {
        std::string out = cell(head).substr(0, 6);
        out.resize(6, ' ');
        for (std::size_t s = 0; s < kept.size(); ++s)
            out += cell(s < cells.size() ? cells[s] : "");
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out + "\n";
    };
    std::string out = line("bar", heads);
    for (const auto& [bar, cells] : rows)
        out += line(std::to_string(bar), cells);
    out += line("tempo", tempos);
    return out;
}

} // namespace keyglow_cli

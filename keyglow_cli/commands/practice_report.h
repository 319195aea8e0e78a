#pragma once
// What a practice run leaves behind: the summary that says where, and the report of the run.
//   sha256_hex       a file's content hash, as sha256sum prints it
//   report_about_t   what the report says besides the summary: the song, the part, the options
//   practice_report  the summary, where it went right and wrong, and what was practised, as JSON
//   report_part      the part as the report gives it, for telling runs of one part apart
// Setup only: the command line's thread.

#include "keyglow_core/practice/practice.h"
#include "keyglow_core/practice/practice_where.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyglow_cli {

std::string sha256_hex(std::string_view bytes);

struct report_about_t {
    std::string song_name;
    std::string song_sha256;
    std::vector<unsigned> tracks;
    std::vector<unsigned> channels;
    std::string hand;
    unsigned split = 60;
    std::optional<std::pair<unsigned, unsigned>> bars; // as the player gave them
    keyglow_core::practice_options_t options;
    std::time_t date = 0;
};

// One line of JSON.
std::string report_part(const report_about_t& about);

// One line of JSON.
std::string practice_report(const keyglow_core::practice_summary_t& summary,
                            const keyglow_core::practice_places_t& places,
                            const report_about_t& about);

} // namespace keyglow_cli

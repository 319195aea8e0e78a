#pragma once
// What a song holds, as the info command tells it and as learn points to when a part is wrong.
//   song_bytes    a song's file, or standard input for -, read whole within a song's limits
//   song_name     the name a song's messages give it: its path, or "standard input"
//   tracks_line   every track in one line: number, name, channels and notes
// Setup only: the command line's thread.

#include "keyglow_core/midi/song_info.h"

#include <string>

namespace keyglow_cli {

std::string song_bytes(const std::string& path);
std::string song_name(const std::string& path);
std::string tracks_line(const keyglow_core::song_info_t& info);

} // namespace keyglow_cli

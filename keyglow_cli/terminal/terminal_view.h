#pragma once
// The keys drawn on a terminal: a keyboard of white and black keys that fits the terminal's
// width, the song's title and progress, the octaves' C keys named, and a legend of the colors
// (or of what they mean, in practice).
//   view_info_t      what stays for a run: the layout, the title, the song's length
//   view_style_t     a terminal's ways: colors (terminfo's setab) or a glyph per color
//   view_lines       the view's lines for a width, as plain text plus the style's colors
//   practice_status  what the header says of a practice: bar, pass, speed, the running score
//   terminal_view_t  draws on a terminal in place through terminfo, again on SIGWINCH
// 88 keys (52 white) take 52 columns at the least; wider terminals get wider keys. A layout that
// is not consecutive semitones from a white key is drawn as one row of cells, wrapped.
// Colors go when NO_COLOR is set or the terminal has none (TERM=dumb); then each color has its
// glyph: G green, O orange, R red, * any other, . a dark white key, # a dark black key.

#include "keyglow_core/midi/song_info.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_core/settings/settings.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace keyglow_cli {

struct view_info_t {
    keyglow_core::key_layout_t layout; // a note per key, where the layout maps one
    std::string title;
    std::uint64_t total_us = 0; // 0: no end known (live)
    // What the colors mean, as the legend says it: a color number and its meaning each (practice
    // names right, wrong, coming and now). Empty: the colors' own names.
    std::vector<std::pair<unsigned, std::string>> meanings = {};
};

struct view_style_t {
    bool color = false;
    // Escape sequences by cell kind: dark white key, dark black key, green, orange, red, other;
    // and reset. Empty without color.
    std::vector<std::string> background;
    std::string reset;
};

// Every line at most width columns wide (escape sequences take none). skipped: matrices not
// drawn because newer ones came with them. status, when given, follows the title in the header.
std::vector<std::string> view_lines(const view_info_t& info, std::span<const std::uint8_t> leds,
                                    std::uint64_t position_us, unsigned width,
                                    const view_style_t& style, std::uint64_t skipped = 0,
                                    std::string_view status = {});

// Any thread. The bar counts as the player does, from the first full bar (a pickup is 0);
// begin_us is where the part starts in the song, bars the song's.
std::string practice_status(const keyglow_core::practice_t& practice, std::uint64_t begin_us,
                            const std::vector<keyglow_core::bar_t>& bars);

class terminal_view_t {
public:
    terminal_view_t(view_info_t info, int fd);
    ~terminal_view_t();
    terminal_view_t(const terminal_view_t&) = delete;
    terminal_view_t& operator=(const terminal_view_t&) = delete;

    void show(std::span<const std::uint8_t> leds, std::uint64_t position_us,
              std::uint64_t skipped = 0);
    // Any thread: the header's status, drawn at once when it changed.
    void set_status(std::string status);

private:
    void draw(); // with mutex_ held
    unsigned width() const;

    view_info_t info_;
    int fd_;
    std::mutex mutex_;
    std::vector<std::uint8_t> leds_;
    std::uint64_t position_ = 0;
    std::uint64_t skipped_ = 0;
    std::string status_;
    view_style_t style_;
    std::string up_, clear_line_, clear_below_, clear_screen_, hide_cursor_, show_cursor_;
    bool in_place_ = false;
    unsigned drawn_lines_ = 0;
    unsigned drawn_width_ = 0;
    std::atomic<bool> stop_{false};
    std::thread resize_watch_;
};

} // namespace keyglow_cli

// The keys on a terminal: the view's lines for a width, and keyglow play on a virtual terminal of
// 80 columns, read back from its screen.
#include "keyglow_cli/terminal/terminal_view.h"
#include "keyglow_core/settings/settings.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "tmux_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace kc = keyglow_core;
using keyglow_cli::view_info_t;
using keyglow_cli::view_lines;
using keyglow_cli::view_style_t;

kc::key_layout_t piano(unsigned keys = 88) {
    kc::lighting_settings_t settings;
    settings.keys = keys;
    return kc::key_layout(settings);
}

// Lines of the glyph view: header, black keys' row, white keys' row, octave marks, legend.
TEST(terminal_view, a_piano_of_88_keys_fits_80_columns) {
    std::vector<uint8_t> leds(88, 0);
    leds[39] = kc::color_green; // C4, white
    leds[40] = kc::color_red;   // C#4, black
    const auto lines = view_lines({piano(), "song.mid", 2'000'000}, leds, 500'000, 79, {});
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(lines[0], "keyglow  song.mid  0.5 s / 2.0 s [#####---------------]");
    const std::string& top = lines[1];
    const std::string& bottom = lines[2];
    EXPECT_EQ(bottom.size(), 52u) << "a column a white key";
    EXPECT_EQ(std::count(bottom.begin(), bottom.end(), '#'), 0) << "white keys only";
    EXPECT_EQ(std::count(top.begin(), top.end(), '#'), 35) << "36 black keys, one red";
    // C4 is white key 24 (from 1): under it G, and over it its black neighbour, red.
    EXPECT_EQ(bottom[23], 'G');
    EXPECT_EQ(top[23], 'R');
    EXPECT_EQ(top.substr(0, 8), "#.##.###") << "A#0 over A0, B0's top, then C#1 D#1 . F#1 ...";
    EXPECT_EQ(lines[3].substr(0, 10), "  C1     C");
    for (const char* c : {"C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8"})
        EXPECT_NE(lines[3].find(c), std::string::npos) << c;
    EXPECT_EQ(lines[4], "G green  O orange  R red  * other  . white key  # black key");

    // Matrices a batch drew over are counted in the header.
    EXPECT_EQ(view_lines({piano(), "song.mid", 0}, leds, 0, 79, {}, 3)[0],
              "keyglow  song.mid  0.0 s (3 skipped)");
}

// Practice's legend says what its colors mean, each in its own color: the default practice
// colors are green, red, orange and 4 (a neutral one the view draws as any other).
TEST(terminal_view, practice_names_what_its_colors_mean) {
    view_info_t info{piano(), "learn", 0, {{1, "right"}, {3, "wrong"}, {2, "coming"}, {4, "now"}}};
    const std::vector<uint8_t> leds(88, 0);
    EXPECT_EQ(view_lines(info, leds, 0, 79, {}).back(),
              "G right  R wrong  O coming  * now  . white key  # black key");
    // A narrow terminal keeps the meanings first.
    EXPECT_EQ(view_lines(info, leds, 0, 40, {}).back(), "G right  R wrong  O coming  * now");
}

// A practice's header while it runs: the player's bar, the pass, the speed and the score so far.
TEST(terminal_view, the_practice_header_says_bar_pass_speed_and_score) {
    kc::practice_part_t part;
    for (std::uint8_t i = 0; i < 3; ++i)
        part.chords.push_back({i * 1'000'000u, {std::uint8_t(60 + 2 * i)}, {i * 1'000'000u}});
    part.end_us = 3'000'000;
    const std::vector<kc::bar_t> whole = {{0, 4, 4}, {1'000'000, 4, 4}, {2'000'000, 4, 4}};
    // A pickup of a beat: the player's bar 1 starts after it.
    const std::vector<kc::bar_t> pickup = {{0, 1, 4}, {250'000, 4, 4}, {1'250'000, 4, 4}};
    struct row_t {
        const std::vector<kc::bar_t>* bars;
        double speed;
        std::uint64_t at_us; // run time the practice is advanced to
        std::string status;
    };
    const row_t rows[] = {
        {&whole, 1.0, 0, "bar 1  pass 1  speed 100%  right 1 wrong 0 missed 0 of 1"},
        {&whole, 1.0, 1'500'000, "bar 2  pass 1  speed 100%  right 1 wrong 0 missed 1 of 2"},
        {&pickup, 1.0, 100'000, "bar 0  pass 1  speed 100%  right 1 wrong 0 missed 0 of 1"},
        {&pickup, 1.0, 1'500'000, "bar 2  pass 1  speed 100%  right 1 wrong 0 missed 1 of 2"},
        {&whole, 0.5, 3'000'000, "bar 2  pass 1  speed 50%  right 1 wrong 0 missed 1 of 2"},
    };
    for (const row_t& row : rows) {
        kc::practice_options_t options;
        options.mode = kc::practice_mode_t::follow;
        options.speed = row.speed;
        kc::practice_t practice(part, options);
        kc::practice_output_t out;
        practice.play(0, kc::three_byte_message(0x90, 60, 100), out);
        practice.advance(row.at_us, out);
        EXPECT_EQ(keyglow_cli::practice_status(practice, 0, *row.bars), row.status)
            << "at " << row.at_us << " speed " << row.speed;
    }
}

TEST(terminal_view, a_status_follows_the_title_in_the_header) {
    const std::vector<uint8_t> leds(88, 0);
    const auto lines =
        view_lines({piano(), "song.mid"}, leds, 1'500'000, 79, {}, 0, "bar 2  pass 1");
    EXPECT_EQ(lines[0], "keyglow  song.mid  bar 2  pass 1  1.5 s");
    // Narrow, the header is cut at the width like every line.
    EXPECT_EQ(view_lines({piano(), "song.mid"}, leds, 0, 52, {}, 0, std::string(60, 'x'))[0],
              "keyglow  song.mid  " + std::string(33, 'x'));
}

TEST(terminal_view, wider_terminals_get_wider_keys_and_narrow_ones_a_cut_row) {
    const std::vector<uint8_t> leds(88, 0);
    struct case_t {
        unsigned width;
        std::size_t white_row; // columns of the white keys' row
    };
    for (const case_t c : {case_t{200, 157}, {120, 105}, {79, 52}, {40, 40}}) {
        SCOPED_TRACE(c.width);
        const auto lines = view_lines({piano(), "a title longer than any narrow terminal", 0}, leds,
                                      0, c.width, {});
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), c.width) << line;
        EXPECT_EQ(lines[2].size(), c.white_row);
    }
}

TEST(terminal_view, colors_are_escape_sequences_that_take_no_columns) {
    view_style_t style;
    style.color = true;
    style.background = {"<w>", "<b>", "<g>", "<o>", "<r>", "<x>"};
    style.reset = "<0>";
    std::vector<uint8_t> leds(13, 0); // C4 to C5
    leds[0] = kc::color_orange;
    leds[1] = 9; // any other color
    kc::key_layout_t layout;
    for (uint8_t n = 60; n <= 72; ++n)
        layout.push_back(n);
    const auto lines = view_lines({layout, "t", 0}, leds, 0, 79, style);
    // Three columns a white key: C# over the line between C and D.
    // C's top, C#, D's top, D#, E's and F's tops, F#, G, G#, A, A#, B and C's, the last column.
    EXPECT_EQ(lines[1], "<o>  <x>  <w> <b>  <w>    <b>  <w> <b>  <w> <b>  <w>     <0> ");
    EXPECT_EQ(lines[2], "<o>   <w>                     <0> ");
    EXPECT_EQ(lines[3], "C4                   C5");
    EXPECT_EQ(lines[4].rfind("<g> <0> green", 0), 0u) << lines[4];
}

TEST(terminal_view, a_layout_that_is_no_piano_is_a_wrapped_row_of_cells) {
    kc::key_layout_t layout(100, std::nullopt);
    layout[0] = 61; // a black key first: no keyboard to draw
    std::vector<uint8_t> leds(100, 0);
    leds[99] = kc::color_red;
    const auto lines = view_lines({layout, "t", 0}, leds, 0, 60, {});
    ASSERT_EQ(lines.size(), 4u); // header, 60 cells, 40 cells, legend
    EXPECT_EQ(lines[1], "#" + std::string(59, '.'));
    EXPECT_EQ(lines[2], std::string(39, '.') + "R");
}

fs::path song_file() {
    using namespace smftest;
    // C4 on channel 1 for a quarter, then D4 on channel 2: two frames and the dark one after.
    const bytes_t events = var_length(0) + bytes_t{0x90, 60, 100} + var_length(96) +
                           bytes_t{0x80, 60, 0} + var_length(0) + bytes_t{0x91, 62, 100} +
                           var_length(96) + bytes_t{0x81, 62, 0};
    const bytes_t file = header(0, 1, 96) + track(events);
    const fs::path path = scratchtest::scratch() / "two notes.mid";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return path;
}

std::string quoted(const std::string& word) {
    return "'" + word + "'";
}

struct screen_case_t {
    const char* name;
    const char* environment;
    bool glyphs;
};

// What the user sees at the end: one view (no trail of earlier frames), every line within the
// terminal, the title, both keyboard rows and the legend.
void expect_one_view(const std::vector<std::string>& screen, unsigned width, bool glyphs,
                     const char* last_time = nullptr) {
    std::size_t headers = 0;
    for (const std::string& line : screen) {
        EXPECT_LE(line.size(), width) << line;
        headers += line.rfind("keyglow  ", 0) == 0;
    }
    EXPECT_EQ(headers, 1u) << "a frame left behind";
    ASSERT_GE(screen.size(), 5u);
    const auto header = std::find_if(screen.begin(), screen.end(), [](const std::string& l) {
        return l.rfind("keyglow  ", 0) == 0;
    });
    ASSERT_LE(header + 5, screen.end());
    EXPECT_NE(header->find("two notes.mid"), std::string::npos) << *header;
    if (last_time) {
        EXPECT_NE(header->find(last_time), std::string::npos) << "the last frame: " << *header;
    }
    const std::string& white_row = header[2];
    if (glyphs) {
        EXPECT_EQ(white_row, std::string(52, '.')) << "a column a white key, dark at the end";
        EXPECT_EQ(header[1].substr(0, 8), "#.##.###");
    } else {
        EXPECT_EQ(white_row.find_first_not_of(' '), std::string::npos) << "colors, no glyphs";
    }
    EXPECT_NE(header[3].find("C4"), std::string::npos);
    EXPECT_NE(header[4].find("green"), std::string::npos);
    EXPECT_NE(header[4].find("red"), std::string::npos);
    EXPECT_EQ(header[4].find("G green") != std::string::npos, glyphs) << header[4];
}

TEST(terminal_view, play_on_an_80_column_terminal_redraws_in_place) {
    if (!tmuxtest::tmux_available())
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh test)";
    const fs::path song = song_file();
    const screen_case_t cases[] = {
        {"colors", "TERM=xterm-256color", false},
        {"NO_COLOR", "TERM=xterm-256color NO_COLOR=1", true},
        {"8 colors", "TERM=xterm", false},
    };
    for (const screen_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tmuxtest::tmux_screen_t terminal(80, 24);
        terminal.run(std::string("env ") + c.environment + " " + KEYGLOW_BINARY + " play " +
                     quoted(song.string()) + " --speed 2");
        ASSERT_EQ(terminal.wait_done(std::chrono::seconds(20)), 0);
        // The time is the last frame's, which the poll of the song's position may give a little
        // early; that it is not the first frame's is what counts.
        expect_one_view(terminal.screen(), 80, c.glyphs, " s / 1.0 s [#");
    }
}

TEST(terminal_view, a_resized_terminal_gets_the_view_redrawn_to_its_width) {
    if (!tmuxtest::tmux_available())
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh test)";
    const fs::path song = song_file();
    tmuxtest::tmux_screen_t terminal(120, 24);
    terminal.run(std::string("env NO_COLOR=1 ") + KEYGLOW_BINARY + " play " +
                 quoted(song.string()) + " --speed 0.5");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    terminal.resize(80, 24);
    // Before the song's next frame: the resize alone redraws.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto resized = terminal.screen(false);
    for (const std::string& line : resized)
        EXPECT_LE(line.size(), 80u) << line;
    ASSERT_GE(resized.size(), 5u);
    EXPECT_EQ(resized[0].rfind("keyglow  ", 0), 0u) << "redrawn from the top: " << resized[0];
    ASSERT_EQ(terminal.wait_done(std::chrono::seconds(20)), 0);
    // The screen as it shows: shrinking a window moves what no longer fits into the scrollback.
    expect_one_view(terminal.screen(false), 80, true);
}

// A terminal that cannot move its cursor gets each view below the last, without colors.
TEST(terminal_view, a_dumb_terminal_gets_glyphs_and_views_one_after_another) {
    if (!tmuxtest::tmux_available())
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh test)";
    const fs::path song = song_file();
    tmuxtest::tmux_screen_t terminal(80, 40);
    terminal.run(std::string("env TERM=dumb ") + KEYGLOW_BINARY + " play " + quoted(song.string()) +
                 " --speed 2");
    ASSERT_EQ(terminal.wait_done(std::chrono::seconds(20)), 0);
    const auto screen = terminal.screen();
    std::size_t headers = 0;
    for (const std::string& line : screen) {
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        headers += line.rfind("keyglow  ", 0) == 0;
    }
    EXPECT_GE(headers, 2u);
    EXPECT_NE(std::find(screen.begin(), screen.end(),
                        "G green  O orange  R red  * other  . white key  # black key"),
              screen.end());
}

} // namespace

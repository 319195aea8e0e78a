/*
 * Draws a header, the keys and a legend as lines of text and writes them to a terminal, over the
 * previous frame where the terminal can move its cursor up. show and set_status store new state
 * under the mutex and call draw, which asks for the width, has view_lines build the frame and
 * writes it to fd_. A separate thread polls a flag set by the SIGWINCH handler and calls draw
 * under the same mutex, so draw must be entered with the mutex held. view_lines and
 * practice_status work from their arguments alone and touch no terminal.
 */
#include "terminal_view.h"

#include "terminfo.h"

#include "keyglow_core/output/led_output.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keyglow_cli {

namespace kc = keyglow_core;

namespace {

// What a cell can show. The order is shared by glyphs, names, the constructor's palette and
// style_.background, which are all indexed by it, so a new kind needs an entry in each. kinds is
// the count, and in line_t it also stands for no color being active.
enum kind_t : unsigned { white_dark, black_dark, green, orange, red, other, kinds };

constexpr char glyphs[kinds] = {'.', '#', 'G', 'O', 'R', '*'};
constexpr const char* names[kinds] = {"white key", "black key", "green", "orange", "red", "other"};

// Only an unlit key depends on black: a lit one looks the same on either kind of key.
kind_t kind_of(std::uint8_t led, bool black) {
    switch (led) {
    case kc::color_off:
        return black ? black_dark : white_dark;
    case kc::color_green:
        return green;
    case kc::color_orange:
        return orange;
    case kc::color_red:
        return red;
    default:
        return other;
    }
}

bool is_black(std::uint8_t note) {
    const unsigned n = note % 12;
    return n == 1 || n == 3 || n == 6 || n == 8 || n == 10;
}

// Cut to tenths, not rounded: 1250000 us gives 1.2 s.
std::string seconds(std::uint64_t us) {
    return std::to_string(us / 1'000'000) + "." + std::to_string(us / 100'000 % 10) + " s";
}

// A line built cell by cell, counting only what shows.
class line_t {
public:
    // Keeps a reference to style, which must outlive the line.
    line_t(unsigned width, const view_style_t& style) : width_(width), style_(style) {}
    void cell(kind_t kind) {
        if (columns_ >= width_)
            return;
        if (style_.color) {
            // The color sequence is written only where the kind changes, so a run of equal keys
            // costs one sequence and then a space for each key. The sequences do not count as
            // columns.
            if (kind != current_)
                text_ += style_.background[kind];
            current_ = kind;
            text_ += ' ';
        } else {
            text_ += glyphs[kind];
        }
        ++columns_;
    }
    void text(std::string_view words) {
        // Ended first, or the words would stand on the last key's background.
        end_color();
        // The min keeps the subtraction from wrapping; a full line has no room and the words are
        // dropped.
        const std::size_t room = width_ - std::min(width_, columns_);
        text_ += words.substr(0, room);
        columns_ += unsigned(std::min(room, words.size()));
    }
    unsigned columns() const { return columns_; }
    std::string done() {
        end_color();
        return text_;
    }

private:
    void end_color() {
        if (current_ != kinds)
            text_ += style_.reset;
        current_ = kinds;
    }
    unsigned width_;
    const view_style_t& style_;
    std::string text_;
    unsigned columns_ = 0;
    unsigned current_ = kinds;
};

// The layout as a piano: every key has a note, each a semitone above the one before, from a
// white key. Otherwise keys are drawn as a row of cells.
bool piano_like(const kc::key_layout_t& layout, std::size_t keys) {
    if (layout.size() < keys || keys == 0 || !layout[0] || is_black(*layout[0]))
        return false;
    // The sum is an int, so note 255 followed by note 0 does not pass as a step.
    for (std::size_t k = 1; k < keys; ++k)
        if (!layout[k] || *layout[k] != *layout[k - 1] + 1)
            return false;
    return true;
}

// Needs a layout that piano_like accepted: every key then has a note to dereference, and the first
// is white, so the count of white keys is at least 1 when a black key is placed. Two rows are
// planned as key numbers by column, with black keys only in the top one, and then drawn.
void draw_piano(std::vector<std::string>& lines, const kc::key_layout_t& layout,
                std::span<const std::uint8_t> leds, unsigned width, const view_style_t& style) {
    std::vector<std::size_t> whites; // keys, by white index
    for (std::size_t k = 0; k < leds.size(); ++k)
        if (!is_black(*layout[k]))
            whites.push_back(k);
    // Wider keys where they fit; at one column a key, a black key stands over its left neighbour.
    unsigned scale = 1;
    // With 52 white keys, three columns a key need 157 and two need 105; a narrower view gets one
    // column a key, which is 52.
    for (unsigned s : {3u, 2u})
        if (whites.size() * s + 1 <= width) {
            scale = s;
            break;
        }
    // The extra column gives a black key after the last white one room for its right half. Where
    // no key claims it, it stays empty and is drawn as a blank.
    const unsigned columns = unsigned(whites.size()) * scale + (scale > 1 ? 1 : 0);
    std::vector<std::optional<std::size_t>> top(columns), bottom(columns);
    for (std::size_t w = 0; w < whites.size(); ++w)
        for (unsigned c = 0; c < scale; ++c)
            top[w * scale + c] = bottom[w * scale + c] = whites[w];
    // The black keys over the white keys' tops, on the line between their neighbours.
    std::size_t white = 0;
    for (std::size_t k = 0; k < leds.size(); ++k) {
        if (!is_black(*layout[k])) {
            ++white;
            continue;
        }
        // white is the number of white keys passed so far. At scale 3, a black key after the first
        // white key takes columns 2 and 3: the end of that white key and the start of the next. At
        // scale 1 it takes column 0, hiding its left neighbour in the top row.
        const unsigned first = scale == 1 ? unsigned(white - 1) : unsigned(white * scale - 1);
        for (unsigned c = first; c < first + std::min(scale, 2u) && c < columns; ++c)
            top[c] = k;
    }
    for (auto* row : {&top, &bottom}) {
        line_t line(width, style);
        for (const auto& key : *row)
            if (key)
                line.cell(kind_of(leds[*key], is_black(*layout[*key])));
            else
                line.text(" ");
        lines.push_back(line.done());
    }
    // The C keys' names under them, where they do not run into the one before.
    std::string marks;
    for (std::size_t w = 0; w < whites.size(); ++w) {
        const std::uint8_t note = *layout[whites[w]];
        const std::size_t at = w * scale;
        // One blank must remain between names: after a two-character name at column 0, the next
        // may start at column 3 at the earliest.
        if (note % 12 != 0 || at < marks.size() + (marks.empty() ? 0 : 1))
            continue;
        marks.resize(at, ' ');
        marks += kc::note_name(note);
    }
    lines.push_back(marks.substr(0, width));
}

// The fallback for layouts that are no piano: width keys to a line, in key order. width must not
// be 0, or the loop would not advance. A key beyond the layout or without a note counts as white.
void draw_cells(std::vector<std::string>& lines, const kc::key_layout_t& layout,
                std::span<const std::uint8_t> leds, unsigned width, const view_style_t& style) {
    for (std::size_t first = 0; first < leds.size(); first += width) {
        line_t line(width, style);
        for (std::size_t k = first; k < std::min(leds.size(), first + width); ++k)
            line.cell(kind_of(leds[k], k < layout.size() && layout[k] && is_black(*layout[k])));
        lines.push_back(line.done());
    }
}

std::string legend(unsigned width, const view_style_t& style,
                   const std::vector<std::pair<unsigned, std::string>>& meanings) {
    std::vector<std::pair<kind_t, std::string>> entries;
    if (meanings.empty())
        for (kind_t kind : {green, orange, red, other})
            entries.emplace_back(kind, names[kind]);
    // Capped before the cast, which would otherwise turn 256 into 0 and show it as an unlit key.
    for (const auto& [color, meaning] : meanings)
        entries.emplace_back(kind_of(std::uint8_t(std::min(color, 255u)), false), meaning);
    // The dark keys last: they explain themselves once the colors are known.
    for (kind_t kind : {white_dark, black_dark})
        entries.emplace_back(kind, names[kind]);
    line_t line(width, style);
    for (const auto& [kind, name] : entries) {
        // An entry that does not fit ends the legend, with no gap left hanging after the last.
        const unsigned gap = line.columns() > 0 ? 2 : 0;
        // The 2 is the colored cell and the blank after it. At width 20, green ends at column 7
        // and orange at 17; red would need 24, so the legend stops there.
        if (line.columns() + gap + 2 + name.size() > width)
            break;
        line.text(std::string(gap, ' '));
        line.cell(kind);
        line.text(" " + name);
    }
    return line.done();
}

std::atomic<bool> resized{false};

extern "C" void on_resize(int) {
    // Only sets the flag, since a signal handler may neither lock the mutex nor allocate; the
    // watching thread does the drawing.
    resized.store(true);
}

bool no_color_asked() {
    // An empty NO_COLOR counts as not set.
    const char* no_color = std::getenv("NO_COLOR");
    return no_color != nullptr && no_color[0] != '\0';
}

} // namespace

std::vector<std::string> view_lines(const view_info_t& info, std::span<const std::uint8_t> leds,
                                    std::uint64_t position_us, unsigned width,
                                    const view_style_t& style, std::uint64_t skipped,
                                    std::string_view status) {
    // draw_cells steps by width, so it must be at least 1.
    width = std::max(width, 1u);
    std::vector<std::string> lines;
    std::string header = "keyglow  " + info.title;
    if (!status.empty())
        header += "  " + std::string(status);
    header += "  " + seconds(position_us);
    if (info.total_us != 0) {
        constexpr unsigned bar = 20;
        // The position is capped at the total, so filled never exceeds bar and the subtraction
        // below cannot wrap; the wide type keeps the product from overflowing. 45 s of 60 s fills
        // 15 of the 20 places.
        const auto filled =
            unsigned(static_cast<unsigned __int128>(std::min(position_us, info.total_us)) * bar /
                     info.total_us);
        header += " / " + seconds(info.total_us) + " [" + std::string(filled, '#') +
                  std::string(bar - filled, '-') + "]";
    }
    if (skipped != 0)
        header += " (" + std::to_string(skipped) + " skipped)";
    lines.push_back(header.substr(0, width));
    if (piano_like(info.layout, leds.size()))
        draw_piano(lines, info.layout, leds, width, style);
    else
        draw_cells(lines, info.layout, leds, width, style);
    lines.push_back(legend(width, style, info.meanings));
    return lines;
}

std::string practice_status(const kc::practice_t& practice, std::uint64_t begin_us,
                            const std::vector<kc::bar_t>& bars) {
    const std::uint64_t at = begin_us + practice.song_time_us();
    unsigned bar = 0;
    // Counts the bars begun by now, which relies on bars being in order of start. With starts at
    // 0, 2 and 4 s, a time of 2.5 s gives 2, shown as bar 2, or as bar 1 when the first is a
    // pickup.
    while (bar < bars.size() && bars[bar].start_us <= at)
        ++bar;
    // bar is now the file's bar number, from 1; the player's pickup is bar 0.
    const unsigned shown_bar = kc::has_pickup(bars) ? (bar > 0 ? bar - 1 : 0) : std::max(bar, 1u);
    const kc::practice_summary_t& summary = practice.summary();
    // Stays at 100% while the summary has no loops; a pass beyond the last loop shows that loop's
    // speed.
    double speed = 1;
    if (!summary.loops.empty())
        speed =
            summary.loops[std::min<std::size_t>(practice.pass(), summary.loops.size()) - 1].speed;
    char speed_text[16];
    std::snprintf(speed_text, sizeof(speed_text), "%.0f%%", speed * 100);
    const kc::loop_summary_t score = summary.total();
    return "bar " + std::to_string(shown_bar) + "  pass " + std::to_string(practice.pass()) +
           "  speed " + speed_text + "  right " + std::to_string(score.right) + " wrong " +
           std::to_string(score.wrong) + " missed " + std::to_string(score.missed) + " of " +
           std::to_string(score.asked);
}

terminal_view_t::terminal_view_t(view_info_t info, int fd)
    : info_(std::move(info)), fd_(fd), leds_(info_.layout.size(), 0) {
    const char* term = std::getenv("TERM");
    // With TERM unset or dumb the capabilities stay empty, so frames come without color, one below
    // the other.
    const bool dumb = term == nullptr || std::strcmp(term, "dumb") == 0;
    const bool known = !dumb && terminfo::setup(fd_);
    if (known) {
        up_ = terminfo::string_of("cuu1");
        clear_line_ = terminfo::string_of("el");
        clear_below_ = terminfo::string_of("ed");
        clear_screen_ = terminfo::string_of("clear");
        hide_cursor_ = terminfo::string_of("civis");
        show_cursor_ = terminfo::string_of("cnorm");
        // Both are needed: without up_ the old frame cannot be reached, and without clear_line_
        // the ends of its longer lines would remain.
        in_place_ = !up_.empty() && !clear_line_.empty();
        const std::string setab = terminfo::string_of("setab");
        const int colors = terminfo::number_of("colors");
        if (!no_color_asked() && !setab.empty() && colors >= 8) {
            style_.color = true;
            const bool many = colors >= 256;
            // Dark keys: light grey and near-black; the lit ones as the SVG chart has them.
            const int palette[kinds] = {many ? 250 : 7, many ? 236 : 0, many ? 34 : 2,
                                        many ? 208 : 3, many ? 160 : 1, many ? 39 : 4};
            for (int color : palette)
                style_.background.push_back(terminfo::expanded(setab, color));
            style_.reset = terminfo::expanded(terminfo::string_of("sgr0"));
        }
    }
    std::signal(SIGWINCH, on_resize);
    // A resize redraws at once, even while no frame comes, as in a quiet live session.
    resize_watch_ = std::thread([this] {
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The flag is cleared before drawing, so a resize that arrives during the draw sets it
            // again and gets a redraw of its own.
            if (resized.exchange(false)) {
                std::lock_guard lock(mutex_);
                draw();
            }
        }
    });
}

terminal_view_t::~terminal_view_t() {
    stop_.store(true);
    // Joined before the closing sequences are written, so no frame can follow them and hide the
    // cursor again.
    resize_watch_.join();
    std::signal(SIGWINCH, SIG_DFL);
    std::string out = style_.reset;
    if (drawn_lines_ > 0)
        out += "\r\n";
    out += terminfo::expanded(show_cursor_);
    (void)!write(fd_, out.data(), out.size());
}

void terminal_view_t::show(std::span<const std::uint8_t> leds, std::uint64_t position_us,
                           std::uint64_t skipped) {
    std::lock_guard lock(mutex_);
    // Grows but never shrinks: after a shorter frame, the keys beyond it keep their last color.
    if (leds.size() > leds_.size())
        leds_.resize(leds.size(), 0);
    std::copy(leds.begin(), leds.end(), leds_.begin());
    position_ = position_us;
    skipped_ = skipped;
    draw();
}

void terminal_view_t::set_status(std::string status) {
    std::lock_guard lock(mutex_);
    // Callers may set the status as often as they like; an unchanged one costs no redraw.
    if (status == status_)
        return;
    status_ = std::move(status);
    draw();
}

unsigned terminal_view_t::width() const {
    winsize size{};
    // A terminal may report 0 columns when its size is unknown; COLUMNS is asked next, then 80 is
    // assumed.
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS"))
        if (const int n = std::atoi(columns); n > 0)
            return unsigned(n);
    return 80;
}

void terminal_view_t::draw() {
    // One column short of the edge: a line that fills it leaves the cursor waiting to wrap.
    const unsigned columns = std::max(width(), 2u) - 1;
    const std::vector<std::string> lines =
        view_lines(info_, leds_, position_, columns, style_, skipped_, status_);
    std::string out;
    // Only before the first frame; the destructor shows the cursor again.
    if (drawn_lines_ == 0)
        out += terminfo::expanded(hide_cursor_);
    if (in_place_ && drawn_lines_ > 0) {
        if (columns != drawn_width_ && !clear_screen_.empty()) {
            // The terminal may have rewrapped the old lines: start again from the top.
            out += terminfo::expanded(clear_screen_);
        } else {
            out += "\r";
            // Starts at 1 because the last line ends without a line break: after five lines the
            // cursor is on the fifth, and four steps up reach the first.
            for (unsigned i = 1; i < drawn_lines_; ++i)
                out += terminfo::expanded(up_);
        }
    } else if (drawn_lines_ > 0) {
        out += "\r\n"; // no way up: each frame below the last
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        // Erases what a longer line of the previous frame left to the right.
        out += terminfo::expanded(clear_line_);
        if (i + 1 < lines.size())
            out += "\r\n";
    }
    // The new frame is shorter, so the old one's last lines are still below the cursor.
    if (in_place_ && lines.size() < drawn_lines_)
        out += terminfo::expanded(clear_below_);
    drawn_lines_ = unsigned(lines.size());
    drawn_width_ = columns;
    // write may take only part of the frame, so the rest is sent in further calls. On an error the
    // remainder is dropped, and a failing display does not stop the run.
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = write(fd_, out.data() + done, out.size() - done);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
}

} // namespace keyglow_cli

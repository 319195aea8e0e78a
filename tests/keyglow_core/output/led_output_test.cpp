/*
 * Pins the exact text that LED frames turn into: JSON lines, plain lines, an SVG chart, note names
 * and a terminal row. Frames from several wires are first merged into lit spans, and the chart
 * tests check that each span becomes one cell, using a small XML checker and a parser that reads
 * cells back. JSON lines are compared byte for byte with a plain nlohmann version. The chart
 * writer is driven by begin, then frame in time order, then end; the JSON writer is also run
 * without begin, and without end, where its destructor writes what is left.
 */
#include "keyglow_core/output/led_output.h"
#include "svg_cells.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>

namespace keyglow_core {
namespace {

using svgtest::count_svg_cells;

// Enough of XML to catch what a chart could get wrong: unbalanced or unquoted markup and raw
// '<' or '&' in text. Returns what is wrong, or an empty string.
std::string xml_problem(std::string_view xml) {
    // A stack of the names of elements still open. A closing tag must match the top, and anything
    // left at the end is reported as unclosed.
    std::vector<std::string> open;
    bool had_root = false;
    // An '&' must start one of four named entities, so numeric references are refused too. In "a
    // &lt; b" the '&' is at 2 and the ';' at 5, giving the four characters "&lt;". With no ';' the
    // entity is a lone '&' and fails.
    const auto text_ok = [](std::string_view text) {
        for (std::size_t i = text.find('&'); i != std::string_view::npos;
             i = text.find('&', i + 1)) {
            const auto end = text.find(';', i);
            const auto entity = text.substr(i, end == std::string_view::npos ? 1 : end - i + 1);
            if (entity != "&amp;" && entity != "&lt;" && entity != "&gt;" && entity != "&quot;")
                return false;
        }
        return text.find('<') == std::string_view::npos && text.find('>') == std::string_view::npos;
    };
    std::size_t pos = 0;
    // The declaration is stepped over, since the loop would take it for an element that is never
    // closed.
    if (xml.starts_with("<?xml"))
        pos = xml.find("?>") + 2;
    while (pos < xml.size()) {
        const std::size_t lt = xml.find('<', pos);
        // With no '<' left, lt - pos is huge and substr stops at the end of the text, so the tail
        // is still checked before the loop ends.
        if (!text_ok(xml.substr(pos, lt - pos)))
            return "bad text near byte " + std::to_string(pos);
        if (lt == std::string_view::npos)
            break;
        const std::size_t gt = xml.find('>', lt);
        if (gt == std::string_view::npos)
            return "unclosed tag at byte " + std::to_string(lt);
        std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
        pos = gt + 1;
        if (tag.starts_with('/')) {
            if (open.empty() || open.back() != tag.substr(1))
                return "mismatched </" + std::string(tag.substr(1)) + ">";
            open.pop_back();
            continue;
        }
        // The slash of a self-closing tag is cut off first; left in place, it would be read as an
        // attribute without a value.
        const bool empty = tag.ends_with('/');
        if (empty)
            tag.remove_suffix(1);
        const std::string name(tag.substr(0, tag.find(' ')));
        // Attributes: name="value" pairs, the values free of markup.
        for (std::size_t a = tag.find(' '); a != std::string_view::npos && a < tag.size();) {
            a = tag.find_first_not_of(' ', a);
            if (a == std::string_view::npos)
                break;
            // If there is no =" then close becomes npos as well, and the test below returns before
            // it uses eq. A space between a and eq means a bare word came first, as in <g a
            // b="1">.
            const std::size_t eq = tag.find("=\"", a);
            const std::size_t close = eq == std::string_view::npos ? eq : tag.find('"', eq + 2);
            if (close == std::string_view::npos ||
                tag.substr(a, eq - a).find(' ') != std::string_view::npos)
                return "bad attribute in <" + name + ">";
            if (!text_ok(tag.substr(eq + 2, close - eq - 2)))
                return "bad attribute value in <" + name + ">";
            a = close + 1;
        }
        // An empty stack at an opening tag means the element is at the top level, where one is
        // allowed. A self-closed root counts as well.
        if (open.empty()) {
            if (had_root)
                return "second root element <" + name + ">";
            had_root = true;
        }
        if (!empty)
            open.push_back(name);
    }
    return open.empty() ? "" : "unclosed <" + open.back() + ">";
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(led_output, json_and_plain_lines) {
    const led_frame_t frame{1500, "1.2", {0, 1, 2, 255}};
    EXPECT_EQ(jsonl_line(frame), "{\"t\":1500,\"wire\":\"1.2\",\"leds\":[0,1,2,255]}\n");
    // A quote in the wire path has to be escaped, and a frame without keys still writes an empty
    // array.
    EXPECT_EQ(jsonl_line({0, "a\"b", {}}), "{\"t\":0,\"wire\":\"a\\\"b\",\"leds\":[]}\n");
    EXPECT_EQ(plain_line(frame), "t=1500 wire=1.2 leds=0,1,2,255\n");
    EXPECT_EQ(plain_line({7, "3", {}}), "t=7 wire=3 leds=\n");
}

TEST(led_output, lit_spans_run_until_the_key_changes) {
    struct row_t {
        const char* name;
        std::vector<led_frame_t> frames;
        std::uint64_t end_us;
        std::vector<led_span_t> expected;
    };
    // A span is key, begin, end, color, with keys counted from 1. When wires merge, the frame at
    // 30 turns key 1 off and recolors key 2, closing both spans that began at 0. Frames are taken
    // by time, and those with equal times in the given order, so on then off at 10 leaves nothing.
    // An end before the last frame is moved up to it: key 1 runs to 70, and key 2, first lit at
    // 70, has no length.
    const row_t rows[] = {
        {"closed at the end", {{0, "1", {1, 0, 3}}}, 100, {{1, 0, 100, 1}, {3, 0, 100, 3}}},
        {"same color again does not split",
         {{0, "1", {1}}, {50, "1", {1}}, {80, "1", {0}}},
         100,
         {{1, 0, 80, 1}}},
        {"new color splits",
         {{0, "1", {1}}, {40, "1", {2}}},
         100,
         {{1, 0, 40, 1}, {1, 40, 100, 2}}},
        {"wires merge, the latest frame wins",
         {{0, "1", {1, 1}}, {30, "2", {0, 2}}, {60, "1", {1, 1}}},
         100,
         {{1, 0, 30, 1}, {2, 0, 30, 1}, {2, 30, 60, 2}, {1, 60, 100, 1}, {2, 60, 100, 1}}},
        {"nothing for no time", {{10, "1", {1}}, {10, "1", {0}}}, 50, {}},
        {"frames out of order", {{40, "1", {0}}, {0, "1", {3}}}, 50, {{1, 0, 40, 3}}},
        {"end before the last frame", {{0, "1", {1}}, {70, "1", {1, 2}}}, 50, {{1, 0, 70, 1}}},
        {"a shorter frame leaves other keys",
         {{0, "1", {1, 1}}, {20, "1", {0}}},
         30,
         {{1, 0, 20, 1}, {2, 0, 30, 1}}},
        {"no frames", {}, 100, {}},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(lit_spans(row.frames, row.end_us), row.expected) << row.name;
}

TEST(led_output, svg_chart_has_a_cell_per_span_and_is_well_formed) {
    const std::vector<led_frame_t> frames = {
        {0, "1", {1, 1}}, {300'000, "2", {0, 2}}, {600'000, "1", {1, 1, 0, 3}}};
    const key_layout_t layout = {60, 61, std::nullopt};
    const std::string svg = render_svg(frames, layout, 2'500'000, "song <1> & \"more\"\x01\n");
    EXPECT_EQ(xml_problem(svg), "");
    EXPECT_EQ(svg.find('\x01'), std::string::npos) << "XML has no place for control characters";
    // The count is compared with lit_spans and then with a fixed 6: three spans end at 300 or 600
    // ms, and keys 1, 2 and 4 stay lit to the end.
    EXPECT_EQ(count_svg_cells(svg), lit_spans(frames, 2'500'000).size());
    EXPECT_EQ(count_svg_cells(svg), 6u);
    EXPECT_NE(svg.find("song &lt;1&gt; &amp; &quot;more&quot;"), std::string::npos);
    EXPECT_NE(svg.find(">C4</text>"), std::string::npos);
    EXPECT_NE(svg.find(">C#4</text>"), std::string::npos);
    // Key 3 is unmapped and key 4 lies past the layout: numbers but no names.
    EXPECT_NE(svg.find(">4</text>"), std::string::npos);
    // The rotated texts are the names of the two mapped keys.
    EXPECT_EQ(count_of(svg, "rotate(-90"), 2u);
    for (const char* label : {">0 s<", ">1 s<", ">2 s<"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    EXPECT_EQ(svg.find(">3 s<"), std::string::npos);
    // The last cell, key 4 in red, starts 0.6 s down (40 pixels a second) under the header.
    EXPECT_NE(svg.find("<rect class=\"cell\" x=\"92\" y=\"88.0\" width=\"12\" height=\"76.0\" "
                       "fill=\"#e03030\"/>"),
              std::string::npos)
        << svg;
}

TEST(led_output, svg_time_axis_stays_short_for_long_and_endless_charts) {
    const std::string hour = render_svg({{0, "1", {1}}}, {60}, 3'600'000'000, "");
    // 3600 / 120 = 30 steps, plus the label at 0.
    EXPECT_EQ(count_of(hour, " s</text>"), 31u); // every 120 s
    EXPECT_NE(hour.find(">3600 s<"), std::string::npos);
    EXPECT_EQ(xml_problem(hour), "");

    // The largest possible time, with no frames and no keys: the label step must grow with the
    // length, and adding to the time must not wrap round into an endless loop.
    const std::string endless = render_svg({}, {}, std::numeric_limits<std::uint64_t>::max(), "");
    EXPECT_LE(count_of(endless, " s</text>"), 32u);
    EXPECT_EQ(xml_problem(endless), "");
    EXPECT_EQ(count_svg_cells(endless), 0u);
}

// The chart's height in pixels, from its svg element.
double chart_height(const std::string& svg) {
    // The first height attribute is the svg element's own; 8 is the length of the text searched
    // for, which puts at on the first digit.
    const std::size_t at = svg.find("height=\"") + 8;
    return std::stod(svg.substr(at, svg.find('"', at) - at));
}

// Drives the writer by hand, which lets a test pass bars and a scale in svg_chart_t. A scale of 0
// leaves the choice to the writer.
std::string chart_with(const std::vector<led_frame_t>& frames, std::uint64_t end_us,
                       svg_chart_t chart) {
    std::ostringstream out;
    svg_writer_t writer(out, {60, 61, 62}, end_us, "song.mid", 3, std::move(chart));
    writer.begin(end_us);
    for (const led_frame_t& f : frames)
        writer.frame(f);
    writer.end();
    return out.str();
}

TEST(led_output, svg_chart_has_a_legend_bars_with_their_beats_and_a_sensible_height) {
    const std::vector<bar_t> bars = {{0, 4, 4}, {2'000'000, 3, 4}, {3'500'000, 3, 4}};
    const std::string svg = chart_with({{0, "1", {1, 0, 3}}}, 5'000'000, {bars, 0});
    EXPECT_EQ(xml_problem(svg), "");
    EXPECT_NE(svg.find(">song.mid</text>"), std::string::npos);
    for (const char* entry : {">1 green<", ">2 orange<", ">3 red<", ">other lit<"})
        EXPECT_NE(svg.find(entry), std::string::npos) << entry;
    EXPECT_EQ(count_of(svg, "class=\"legend\""), 4u);
    EXPECT_EQ(count_of(svg, "class=\"bar\""), 3u);
    EXPECT_NE(svg.find(">bar 3</text>"), std::string::npos);
    // A bar's first beat is the bar line itself, so n beats draw n - 1 beat lines: 3 for the 4/4
    // bar and 2 for each 3/4 bar.
    EXPECT_EQ(count_of(svg, "class=\"beat\""), 3u + 2u + 2u);
    EXPECT_EQ(count_svg_cells(svg), 2u);

    // 40 pixels a second by default, fewer for a song that would be taller than 4000 pixels, or
    // as asked.
    const double header_and_margin = chart_height(chart_with({}, 0, {}));
    EXPECT_NEAR(chart_height(chart_with({}, 10'000'000, {})) - header_and_margin, 400, 1);
    EXPECT_NEAR(chart_height(chart_with({}, 3'600'000'000, {})) - header_and_margin, 4000, 1);
    EXPECT_NEAR(chart_height(chart_with({}, 10'000'000, {{}, 5})) - header_and_margin, 50, 1);
}

// Well-formed UTF-8, as a document declared UTF-8 must be.
bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // Lead bytes 0x80 to 0xc1 are continuation bytes or would start an overlong pair, and from
        // 0xf5 on the code point would pass U+10FFFF. Both get length 0 and are refused.
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xc2 ? 0
                                   : lead < 0xe0 ? 2
                                   : lead < 0xf0 ? 3
                                   : lead < 0xf5 ? 4
                                                 : 0;
        // Checked before the continuation bytes are read, so a sequence cut short at the end never
        // reads past the text.
        if (length == 0 || at + length > text.size())
            return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80)
                return false;
        at += length;
    }
    return true;
}

// A file name is bytes; the chart says it is UTF-8, so what is not is read as Latin-1, and what
// XML does not allow is left out.
TEST(led_output, svg_titles_are_utf8_whatever_bytes_the_name_had) {
    struct row_t {
        const char* what;
        std::string title;
        std::string shown;
    };
    // A byte that is not part of valid UTF-8 is encoded again as the Latin-1 character of that
    // value: 0xfc becomes c3 bc. The surrogate's three bytes are treated one by one: ed gives c3
    // ad, a0 gives c2 a0, and 80 is a C1 control and is dropped. The noncharacter is dropped
    // whole. The "b" is a literal of its own because it would otherwise be read as part of the hex
    // escape before it.
    const row_t rows[] = {
        {"Latin-1", "F\xfcr Elise.mid", "F\xc3\xbcr Elise.mid"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9"},
        {"a sequence cut short", "end \xc3", "end \xc3\x83"},
        {"an overlong form", "\xc0\xafx", "\xc3\x80\xc2\xafx"},
        {"C1 controls, either way",
         "a\xc2\x9b\x9b"
         "b",
         "ab"},
        {"a surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0"},
        {"a noncharacter", "x\xef\xbf\xbfy", "xy"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string svg = render_svg({}, {60}, 1'000'000, r.title);
        EXPECT_TRUE(valid_utf8(svg));
        EXPECT_EQ(xml_problem(svg), "");
        // The text is matched from the tag's last attribute to the closing tag, so a stray
        // character left on either side fails too.
        EXPECT_NE(svg.find("font-size=\"12\">" + r.shown + "</text>"), std::string::npos) << svg;
    }
}

// A few bytes of MIDI can hold a million bars of 255 beats: a chart draws lines no closer than
// 3 pixels, no more than it can show, and grows no taller than max_chart_pixels.
TEST(led_output, a_chart_draws_no_more_lines_than_its_height_holds) {
    // A million bars of 2 s each, ending exactly at the 2'000'000 s used as the end below.
    std::vector<bar_t> bars;
    for (std::uint64_t i = 0; i < 1'000'000; ++i)
        bars.push_back({i * 2'000'000, 255, 1});
    const std::uint64_t end = 2'000'000'000'000;
    const auto lines = [](const std::string& svg) {
        return count_of(svg, "class=\"bar\"") + count_of(svg, "class=\"beat\"");
    };
    const std::string squeezed = chart_with({{0, "1", {1, 0, 3}}}, end, {bars, 0});
    EXPECT_EQ(xml_problem(squeezed), "");
    // At 3 pixels or more apart, a height h has room for h / 3 + 1 lines. The lower bound on the
    // next line keeps a chart with no lines from passing.
    EXPECT_LE(double(lines(squeezed)), chart_height(squeezed) / 3 + 1);
    EXPECT_GT(lines(squeezed), 1000u) << "drawn where there is room";
    EXPECT_LT(squeezed.size(), 1'000'000u);

    // 10'000 pixels a second over 2'000'000 s would be far past the limit, so the scale asked for
    // gives way to max_chart_pixels. The 100 pixels of slack cover the header and margin.
    const std::string tallest = chart_with({}, end, {bars, 10'000});
    EXPECT_EQ(xml_problem(tallest), "");
    EXPECT_LE(chart_height(tallest), double(max_chart_pixels) + 100);
    EXPECT_GT(chart_height(tallest), double(max_chart_pixels) - 100);
    EXPECT_LE(lines(tallest), 20'001u);
    EXPECT_LT(tallest.size(), 10'000'000u);
    // The scale a caller may ask for at most: a chart exactly that tall.
    EXPECT_DOUBLE_EQ(largest_chart_scale(10'000'000), 100'000);
    EXPECT_NEAR(
        chart_height(chart_with({}, 10'000'000'000, {{}, largest_chart_scale(10'000'000'000)})),
        double(max_chart_pixels), 100);

    // Bars too close for their numbers keep their lines; the numbers that fit stay.
    const std::vector<bar_t> close = {
        {0, 4, 4}, {100'000, 4, 4}, {200'000, 4, 4}, {2'000'000, 4, 4}};
    // At 40 pixels a second the bars start at 0, 4, 8 and 80 pixels, so the numbers of the close
    // ones would overlap. The third bar lasts 1.8 s, which puts its beats 18 pixels apart, and
    // they are drawn.
    const std::string svg = chart_with({}, 3'000'000, {close, 0});
    EXPECT_EQ(count_of(svg, "class=\"bar\""), 4u);
    EXPECT_EQ(count_of(svg, ">bar "), 2u) << svg;
    EXPECT_NE(svg.find(">bar 4<"), std::string::npos);
    EXPECT_EQ(count_of(svg, "class=\"beat\""), 3u + 3u)
        << "the first two bars' beats, 1 pixel apart, are left out";
}

// The line as it was first written, one JSON document a line: the bytes every stored file has.
std::string reference_jsonl_line(const led_frame_t& frame) {
    // ordered_json keeps the order of insertion; the plain json type would sort the keys and put
    // leds first. The replace handler writes U+FFFD for invalid UTF-8, where the default would
    // throw.
    nlohmann::ordered_json line;
    line["t"] = frame.time_us;
    line["wire"] = frame.wire_path;
    line["leds"] = frame.bytes;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

TEST(led_output, json_lines_keep_their_bytes) {
    // Covers what a JSON string must escape, bytes that are not valid UTF-8, and characters that
    // need no escape. The string with a NUL is given its length, or it would end at the first
    // byte.
    const std::string paths[] = {"1",
                                 "12.3.400",
                                 "",
                                 "a\"b\\c",
                                 std::string("\x00\x01\x1f\x7f", 4),
                                 "tab\there\nnew\rline\b\f",
                                 "caf\xc3\xa9 \xe2\x82\xac",
                                 "bad \xff\xfe utf-8 \xc3",
                                 "/ and <>&'"};
    // Times on both sides of a change in the number of digits, up to the largest 64-bit value.
    const std::uint64_t times[] = {0, 1, 9, 10, 999'999, 1'000'000, 18446744073709551615u};
    // A fixed seed makes mt19937 give the same frames on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::vector<led_frame_t> frames;
    for (const std::string& path : paths)
        for (std::uint64_t t : times) {
            led_frame_t f{t, path, {}};
            f.bytes.resize(rng() % 300);
            for (auto& b : f.bytes)
                b = static_cast<std::uint8_t>(rng());
            frames.push_back(f);
        }
    led_frame_t every_byte{42, "1", {}};
    for (unsigned b = 0; b < 256; ++b)
        every_byte.bytes.push_back(static_cast<std::uint8_t>(b));
    frames.push_back(every_byte);

    std::ostringstream written;
    jsonl_writer_t writer(written);
    writer.begin(0);
    std::string expected;
    for (const led_frame_t& f : frames) {
        EXPECT_EQ(jsonl_line(f), reference_jsonl_line(f)) << f.wire_path << " " << f.time_us;
        expected += reference_jsonl_line(f);
        writer.frame(f);
    }
    writer.end();
    // The writer's whole output must equal the joined lines, so begin and end may add no bytes of
    // their own.
    EXPECT_EQ(written.str(), expected);
}

// Matrices of small bytes are written many keys at a time: a byte of 10 or more anywhere in
// such a run, at any length, on any wire after another, keeps the bytes.
TEST(led_output, json_lines_of_small_bytes_keep_their_bytes) {
    std::ostringstream written;
    jsonl_writer_t writer(written);
    std::string expected;
    // Values on both sides of the steps from one digit to two and from two to three, and some with
    // the top bit set.
    const std::uint8_t large[] = {9, 10, 99, 100, 128, 137, 200, 255};
    for (std::size_t length = 0; length <= 40; ++length)
        for (std::size_t at = 0; at <= length; ++at)
            for (std::uint8_t b : large) {
                // The wire changes with the length, so a writer that keeps anything from the line
                // before must notice when the path differs.
                led_frame_t f{length * 1000 + at, length % 3 ? "1" : "2.1", {}};
                for (std::size_t k = 0; k < length; ++k)
                    f.bytes.push_back(std::uint8_t((k * 7 + at) % 4));
                if (at < length)
                    f.bytes[at] = b;
                EXPECT_EQ(jsonl_line(f), reference_jsonl_line(f)) << length << " " << at;
                expected += reference_jsonl_line(f);
                writer.frame(f);
            }
    // A line longer than the writer's buffer goes out whole, in its place.
    led_frame_t wide{7, "1", std::vector<std::uint8_t>(30000, 200)};
    expected += reference_jsonl_line(wide);
    writer.frame(wide);
    // A short line after the wide one shows that the order holds once the buffer has been
    // bypassed.
    led_frame_t after{8, "1", std::vector<std::uint8_t>(88, 1)};
    expected += reference_jsonl_line(after);
    writer.frame(after);
    writer.end();
    EXPECT_EQ(written.str(), expected);
}

TEST(led_output, json_lines_of_a_long_run_leave_in_blocks) {
    std::ostringstream written;
    std::string expected;
    {
        // The inner block ends the writer's life before the final comparison, which needs the
        // destructor to have run.
        jsonl_writer_t writer(written);
        for (std::uint64_t i = 0; i < 5000; ++i) {
            led_frame_t f{i * 1000, "1", std::vector<std::uint8_t>(88, std::uint8_t(i % 4))};
            expected += reference_jsonl_line(f);
            writer.frame(f);
            // About 2000 lines of some 200 bytes have gone in by now, so a writer that held
            // everything until the end would show here.
            if (i == 2000) {
                EXPECT_GT(written.str().size(), 0u) << "lines leave before the end";
            }
        }
        // No end(): the writer's destructor writes the rest.
    }
    EXPECT_EQ(written.str(), expected);
}

// The cells of a chart as spans, in the order they appear.
std::vector<led_span_t> cells_of(const std::string& svg) {
    std::vector<led_span_t> out;
    const std::string cell = "<rect class=\"cell\" x=\"";
    for (auto at = svg.find(cell); at != std::string::npos; at = svg.find(cell, at + 1)) {
        unsigned x = 0;
        double y = 0, h = 0;
        char fill[8] = {};
        // %6s stops after the six hex digits, which leaves room in fill for the terminating zero.
        std::sscanf(svg.c_str() + at,
                    "<rect class=\"cell\" x=\"%u\" y=\"%lf\" width=\"12\" "
                    "height=\"%lf\" fill=\"#%6s",
                    &x, &y, &h, fill);
        const std::string f = fill;
        const std::uint8_t color = f == "22a045" ? 1 : f == "f08020" ? 2 : f == "e03030" ? 3 : 9;
        // Undoes the chart's layout: x = 92 gives (92 - 56) / 12 + 1 = key 4. begin_us and end_us
        // do not hold times here but the top and the height in tenths of a pixel, rounded by the
        // added 0.5.
        out.push_back({(x - 56) / 12 + 1, static_cast<std::uint64_t>(y * 10 + 0.5),
                       static_cast<std::uint64_t>(h * 10 + 0.5), color});
    }
    return out;
}

TEST(led_output, a_streamed_chart_draws_every_span_once) {
    // A varied run over 12 keys: several wires, repeated times, colours beyond the named ones.
    std::mt19937 rng(5);
    std::vector<led_frame_t> frames;
    std::vector<std::uint8_t> leds(12, 0);
    std::uint64_t t = 0;
    for (int i = 0; i < 400; ++i) {
        // Steps of 0, 50 or 100 ms: a step of 0 repeats a time, and 400 steps stay under 41 s with
        // the extra second, short enough for the full 40 pixels a second.
        t += (rng() % 3) * 50'000;
        leds[rng() % 12] = static_cast<std::uint8_t>(rng() % 5 == 0 ? 7 : rng() % 4);
        frames.push_back({t, i % 3 ? "1" : "2", leds});
    }
    const key_layout_t layout = {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71};
    const std::uint64_t end = t + 1'000'000;

    std::ostringstream streamed;
    // The constructor gets 0 where chart_with passes the end, so the end given to begin has to be
    // enough for the chart to match render_svg.
    svg_writer_t writer(streamed, layout, 0, "run", 12);
    writer.begin(end);
    const std::size_t header = streamed.str().size();
    EXPECT_GT(header, 0u) << "the header leaves at begin";
    for (const led_frame_t& f : frames)
        writer.frame(f);
    writer.end();
    const std::string svg = streamed.str();
    EXPECT_EQ(xml_problem(svg), "");
    EXPECT_EQ(svg, render_svg(frames, layout, end, "run"));

    // The same cells as the spans, each drawn once; y and height in tenths of a pixel.
    std::multiset<std::tuple<unsigned, std::uint64_t, std::uint64_t, std::uint8_t>> drawn, spans;
    for (const led_span_t& c : cells_of(svg))
        drawn.insert({c.key, c.begin_us, c.end_us, c.color});
    for (const led_span_t& s : lit_spans(frames, end)) {
        // At 40 pixels a second a tenth of a pixel is 2500 us, and 640 is the 64-pixel header. A
        // span from 100'000 to 250'000 gives y = 680 and a height of 740 - 680 = 60.
        const std::uint64_t y = 640 + s.begin_us / 2500;
        const std::uint64_t h = std::max<std::uint64_t>(1, 640 + s.end_us / 2500 - y);
        spans.insert({s.key, y, h, s.color == 1 || s.color == 2 || s.color == 3 ? s.color : 9});
    }
    EXPECT_EQ(drawn, spans);
    // Keeps the comparison from passing on a run that drew next to nothing.
    EXPECT_GT(spans.size(), 100u);
}

TEST(led_output, note_names) {
    // The octave is note / 12 - 1 and the remainder picks the name: 61 gives 5 - 1 = 4 and
    // remainder 1, C#4; 21 gives 0 and remainder 9, A0.
    const std::pair<std::uint8_t, const char*> rows[] = {
        {0, "C-1"}, {21, "A0"}, {60, "C4"}, {61, "C#4"}, {69, "A4"}, {108, "C8"}, {127, "G9"}};
    for (const auto& [note, name] : rows)
        EXPECT_EQ(note_name(note), name);
}

TEST(led_output, terminal_row_colors_keys_and_shows_progress) {
    const std::vector<std::uint8_t> leds = {0, 1, 1, 2, 3, 7};
    // Neighbours of the same color share one escape code, so the two green keys are one code and
    // two spaces. A color beyond the named three, here 7, shows as white, and the reset at the end
    // stops the color from running on.
    const std::string cells = "\x1b[48;5;236m \x1b[42m  \x1b[48;5;208m \x1b[41m \x1b[47m \x1b[0m";
    EXPECT_EQ(terminal_row(leds, 1'500'000, 3'000'000),
              cells + " 1.5 s / 3.0 s [##########----------]");
    // With an end of 0 there is no total to measure against, so the total and the bar are left
    // out.
    EXPECT_EQ(terminal_row(leds, 1'500'000, 0), cells + " 1.5 s");
    // 9 s of 3 s would be 60 marks; the bar stops at its 20.
    EXPECT_EQ(terminal_row({}, 9'000'000, 3'000'000),
              "\x1b[0m 9.0 s / 3.0 s [####################]");
}

} // namespace
} // namespace keyglow_core

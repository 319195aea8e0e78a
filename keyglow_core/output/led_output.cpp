#include "led_output.h"

#include "keyglow_core/setter_call.h"
#include "keyglow_core/utf8.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

namespace keyglow_core {

namespace {

// Chart geometry in pixels; vertical positions are kept in tenths of a pixel.
constexpr unsigned key_width = 12;
constexpr unsigned left_margin = 56;
constexpr unsigned header_height = 64;
constexpr unsigned bottom_margin = 16;
constexpr std::uint64_t default_us_per_tenth = 2500; // 40 pixels a second
// A long song is squeezed to this height, so a chart opens in a viewer.
constexpr std::uint64_t most_chart_tenths = 40'000;
// Bar and beat lines at least this far apart (3 pixels), and no more of them than this in a
// chart, however tall; bar numbers at least a line of their text apart.
constexpr std::uint64_t least_line_gap = 30;
constexpr std::uint64_t most_lines = 20'000;
constexpr std::uint64_t least_label_gap = 120;
constexpr unsigned bar_margin = 44; // right of the keys, for the bar numbers

std::string tenths(std::uint64_t value) {
    return std::to_string(value / 10) + "." + std::to_string(value % 10);
}

std::string seconds(std::uint64_t us) {
    return std::to_string(us / 1'000'000) + "." + std::to_string(us / 100'000 % 10) + " s";
}

// Text for an XML document declared UTF-8. A file name is bytes: what is not UTF-8 is read as
// Latin-1, the older encoding of such names, so "F\xfcr Elise" reads "Für Elise". Control
// characters have no place in a one-line title (XML allows none below 0x20 in any case), nor
// do the two code points XML leaves out.
std::string xml_text(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            ++at;
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                if (c >= 0x20 && c != 0x7f)
                    out += char(c);
            }
            continue;
        }
        if (const std::size_t length = utf8_length(text, at)) {
            const std::string_view sequence = text.substr(at, length);
            at += length;
            const bool c1 = sequence[0] == '\xc2' && static_cast<unsigned char>(sequence[1]) < 0xa0;
            const bool noncharacter = sequence == "\xef\xbf\xbe" || sequence == "\xef\xbf\xbf";
            if (!c1 && !noncharacter)
                out += sequence;
            continue;
        }
        ++at;
        if (c >= 0xa0) { // Latin-1 0x80..0x9f are the C1 controls
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

const char* fill_for(std::uint8_t color) {
    switch (color) {
    case color_green:
        return "#22a045";
    case color_orange:
        return "#f08020";
    case color_red:
        return "#e03030";
    default:
        return "#909090";
    }
}

const char* background_for(std::uint8_t color) {
    switch (color) {
    case color_off:
        return "\x1b[48;5;236m";
    case color_green:
        return "\x1b[42m";
    case color_orange:
        return "\x1b[48;5;208m";
    case color_red:
        return "\x1b[41m";
    default:
        return "\x1b[47m";
    }
}

bool is_black_key(std::uint8_t note) {
    const unsigned in_octave = note % 12;
    return in_octave == 1 || in_octave == 3 || in_octave == 6 || in_octave == 8 || in_octave == 10;
}

// A tick every step, with the step chosen so a long chart keeps few labels.
std::uint64_t tick_step_s(std::uint64_t duration_us) {
    constexpr std::uint64_t steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800};
    constexpr std::uint64_t most_ticks = 30;
    const std::uint64_t duration_s = duration_us / 1'000'000;
    for (std::uint64_t step : steps)
        if (duration_s / step <= most_ticks)
            return step;
    return (duration_s / most_ticks / 3600 + 1) * 3600;
}

} // namespace

namespace {

// "0" to "255" and their lengths: a matrix line is mostly these.
struct byte_texts_t {
    char text[256][4];
    std::uint8_t length[256];
    byte_texts_t() {
        for (unsigned b = 0; b < 256; ++b) {
            auto r = std::to_chars(text[b], text[b] + 4, b);
            length[b] = static_cast<std::uint8_t>(r.ptr - text[b]);
        }
    }
};
const byte_texts_t byte_texts;

// A wire path as a JSON string, as the settings' JSON library writes it: paths are digits and
// dots, so only the rare other text takes the library's way, with its handling of bad UTF-8.
void append_json_string(std::string& out, std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            out += nlohmann::json(std::string(text))
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[(c >> 4) & 0xf];
                out += hex[c & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace

namespace {

// Eight key bytes as digit and comma pairs, when every one is below 10 (a matrix lit in a few
// colours): each byte spread to two, then the digits and commas added in. With SSE2, sixteen at
// a time the same way.
inline std::uint64_t digit_pairs(std::uint32_t four) {
    std::uint64_t t = four;
    t = (t | t << 16) & 0x0000ffff0000ffffu;
    t = (t | t << 8) & 0x00ff00ff00ff00ffu;
    return t | 0x2c302c302c302c30u;
}

// The leds' numbers, each with a comma after it, then "]}\n" over the last comma; needs
// count * 4 + 3 bytes of room.
char* put_leds(char* p, const std::uint8_t* bytes, std::size_t count) {
    const auto put_one = [&p](std::uint8_t b) {
        std::memcpy(p, byte_texts.text[b], 4);
        p += byte_texts.length[b];
        *p++ = ',';
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'), comma = _mm_set1_epi8(',');
    for (; i + 16 <= count; i += 16) {
        const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(sixteen, nine), sixteen)) != 0xffff) {
            for (std::size_t k = i; k < i + 16; ++k)
                put_one(bytes[k]);
            continue;
        }
        const __m128i digits = _mm_or_si128(sixteen, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(digits, comma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(digits, comma));
        p += 32;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= count; i += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, bytes + i, 8);
            // A byte of 10 or more sets its top bit either way; none carries into the next
            // unless one of them does.
            if (((eight + 0x7676767676767676u) | eight) & 0x8080808080808080u) {
                for (std::size_t k = i; k < i + 8; ++k)
                    put_one(bytes[k]);
                continue;
            }
            const std::uint64_t pairs[2] = {digit_pairs(std::uint32_t(eight)),
                                            digit_pairs(std::uint32_t(eight >> 32))};
            std::memcpy(p, pairs, 16);
            p += 16;
        }
    }
    for (; i < count; ++i)
        put_one(bytes[i]);
    if (count)
        --p;
    std::memcpy(p, "]}\n", 3);
    return p + 3;
}

} // namespace

void append_jsonl_line(std::string& out, const led_frame_t& frame) {
    char number[24];
    out += "{\"t\":";
    out.append(number, std::to_chars(number, number + sizeof(number), frame.time_us).ptr);
    out += ",\"wire\":";
    append_json_string(out, frame.wire_path);
    out += ",\"leds\":[";
    // The frame's bytes are read through locals: a char written to out could alias the vector
    // itself, and would otherwise make every step read its size and address again.
    const std::uint8_t* bytes = frame.bytes.data();
    const std::size_t count = frame.bytes.size();
    const std::size_t at = out.size();
    out.resize(at + count * 4 + 3);
    char* const end = put_leds(out.data() + at, bytes, count);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string jsonl_line(const led_frame_t& frame) {
    std::string line;
    append_jsonl_line(line, frame);
    return line;
}

std::string plain_line(const led_frame_t& frame) {
    std::string line = "t=" + std::to_string(frame.time_us) + " wire=" + frame.wire_path + " leds=";
    for (std::size_t i = 0; i < frame.bytes.size(); ++i) {
        if (i)
            line += ',';
        line += std::to_string(frame.bytes[i]);
    }
    return line + "\n";
}

std::vector<led_span_t> lit_spans(const std::vector<led_frame_t>& frames, std::uint64_t end_us) {
    std::vector<const led_frame_t*> order;
    for (const led_frame_t& frame : frames)
        order.push_back(&frame);
    // The frames are one array, so comparing addresses keeps equal times in their order.
    std::sort(order.begin(), order.end(), [](const led_frame_t* a, const led_frame_t* b) {
        return a->time_us != b->time_us ? a->time_us < b->time_us : a < b;
    });

    std::vector<std::uint8_t> shown;  // per key, merged over all wires
    std::vector<std::uint64_t> since; // when the key took its shown byte
    std::vector<led_span_t> spans;
    const auto close = [&](std::size_t key, std::uint64_t at) {
        if (shown[key] != 0 && at > since[key])
            spans.push_back({static_cast<unsigned>(key + 1), since[key], at, shown[key]});
    };
    for (const led_frame_t* frame : order) {
        if (frame->bytes.size() > shown.size()) {
            shown.resize(frame->bytes.size(), 0);
            since.resize(frame->bytes.size(), 0);
        }
        for (std::size_t key = 0; key < frame->bytes.size(); ++key)
            if (frame->bytes[key] != shown[key]) {
                close(key, frame->time_us);
                shown[key] = frame->bytes[key];
                since[key] = frame->time_us;
            }
    }
    const std::uint64_t end = order.empty() ? end_us : std::max(end_us, order.back()->time_us);
    for (std::size_t key = 0; key < shown.size(); ++key)
        close(key, end);
    std::sort(spans.begin(), spans.end(), [](const led_span_t& a, const led_span_t& b) {
        return a.begin_us != b.begin_us ? a.begin_us < b.begin_us : a.key < b.key;
    });
    return spans;
}

namespace {

std::size_t x_of(std::size_t key) {
    return left_margin + key * key_width;
}
constexpr std::uint64_t chart_top = header_height * 10;

// Everything before the cells: the size, the title and legend, the key columns, the time axis
// and the bars.
std::string svg_header(const key_layout_t& layout, std::size_t keys, std::uint64_t end,
                       std::string_view title, const std::vector<bar_t>& bars,
                       std::uint64_t us_per_tenth) {
    const std::uint64_t top = chart_top;
    const std::uint64_t chart_bottom = top + end / us_per_tenth;
    const std::string width = std::to_string(x_of(keys) + 8 + (bars.empty() ? 0 : bar_margin));
    const std::string height = tenths(chart_bottom + bottom_margin * 10);
    const auto note_of = [&](std::size_t key) -> std::optional<std::uint8_t> {
        return key < layout.size() ? layout[key] : std::nullopt;
    };

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
                      "\" font-family=\"sans-serif\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<text x=\"4\" y=\"14\" font-size=\"12\">" + xml_text(title) + "</text>\n";
    // The legend, at the right of the title line.
    struct entry_t {
        std::uint8_t color;
        const char* name;
    };
    const entry_t legend[] = {{color_green, "1 green"},
                              {color_orange, "2 orange"},
                              {color_red, "3 red"},
                              {4, "other lit"}};
    std::size_t legend_x = std::max<std::size_t>(240, x_of(keys) > 300 ? x_of(keys) - 300 : 0);
    for (const entry_t& e : legend) {
        svg += "<rect class=\"legend\" x=\"" + std::to_string(legend_x) +
               "\" y=\"5\" width=\"10\" height=\"10\" fill=\"" + fill_for(e.color) + "\"/>\n";
        svg += "<text x=\"" + std::to_string(legend_x + 14) + "\" y=\"14\" font-size=\"10\">" +
               e.name + "</text>\n";
        legend_x += 75;
    }
    for (std::size_t key = 0; key < keys; ++key) {
        const std::string x = std::to_string(x_of(key));
        const std::string middle = tenths(x_of(key) * 10 + key_width * 5);
        const auto note = note_of(key);
        if (note && is_black_key(*note))
            svg += "<rect class=\"key\" x=\"" + x + "\" y=\"" + tenths(top) + "\" width=\"" +
                   std::to_string(key_width) + "\" height=\"" + tenths(chart_bottom - top) +
                   "\" fill=\"#eeeeee\"/>\n";
        svg += "<text x=\"" + middle + "\" y=\"28\" font-size=\"6\" text-anchor=\"middle\">" +
               std::to_string(key + 1) + "</text>\n";
        if (note)
            svg += "<text x=\"" + middle + "\" y=\"60\" font-size=\"8\" transform=\"rotate(-90 " +
                   middle + " 60)\" dominant-baseline=\"middle\">" + note_name(*note) + "</text>\n";
    }
    const std::uint64_t step_us = tick_step_s(end) * 1'000'000;
    for (std::uint64_t at = 0;; at += step_us) {
        const std::string y = tenths(top + at / us_per_tenth);
        svg += "<line x1=\"" + std::to_string(left_margin - 4) + "\" y1=\"" + y + "\" x2=\"" +
               std::to_string(x_of(keys)) + "\" y2=\"" + y + "\" stroke=\"#cccccc\"/>\n";
        svg += "<text x=\"" + std::to_string(left_margin - 6) + "\" y=\"" + y +
               "\" font-size=\"9\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
               std::to_string(at / 1'000'000) + " s</text>\n";
        if (end - at < step_us)
            break;
    }
    // Bar lines across the keys, beat lines lighter; a beat is its bar's length over its
    // numerator (a tempo change inside a bar places its beats evenly, not by the new tempo).
    // Lines closer than a gap to the last one drawn would only darken the chart, and a short
    // file can hold a million bars of 255 beats: what a chart draws is bounded by its height.
    const std::string keys_end = std::to_string(x_of(keys));
    const std::uint64_t gap = std::max(least_line_gap, (chart_bottom - top) / most_lines);
    std::optional<std::uint64_t> last_line, last_label;
    for (std::size_t i = 0; i < bars.size() && bars[i].start_us <= end; ++i) {
        const std::uint64_t bar_end = i + 1 < bars.size() ? bars[i + 1].start_us : end;
        const std::uint64_t bar_y = top + bars[i].start_us / us_per_tenth;
        if (last_line && bar_y - *last_line < gap)
            continue;
        last_line = bar_y;
        const std::string y = tenths(bar_y);
        svg += "<line class=\"bar\" x1=\"" + std::to_string(left_margin) + "\" y1=\"" + y +
               "\" x2=\"" + keys_end + "\" y2=\"" + y + "\" stroke=\"#8888cc\"/>\n";
        if (!last_label || bar_y - *last_label >= least_label_gap) {
            last_label = bar_y;
            svg += "<text x=\"" + std::to_string(x_of(keys) + 4) + "\" y=\"" + y +
                   "\" font-size=\"9\" dominant-baseline=\"middle\">bar " + std::to_string(i + 1) +
                   "</text>\n";
        }
        const unsigned beats = std::max<unsigned>(1, bars[i].numerator);
        const std::uint64_t length = bar_end > bars[i].start_us ? bar_end - bars[i].start_us : 0;
        if (length / us_per_tenth / beats < gap)
            continue;
        for (unsigned b = 1; b < beats; ++b) {
            const std::uint64_t at = bars[i].start_us + length * b / beats;
            const std::string beat_y = tenths(top + at / us_per_tenth);
            svg += "<line class=\"beat\" x1=\"" + std::to_string(left_margin) + "\" y1=\"" +
                   beat_y + "\" x2=\"" + keys_end + "\" y2=\"" + beat_y +
                   "\" stroke=\"#ddddee\"/>\n";
        }
    }
    return svg;
}

// Tenths of a pixel a microsecond, as the chart's scale: given, or 40 pixels a second unless
// that makes the chart taller than most_chart_tenths; never taller than max_chart_pixels.
std::uint64_t us_per_tenth_for(double pixels_per_second, std::uint64_t end) {
    const std::uint64_t tallest = std::max(default_us_per_tenth, end / most_chart_tenths + 1);
    if (!(pixels_per_second > 0))
        return tallest;
    const double asked = 100'000.0 / pixels_per_second;
    constexpr std::uint64_t most_tenths = max_chart_pixels * 10;
    const std::uint64_t fitting = end / most_tenths + (end % most_tenths != 0);
    return std::max(
        {std::uint64_t(1), fitting, asked < 1e18 ? std::uint64_t(asked) : std::uint64_t(1e18)});
}

void append_svg_cell(std::string& svg, const led_span_t& span, std::uint64_t us_per_tenth) {
    const std::uint64_t y = chart_top + span.begin_us / us_per_tenth;
    const std::uint64_t h = std::max<std::uint64_t>(1, chart_top + span.end_us / us_per_tenth - y);
    svg += "<rect class=\"cell\" x=\"" + std::to_string(x_of(span.key - 1)) + "\" y=\"" +
           tenths(y) + "\" width=\"" + std::to_string(key_width) + "\" height=\"" + tenths(h) +
           "\" fill=\"" + fill_for(span.color) + "\"/>\n";
}

// Output leaves in blocks of about this size.
constexpr std::size_t write_block = 1 << 16;
// A block and a line of up to some 4000 keys; a longer line goes out on its own.
constexpr std::size_t buffer_capacity = write_block + 16384;

} // namespace

std::string render_svg(const std::vector<led_frame_t>& frames, const key_layout_t& layout,
                       std::uint64_t end_us, std::string_view title) {
    std::size_t keys = layout.size();
    std::uint64_t end = end_us;
    for (const led_frame_t& frame : frames) {
        keys = std::max(keys, frame.bytes.size());
        end = std::max(end, frame.time_us);
    }
    std::vector<const led_frame_t*> order;
    for (const led_frame_t& frame : frames)
        order.push_back(&frame);
    // The frames are one array, so comparing addresses keeps equal times in their order.
    std::sort(order.begin(), order.end(), [](const led_frame_t* a, const led_frame_t* b) {
        return a->time_us != b->time_us ? a->time_us < b->time_us : a < b;
    });
    std::ostringstream out;
    svg_writer_t writer(out, layout, end, title, keys);
    writer.begin(end);
    for (const led_frame_t* frame : order)
        writer.frame(*frame);
    writer.end();
    return std::move(out).str();
}

jsonl_writer_t::jsonl_writer_t(std::ostream& out)
    : out_(out), buffer_(std::make_unique<char[]>(buffer_capacity)) {
    wire_text_ = ",\"wire\":\"\",\"leds\":[";
}

jsonl_writer_t::~jsonl_writer_t() {
    flush();
}

// Straight into the buffer, the wire's text made once for a run of frames on that wire.
void jsonl_writer_t::frame(const led_frame_t& frame) {
    if (frame.wire_path != wire_path_) {
        wire_path_ = frame.wire_path;
        wire_text_ = ",\"wire\":";
        append_json_string(wire_text_, wire_path_);
        wire_text_ += ",\"leds\":[";
    }
    const std::size_t count = frame.bytes.size();
    const std::size_t room = 5 + 20 + wire_text_.size() + count * 4 + 3;
    if (room > buffer_capacity - used_)
        flush();
    if (room > buffer_capacity) {
        const std::string line = jsonl_line(frame);
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        return;
    }
    char* p = buffer_.get() + used_;
    std::memcpy(p, "{\"t\":", 5);
    p = std::to_chars(p + 5, p + 25, frame.time_us).ptr;
    std::memcpy(p, wire_text_.data(), wire_text_.size());
    p = put_leds(p + wire_text_.size(), frame.bytes.data(), count);
    used_ = static_cast<std::size_t>(p - buffer_.get());
    if (used_ >= write_block)
        flush();
}

void jsonl_writer_t::end() {
    flush();
    out_.flush();
}

void jsonl_writer_t::flush() {
    if (used_)
        out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
}

svg_writer_t::svg_writer_t(std::ostream& out, const key_layout_t& layout, std::uint64_t end_us,
                           std::string_view title, std::size_t keys, svg_chart_t chart)
    : out_(out), layout_(layout), end_us_(end_us), title_(title), chart_(std::move(chart)),
      keys_(std::max(keys, layout.size())), shown_(keys_, 0), since_(keys_, 0) {}

svg_writer_t::~svg_writer_t() {
    flush();
}

void svg_writer_t::begin(std::uint64_t end_us) {
    if (begun_)
        return;
    begun_ = true;
    end_us_ = std::max(end_us_, end_us);
    us_per_tenth_ = us_per_tenth_for(chart_.pixels_per_second, end_us_);
    buffer_ = svg_header(layout_, keys_, end_us_, title_, chart_.bars, us_per_tenth_);
    flush();
}

void svg_writer_t::close(std::size_t key, std::uint64_t at) {
    if (shown_[key] != 0 && at > since_[key])
        append_svg_cell(buffer_, {static_cast<unsigned>(key + 1), since_[key], at, shown_[key]},
                        us_per_tenth_);
}

void svg_writer_t::frame(const led_frame_t& frame) {
    begin(end_us_);
    if (frame.bytes.size() > shown_.size()) {
        shown_.resize(frame.bytes.size(), 0);
        since_.resize(frame.bytes.size(), 0);
    }
    last_us_ = std::max(last_us_, frame.time_us);
    for (std::size_t key = 0; key < frame.bytes.size(); ++key)
        if (frame.bytes[key] != shown_[key]) {
            close(key, frame.time_us);
            shown_[key] = frame.bytes[key];
            since_[key] = frame.time_us;
        }
    if (buffer_.size() >= write_block)
        flush();
}

void svg_writer_t::end() {
    if (ended_)
        return;
    ended_ = true;
    begin(end_us_);
    const std::uint64_t end = std::max(end_us_, last_us_);
    for (std::size_t key = 0; key < shown_.size(); ++key) {
        close(key, end);
        shown_[key] = 0;
    }
    buffer_ += "</svg>\n";
    flush();
    out_.flush();
}

void svg_writer_t::flush() {
    if (!buffer_.empty())
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
}

double largest_chart_scale(std::uint64_t end_us) {
    return end_us == 0 ? 10'000.0 : double(max_chart_pixels) * 1e6 / double(end_us);
}

std::string note_name(std::uint8_t note) {
    constexpr const char* names[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                     "F#", "G",  "G#", "A",  "A#", "B"};
    return names[note % 12] + std::to_string(note / 12 - 1);
}

std::string terminal_row(std::span<const std::uint8_t> leds, std::uint64_t elapsed_us,
                         std::uint64_t total_us) {
    constexpr unsigned bar_width = 20;
    std::string row;
    const char* current = nullptr;
    for (std::uint8_t color : leds) {
        const char* background = background_for(color);
        if (background != current)
            row += background;
        current = background;
        row += ' ';
    }
    row += "\x1b[0m " + seconds(elapsed_us);
    if (total_us != 0) {
        const auto filled = static_cast<unsigned>(
            static_cast<unsigned __int128>(std::min(elapsed_us, total_us)) * bar_width / total_us);
        row += " / " + seconds(total_us) + " [" + std::string(filled, '#') +
               std::string(bar_width - filled, '-') + "]";
    }
    return row;
}

} // namespace keyglow_core

#pragma once
// Rendered LED matrices written out as JSON lines, an SVG chart or terminal text.
//   led_frame_t                       one rendered matrix: its time, the wire it came on, a byte
//                                     per key
//   led_span_t                        a key lit in one color from begin_us until end_us
//   jsonl_line(frame)                 {"t":TIME,"wire":"PATH","leds":[b1,...]} and a newline
//   append_jsonl_line(out, frame)     the same line appended to out
//   frame_sink_t                      takes each rendered frame as it arrives, in time order
//   jsonl_writer_t                    a frame sink writing JSON lines to a stream as they come
//   svg_writer_t                      a frame sink writing the SVG chart, each span as it closes
//   plain_line(frame)                 t=TIME wire=PATH leds=b1,b2,... and a newline
//   lit_spans(frames, end_us)         the lit spans, ordered by begin time and then key
//   render_svg(frames, layout, end_us, title)   keys across, time downward, a rect per lit span
//   svg_chart_t                       bar and beat lines and the time scale of a chart
//   max_chart_pixels                  the tallest chart drawn; a longer song is drawn at the
//                                     scale that fits it
//   largest_chart_scale(end_us)       the most pixels a second that fit a chart of end_us
//   note_name(note)                   a MIDI note's name, such as C4 for 60 or F#2 for 42
//   terminal_row(leds, elapsed_us, total_us)    one redrawable line of colored key cells
// Byte k of a frame is key k + 1: 0 off, 1 green, 2 orange, 3 red, anything else lit in a
// neutral color. Frames from several wires are merged: a key shows the byte from the latest
// frame, on any wire, that reaches it. Frames need not come in time order; equal times keep
// their order. A span ends at the frame that changes the key, or at end_us (or the last frame's
// time, if later).
//
// Any thread: plain functions of their arguments, no shared state.

#include "keyglow_core/key_layout.h"
#include "keyglow_core/midi/midifile.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keyglow_core {

struct led_frame_t {
    std::uint64_t time_us = 0;
    std::string wire_path;
    std::vector<std::uint8_t> bytes;
};

struct led_span_t {
    unsigned key = 0;
    std::uint64_t begin_us = 0;
    std::uint64_t end_us = 0;
    std::uint8_t color = 0;
    friend bool operator==(const led_span_t&, const led_span_t&) = default;
};

std::string jsonl_line(const led_frame_t& frame);
void append_jsonl_line(std::string& out, const led_frame_t& frame);
std::string plain_line(const led_frame_t& frame);
std::vector<led_span_t> lit_spans(const std::vector<led_frame_t>& frames, std::uint64_t end_us);
// One column per key of the layout, or per byte if frames are longer; keys are labelled with
// their number and, where the layout maps them, their note name.
std::string render_svg(const std::vector<led_frame_t>& frames, const key_layout_t& layout,
                       std::uint64_t end_us, std::string_view title);
// A render's output: begin once with the time the run ends (no frame comes later), then every
// frame in time order, then end. A sink holds no frame after taking it.
class frame_sink_t {
public:
    virtual ~frame_sink_t() = default;
    virtual void begin(std::uint64_t end_us) { (void)end_us; }
    virtual void frame(const led_frame_t& frame) = 0;
    virtual void end() {}
};

// Lines go out in blocks; end() writes what is left. The stream's state tells of write errors.
class jsonl_writer_t : public frame_sink_t {
public:
    explicit jsonl_writer_t(std::ostream& out);
    ~jsonl_writer_t() override;
    void frame(const led_frame_t& frame) override;
    void end() override;

private:
    void flush();
    std::ostream& out_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::string wire_path_; // the latest frame's
    std::string wire_text_; // its JSON text, between the time and the leds
};

inline constexpr std::uint64_t max_chart_pixels = 1'000'000;
double largest_chart_scale(std::uint64_t end_us);

// The chart of render_svg, written in one pass: the header at begin (the chart's end is the
// later of end_us and begin's), a cell as each span closes, the open spans and the footer at
// end. Memory is a few bytes a key. Cells come in the order their spans close.
// What a chart shows beside the keys: bar and beat lines (times as the chart's), and its scale
// (0: 40 pixels a second, less for a song that would be taller than 4000 pixels). Lines that
// would lie closer than 3 pixels to the last one drawn are left out, so their number is bounded
// by the chart's height; so are bar numbers closer than 12 pixels.
struct svg_chart_t {
    std::vector<bar_t> bars;
    double pixels_per_second = 0;
};

class svg_writer_t : public frame_sink_t {
public:
    svg_writer_t(std::ostream& out, const key_layout_t& layout, std::uint64_t end_us,
                 std::string_view title, std::size_t keys = 0, svg_chart_t chart = {});
    ~svg_writer_t() override;
    void begin(std::uint64_t end_us) override;
    void frame(const led_frame_t& frame) override;
    void end() override;

private:
    void close(std::size_t key, std::uint64_t at);
    void flush();
    std::ostream& out_;
    key_layout_t layout_;
    std::uint64_t end_us_;
    std::string title_;
    svg_chart_t chart_;
    std::uint64_t us_per_tenth_ = 0;
    std::size_t keys_;
    bool begun_ = false;
    bool ended_ = false;
    std::vector<std::uint8_t> shown_;  // per key, merged over all wires
    std::vector<std::uint64_t> since_; // when the key took its shown byte
    std::uint64_t last_us_ = 0;
    std::string buffer_;
};
std::string note_name(std::uint8_t note);
// ANSI background colors per key (green, orange 208, red, dark grey when off), then the
// elapsed time and, when total_us is not 0, the total and a progress bar. No newline: the caller
// redraws it in place.
std::string terminal_row(std::span<const std::uint8_t> leds, std::uint64_t elapsed_us,
                         std::uint64_t total_us);

} // namespace keyglow_core

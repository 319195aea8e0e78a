#pragma once
// Rendered LED matrices written out as JSON lines, an SVG chart or terminal text.
//   led_frame_t                       one rendered matrix: its time, the wire it came on, a byte
//                                     per key
//   led_span_t                        a key lit in one color from begin_us until end_us
//   jsonl_line(frame)                 {"t":TIME,"wire":"PATH","leds":[b1,...]} and a newline
//   plain_line(frame)                 t=TIME wire=PATH leds=b1,b2,... and a newline
//   lit_spans(frames, end_us)         the lit spans, ordered by begin time and then key
//   render_svg(frames, layout, end_us, title)   keys across, time downward, a rect per lit span
//   note_name(note)                   a MIDI note's name, such as C4 for 60 or F#2 for 42
//   terminal_row(leds, elapsed_us, total_us)    one redrawable line of colored key cells
// Byte k of a frame is key k + 1: 0 off, 1 green, 2 orange, 3 red, anything else lit in a
// neutral color. Frames from several wires are merged: a key shows the byte from the latest
// frame, on any wire, that reaches it. Frames need not come in time order; equal times keep
// their order. A span ends at the frame that changes the key, or at end_us (or the last frame's
// time, if later).
//
// Any thread: plain functions of their arguments, no shared state.

#include "settings.h"

#include <cstddef>
#include <cstdint>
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
std::string plain_line(const led_frame_t& frame);
std::vector<led_span_t> lit_spans(const std::vector<led_frame_t>& frames, std::uint64_t end_us);
// One column per key of the layout, or per byte if frames are longer; keys are labelled with
// their number and, where the layout maps them, their note name.
std::string render_svg(const std::vector<led_frame_t>& frames, const key_layout_t& layout,
                       std::uint64_t end_us, std::string_view title);
std::string note_name(std::uint8_t note);
// ANSI background colors per key (green, orange 208, red, dark grey when off), then the
// elapsed time and, when total_us is not 0, the total and a progress bar. No newline: the caller
// redraws it in place.
std::string terminal_row(std::span<const std::uint8_t> leds, std::uint64_t elapsed_us,
                         std::uint64_t total_us);

} // namespace keyglow_core

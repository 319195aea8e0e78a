#include "direct_render.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>
#include <string>

namespace bench {

namespace {

constexpr unsigned keys = 88;
constexpr unsigned first_note = 21; // key 1 is A0

class writer_t {
public:
    explicit writer_t(std::ostream& out) : out_(out) { buffer_.reserve(1 << 17); }
    ~writer_t() { flush(); }
    void line(std::uint64_t time, const std::uint8_t* leds) {
        char text[32 + keys * 4];
        char* p = text;
        std::memcpy(p, "{\"t\":", 5);
        p = std::to_chars(p + 5, text + sizeof(text), time).ptr;
        std::memcpy(p, ",\"wire\":\"1\",\"leds\":[", 20);
        p += 20;
        for (unsigned k = 0; k < keys; ++k) {
            if (k)
                *p++ = ',';
            p = std::to_chars(p, text + sizeof(text), unsigned(leds[k])).ptr;
        }
        std::memcpy(p, "]}\n", 3);
        buffer_.append(text, std::size_t(p + 3 - text));
        if (buffer_.size() >= (1 << 16))
            flush();
    }
    void flush() {
        out_.write(buffer_.data(), std::streamsize(buffer_.size()));
        buffer_.clear();
    }

private:
    std::ostream& out_;
    std::string buffer_;
};

} // namespace

std::uint64_t direct_render(const keyglow_core::streamed_song_t& song, std::ostream& out) {
    writer_t writer(out);
    std::uint8_t leds[keys] = {};
    std::uint8_t held[16][128] = {};
    std::uint64_t frames = 0;
    const auto apply = [&](std::uint64_t time, const std::uint8_t* m) {
        if ((m[0] & 0xe0) != 0x80)
            return;
        const unsigned channel = m[0] & 0x0f, note = m[1] & 0x7f;
        const bool on = (m[0] & 0xf0) == 0x90 && m[2] != 0;
        held[channel][note] =
            on ? std::uint8_t(held[channel][note] < 255 ? held[channel][note] + 1 : 255) : 0;
        if (note < first_note || note >= first_note + keys)
            return;
        const std::uint8_t color = !on ? 0 : channel == 0 ? 1 : channel == 1 ? 3 : 2;
        std::uint8_t& key = leds[note - first_note];
        if (key == color)
            return;
        key = color;
        writer.line(time, leds);
        ++frames;
    };
    std::uint64_t last = 0;
    for (auto reader = song.reader(); const keyglow_core::timed_message_t* m = reader.peek();
         reader.pop()) {
        last = m->time_us;
        apply(m->time_us, m->bytes);
    }
    // The end lets go of every note still on, channel by channel, note by note.
    const std::uint64_t end = std::max(last, song.duration_us());
    for (unsigned channel = 0; channel < 16; ++channel)
        for (unsigned note = 0; note < 128; ++note)
            if (held[channel][note]) {
                const std::uint8_t off[3] = {std::uint8_t(0x80 | channel), std::uint8_t(note), 0};
                apply(end, off);
            }
    return frames;
}

} // namespace bench

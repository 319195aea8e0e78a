/*
 * Builds keyglow's messages to the user and writes them to standard error. say and the callbacks
 * from reporter go through message, which passes both the command and the text through printable.
 * printable walks the bytes once: plain ASCII is copied, a sequence that printable_sequence
 * accepts is copied whole, and the rest is escaped byte by byte. No state is shared between calls.
 */
#include "message.h"

#include <iostream>

namespace keyglow_cli {

namespace {

void append_escaped(std::string& out, unsigned char c) {
    constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '\n':
        out += "\\n";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        out += "\\x";
        // High half first: ESC, 0x1b, comes out as \x1b.
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
}

// The length of the well-formed UTF-8 sequence at text[at] that is not a C1 control (which
// terminals obey as they do ESC), or 0.
std::size_t printable_sequence(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf; // the second byte's range, narrowed against overlong forms
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off by the end of the text is refused before
    // byte(1) is read.
    if (at + length > text.size() || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    if (lead == 0xc2 && byte(1) < 0xa0)
        return 0; // U+0080..U+009F
    return length;
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++at;
        } else if (const std::size_t length = c >= 0x80 ? printable_sequence(text, at) : 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            // Only one byte is consumed, and the next is judged afresh: 0xe2 0x82 followed by A
            // gives \xe2\x82A, so the A survives.
            append_escaped(out, c);
            ++at;
        }
    }
    return out;
}

std::string message(std::string_view command, std::string_view what) {
    std::string text = "keyglow: ";
    if (!command.empty()) {
        text += printable(command);
        text += ": ";
    }
    text += printable(what);
    return text;
}

void say(std::string_view command, std::string_view what) {
    // Joined with its line end first, so that no other thread's output can come between the two
    // insertions.
    std::cerr << message(command, what) + '\n';
}

keyglow_host::reporter_t reporter(std::string command) {
    return [command = std::move(command)](std::string_view what) { say(command, what); };
}

} // namespace keyglow_cli

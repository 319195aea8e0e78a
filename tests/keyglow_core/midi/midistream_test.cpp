/*
 * Checks how a live MIDI byte stream is cut into complete channel messages. Each row feeds its
 * bytes one at a time to a new normaliser and compares the list of messages that come out. Between
 * bytes the normaliser has to remember the running status and any half-received message, and the
 * rows show what keeps, cancels or interrupts that memory.
 */
#include "keyglow_core/midi/midistream.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace keyglow_core {
namespace {

// The length is the number of bytes passed, which sets program change and channel pressure, with
// two bytes, apart from the rest.
channel_message_t message(std::initializer_list<std::uint8_t> bytes) {
    channel_message_t m;
    std::copy(bytes.begin(), bytes.end(), m.bytes);
    m.length = static_cast<std::uint8_t>(bytes.size());
    return m;
}

// The normaliser lives for one call, so no running status leaks from one row into the next. feed
// yields a message only on the byte that completes it.
std::vector<channel_message_t> feed_all(const std::vector<std::uint8_t>& bytes) {
    midi_stream_normaliser_t normaliser;
    std::vector<channel_message_t> out;
    for (std::uint8_t byte : bytes)
        if (auto m = normaliser.feed(byte))
            out.push_back(*m);
    return out;
}

TEST(midi_stream, normalises_byte_streams) {
    struct row_t {
        const char* name;
        std::vector<std::uint8_t> input;
        std::vector<channel_message_t> expected;
    };
    // Bytes from F8 up may fall anywhere and change nothing, even between a status and its data.
    // F0 to F7 clear the running status, so data bytes after them are dropped until a new channel
    // status: after F1 10, the bytes 3E 40 make no note. A new status also discards an unfinished
    // message, whose 3C is not reused.
    const row_t rows[] = {
        {"note on", {0x90, 0x3C, 0x40}, {message({0x90, 0x3C, 0x40})}},
        {"running status",
         {0x90, 0x3C, 0x40, 0x3E, 0x41, 0x3C, 0x00},
         {message({0x90, 0x3C, 0x40}), message({0x90, 0x3E, 0x41}), message({0x90, 0x3C, 0x00})}},
        {"two-byte running status",
         {0xC3, 0x01, 0x02, 0xD4, 0x70},
         {message({0xC3, 0x01}), message({0xC3, 0x02}), message({0xD4, 0x70})}},
        {"every kind on channel 16",
         {0x8F, 1, 2, 0x9F, 3, 4, 0xAF, 5, 6, 0xBF, 7, 8, 0xCF, 9, 0xDF, 10, 0xEF, 11, 12},
         {message({0x8F, 1, 2}), message({0x9F, 3, 4}), message({0xAF, 5, 6}),
          message({0xBF, 7, 8}), message({0xCF, 9}), message({0xDF, 10}), message({0xEF, 11, 12})}},
        {"real-time inside a message",
         {0x90, 0xF8, 0x3C, 0xFE, 0xFA, 0x40, 0xFF},
         {message({0x90, 0x3C, 0x40})}},
        {"real-time keeps running status",
         {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40},
         {message({0x90, 0x3C, 0x40}), message({0x90, 0x3E, 0x40})}},
        {"SysEx skipped",
         {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x90, 0x3C, 0x40},
         {message({0x90, 0x3C, 0x40})}},
        {"SysEx ended by a status",
         {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40},
         {message({0x90, 0x3C, 0x40})}},
        {"SysEx cancels running status",
         {0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7, 0x3C, 0x40},
         {message({0x90, 0x3C, 0x40})}},
        {"clock inside SysEx", {0xF0, 0x01, 0xF8, 0x02, 0xF7, 0x3C, 0x40}, {}},
        {"data with no status", {0x3C, 0x40, 0x90, 0x3C, 0x40}, {message({0x90, 0x3C, 0x40})}},
        {"song position and its data", {0xF2, 0x01, 0x02, 0x03}, {}},
        {"system common cancels running status",
         {0x90, 0x3C, 0x40, 0xF1, 0x10, 0x3E, 0x40, 0xF3, 0x01, 0xF6, 0x3C, 0x40, 0xF4, 0x01, 0xF5,
          0x02},
         {message({0x90, 0x3C, 0x40})}},
        {"stray end of SysEx", {0xF7, 0x3C, 0x40}, {}},
        {"status abandons a message in progress",
         {0x90, 0x3C, 0x80, 0x3C, 0x40},
         {message({0x80, 0x3C, 0x40})}},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(feed_all(row.input), row.expected) << row.name;
}

} // namespace
} // namespace keyglow_core

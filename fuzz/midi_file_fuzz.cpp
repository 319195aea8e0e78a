// Any bytes as a Standard MIDI File. A file either reads or is refused with midi_error; one that
// reads gives complete channel messages in time order, which the host can schedule and which
// write back to a file that reads as the same song. The streamed song refuses the same files with
// the same message and reads the others to the same merged messages, with sustain as well.

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/midi/sustain.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "midi_file_fuzz: %s\n", what);
    std::abort();
}

bool complete(const keyglow_core::timed_message_t& m) {
    if (m.bytes[0] < 0x80 || m.bytes[0] >= 0xf0)
        return false;
    const unsigned kind = m.bytes[0] & 0xf0;
    if (m.length != (kind == 0xc0 || kind == 0xd0 ? 2 : 3))
        return false;
    for (unsigned i = 1; i < 3; ++i)
        if (i < m.length ? m.bytes[i] >= 0x80 : m.bytes[i] != 0)
            return false;
    return true;
}

std::vector<keyglow_core::timed_message_t> streamed(const keyglow_core::streamed_song_t& song) {
    std::vector<keyglow_core::timed_message_t> out;
    for (auto reader = song.reader(); const keyglow_core::timed_message_t* m = reader.peek();
         reader.pop())
        out.push_back(*m);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    keyglow_core::midi_song_t song;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        song = keyglow_core::parse_midi(std::span<const uint8_t>(data, size), "fuzz.mid");
    } catch (const keyglow_core::midi_error& error) {
        try {
            keyglow_core::streamed_song_t::from_bytes(bytes, "fuzz.mid", {});
        } catch (const keyglow_core::midi_error& streamed_error) {
            if (std::string(streamed_error.what()) != error.what())
                fail("the streamed song refuses the file with another message");
            return 0;
        }
        fail("the streamed song reads a file that parse_midi refuses");
    }
    for (const bool sustain : {false, true}) {
        const auto expected =
            keyglow_core::merge_tracks(sustain ? keyglow_core::with_sustain(song) : song);
        const auto stream = keyglow_core::streamed_song_t::from_bytes(bytes, "fuzz.mid", {sustain});
        if (streamed(stream) != expected || stream.message_count() != expected.size() ||
            stream.duration_us() != song.duration_us)
            fail("the streamed song reads other messages");
    }
    if (song.track_count() == 0)
        fail("a song without tracks");
    size_t messages = 0;
    for (size_t t = 0; t < song.tracks.size(); ++t) {
        uint64_t last = 0;
        for (const auto& m : song.tracks[t]) {
            if (!complete(m))
                fail("an incomplete channel message");
            if (m.track != t)
                fail("a message carries the wrong track");
            if (m.time_us < last || m.time_us > song.duration_us)
                fail("a message out of time order or after the song's end");
            last = m.time_us;
        }
        messages += song.tracks[t].size();
    }
    const auto merged = keyglow_core::merge_tracks(song);
    if (merged.size() != messages)
        fail("merging lost or made messages");
    for (size_t i = 1; i < merged.size(); ++i)
        if (merged[i].time_us < merged[i - 1].time_us)
            fail("merged messages out of time order");

    // The writer spreads long gaps over filler events, one per 2^28 µs: keep it to songs whose
    // filler stays small, so that an input's run time is bounded.
    if (song.duration_us >> 36 == 0) {
        const auto bytes = keyglow_core::write_midi(song);
        if (keyglow_core::parse_midi(bytes, "written.mid") != song)
            fail("a song written and read back differs");
    }
    return 0;
}

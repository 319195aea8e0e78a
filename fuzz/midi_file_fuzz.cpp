// Any bytes as a Standard MIDI File. A file either reads or is refused with midi_error; one that
// reads gives complete channel messages in time order, equal times in track order, as many as
// the song says, none after its end, with sustain as well (where a note-off the pedal lets go
// follows the pedal, whatever its track); the pedal holds back what with_sustain does, and the
// song written back to a file reads as the same song.

#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/midi/sustain.h"

#include <cstdio>
#include <cstdlib>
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

// The song's messages split back into its tracks, checked on the way; equal times in track order
// unless the pedal has let note-offs go.
keyglow_core::midi_song_t tracks_of(const keyglow_core::streamed_song_t& song, bool sustain) {
    keyglow_core::midi_song_t out;
    out.tracks.resize(song.track_count());
    out.duration_us = song.duration_us();
    if (song.track_count() == 0)
        fail("a song without tracks");
    keyglow_core::timed_message_t last;
    uint64_t count = 0;
    auto reader = song.reader();
    for (; const keyglow_core::timed_message_t* m = reader.peek(); reader.pop(), ++count) {
        if (!complete(*m))
            fail("an incomplete channel message");
        if (m->track >= song.track_count())
            fail("a message carries a track the song does not have");
        if (m->time_us > song.duration_us())
            fail("a message after the song's end");
        if (count && (m->time_us < last.time_us ||
                      (!sustain && m->time_us == last.time_us && m->track < last.track)))
            fail("messages out of time and track order");
        out.tracks[m->track].push_back(*m);
        last = *m;
    }
    if (reader.problem())
        fail("a song held in memory found its bytes changed");
    if (count != song.message_count() || song.last_time_us() != (count ? last.time_us : 0))
        fail("the song's count or latest time is not what its reader gives");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    keyglow_core::midi_song_t song;
    try {
        song = tracks_of(keyglow_core::streamed_song_t::from_bytes(bytes, "fuzz.mid", {}), false);
    } catch (const keyglow_core::midi_error&) {
        return 0;
    }
    if (tracks_of(keyglow_core::streamed_song_t::from_bytes(bytes, "fuzz.mid", {true}), true) !=
        keyglow_core::with_sustain(song))
        fail("the pedal holds back other messages");

    // The writer spreads long gaps over filler events, one per 2^28 µs: keep it to songs whose
    // filler stays small, so that an input's run time is bounded.
    if (song.duration_us >> 36 == 0 &&
        tracks_of(keyglow_core::streamed_song_t::from_song(song), false) != song)
        fail("a song written and read back differs");
    return 0;
}

// Long runs in bounded memory: render streams its frames, and every wire's event is renewed
// without changing what reaches the keys.
#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/midi/sustain.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_host/session.h"
#include "keyglow_host/song_run.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <sstream>

namespace keyglow_host {
namespace {

namespace kc = keyglow_core;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Time order, equal times in the order they were added.
void sort_by_time(std::vector<keyglow_core::timed_message_t>& track) {
    std::vector<std::size_t> order(track.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return track[a].time_us != track[b].time_us ? track[a].time_us < track[b].time_us : a < b;
    });
    std::vector<keyglow_core::timed_message_t> sorted;
    sorted.reserve(track.size());
    for (std::size_t i : order)
        sorted.push_back(track[i]);
    track = std::move(sorted);
}

// Three tracks on three channels: a drone held from the start to the end, chords that overlap
// across tracks, notes left on at the end, velocity-0 note-ons, controllers, notes outside the
// piano's range, and many messages at one time.
kc::midi_song_t varied_song(unsigned notes) {
    std::mt19937 rng(3);
    kc::midi_song_t song;
    song.tracks.resize(3);
    const auto add = [&](unsigned track, uint64_t t, uint8_t a, uint8_t b, uint8_t c) {
        kc::timed_message_t m;
        m.time_us = t;
        m.bytes[0] = a;
        m.bytes[1] = b;
        m.bytes[2] = c;
        m.length = 3;
        m.track = uint16_t(track);
        song.tracks[track].push_back(m);
    };
    add(0, 0, 0x90, 36, 90); // the drone
    for (unsigned track = 0; track < 3; ++track) {
        uint64_t t = 0;
        for (unsigned i = 0; i < notes; ++i) {
            t += rng() % 4 == 0 ? 0 : 500 + rng() % 20000;
            const uint8_t ch = uint8_t(track == 2 ? 9 : track);
            const uint8_t note = uint8_t(rng() % 4 == 0 ? 10 + rng() % 118 : 40 + rng() % 40);
            add(track, t, uint8_t(0x90 | ch), note, uint8_t(1 + rng() % 126));
            if (rng() % 10 == 0)
                add(track, t, uint8_t(0xB0 | ch), 7, uint8_t(rng() % 128));
            if (rng() % 50 != 0) // a few stay on until the end
                add(track, t + rng() % 300000, uint8_t((rng() % 3 ? 0x80 : 0x90) | ch), note, 0);
        }
        sort_by_time(song.tracks[track]);
        song.duration_us = std::max(song.duration_us, song.tracks[track].back().time_us + 5000);
    }
    return song;
}

// A song's messages in order, each on its track's wire or on the one wire.
std::vector<scheduled_message_t> schedule_of(const kc::streamed_song_t& song, bool per_track) {
    std::vector<scheduled_message_t> out;
    auto reader = song.reader();
    for (; const kc::timed_message_t* m = reader.peek(); reader.pop())
        out.push_back({m->time_us,
                       uint16_t(per_track ? m->track : 0),
                       m->length,
                       {m->bytes[0], m->bytes[1], m->bytes[2]}});
    return out;
}

// The render as it ran before frames were streamed: the whole schedule loaded at once, the
// frames kept, events renewed after renew messages (0: never).
std::string reference_render(const kc::streamed_song_t& song, const play_options_t& options,
                             uint64_t renew, uint64_t* renewals = nullptr) {
    std::string out;
    session_t session(
        tavw::runtime_t::mode_t::manual,
        [&out](const kc::led_frame_t& f) { out += kc::jsonl_line(f); }, nullptr);
    session.begin(options.settings, options.wire_per_track ? unsigned(song.track_count()) : 1);
    session.source().renew_after(renew);
    const std::vector<scheduled_message_t> schedule = schedule_of(song, options.wire_per_track);
    session.source().load(schedule, 1.0);
    session.runtime().tick(0);
    uint64_t last = 0;
    for (const scheduled_message_t& m : schedule)
        if (m.time_us > last)
            session.runtime().tick(last = m.time_us);
    const uint64_t end = std::max(last, song.duration_us());
    session.runtime().tick(end);
    session.finish();
    session.runtime().tick(end);
    if (renewals)
        tavw::run_on_fast_thread([&] { *renewals = session.source().renewals(); });
    return out;
}

// Empty when a and b are equal; else the first line where they differ, from each.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (size_t line = 1;; ++line) {
        const bool ga = bool(std::getline(sa, la)), gb = bool(std::getline(sb, lb));
        if (!ga && !gb)
            return "";
        if (ga != gb || la != lb)
            return "line " + std::to_string(line) + ":\n" + (ga ? la : "(none)") + "\n" +
                   (gb ? lb : "(none)");
    }
}

TEST(stream, renewed_events_show_exactly_what_one_long_event_shows) {
    const kc::streamed_song_t song = kc::streamed_song_t::from_song(varied_song(6000));
    for (bool per_track : {false, true}) {
        SCOPED_TRACE(per_track ? "a wire per track" : "one wire");
        play_options_t options;
        options.wire_per_track = per_track;
        options.settings.channel_colors[10] = 7; // a colour beyond the named ones
        const std::string one_event = reference_render(song, options, 0);
        uint64_t renewals = 0;
        const std::string renewed = reference_render(song, options, 64, &renewals);
        EXPECT_GT(renewals, 100u);
        EXPECT_EQ(first_difference(renewed, one_event), "");
        EXPECT_EQ(first_difference(reference_render(song, options, 4096), one_event), "") << "4096";
        EXPECT_GT(std::count(one_event.begin(), one_event.end(), '\n'), 20000);

        // The streamed render gives the same bytes, frame by frame.
        std::ostringstream streamed;
        kc::jsonl_writer_t writer(streamed);
        const uint64_t frames = render_song(song, options, writer, {});
        EXPECT_EQ(first_difference(streamed.str(), one_event), "");
        EXPECT_EQ(frames, uint64_t(std::count(one_event.begin(), one_event.end(), '\n')));
    }
}

// Counts the frames and the most non-blocking blocks in use while they arrive.
class peak_sink_t : public kc::frame_sink_t {
public:
    void frame(const kc::led_frame_t& f) override {
        const tavc::nb_stats_t s = tavc::nb_stats();
        peak = std::max(peak, int64_t(s.allocations - s.frees));
        lines += kc::jsonl_line(f);
    }
    int64_t peak = 0;
    std::string lines;
};

TEST(stream, many_messages_at_one_time_take_several_ticks_and_show_the_same) {
    // 3 tracks of 40,000 notes each flipping a key, all at time 0, then again at 1 ms.
    kc::midi_song_t built;
    built.tracks.resize(3);
    for (unsigned track = 0; track < 3; ++track)
        for (uint64_t t : {0u, 1000u})
            for (unsigned i = 0; i < 40000; ++i) {
                kc::timed_message_t m;
                m.time_us = t;
                m.bytes[0] = uint8_t((i % 2 ? 0x80 : 0x90) | track);
                m.bytes[1] = uint8_t(48 + track * 12 + i / 2 % 12);
                m.bytes[2] = 100;
                m.length = 3;
                m.track = uint16_t(track);
                built.tracks[track].push_back(m);
            }
    built.duration_us = 2000;
    const kc::streamed_song_t song = kc::streamed_song_t::from_song(built);
    play_options_t options;
    options.wire_per_track = true;
    const tavc::nb_stats_t before = tavc::nb_stats();
    peak_sink_t sink;
    const uint64_t frames = render_song(song, options, sink, {});
    EXPECT_EQ(frames, 240000u);
    EXPECT_EQ(first_difference(sink.lines, reference_render(song, options, 0)), "");
    // One event for the whole time would hold 120,000 blobs and as many matrices.
    EXPECT_LT(sink.peak - int64_t(before.allocations - before.frees), 40000);
}

std::filesystem::path write_file(const std::filesystem::path& path,
                                 const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

class lines_sink_t : public kc::frame_sink_t {
public:
    void begin(uint64_t end_us) override { lines += "begin " + std::to_string(end_us) + "\n"; }
    void frame(const kc::led_frame_t& f) override { lines += kc::jsonl_line(f); }
    void end() override { lines += "end\n"; }
    std::string lines;
};

// A varied song with the sustain pedal going up and down on every channel.
kc::midi_song_t pedalled_song(unsigned notes) {
    kc::midi_song_t song = varied_song(notes);
    for (unsigned track = 0; track < song.tracks.size(); ++track) {
        std::vector<kc::timed_message_t>& messages = song.tracks[track];
        for (size_t i = 0; i < messages.size(); i += 40) {
            kc::timed_message_t pedal = messages[i];
            pedal.bytes[0] = uint8_t(0xB0 | (messages[i].bytes[0] & 0x0F));
            pedal.bytes[1] = 64;
            pedal.bytes[2] = i / 40 % 2 ? 0 : 127;
            messages.insert(messages.begin() + std::ptrdiff_t(i), pedal);
        }
    }
    return song;
}

TEST(stream, a_streamed_file_renders_as_the_song_built_in_memory) {
    const kc::midi_song_t written = pedalled_song(3000);
    const std::filesystem::path path =
        write_file(scratchtest::scratch() / "song.mid", kc::write_midi(written));
    for (const bool sustain : {false, true})
        for (const bool per_track : {false, true})
            for (const double speed : {1.0, 1.5}) {
                SCOPED_TRACE(std::string(sustain ? "sustain, " : "") +
                             (per_track ? "a wire per track, " : "") + std::to_string(speed));
                play_options_t options;
                options.wire_per_track = per_track;
                options.speed = speed;
                lines_sink_t whole, streamed;
                const uint64_t frames = render_song(
                    kc::streamed_song_t::from_song(sustain ? kc::with_sustain(written) : written),
                    options, whole, {});
                EXPECT_EQ(render_song(kc::streamed_song_t::open_file(path, {sustain, nullptr}),
                                      options, streamed, {}),
                          frames);
                EXPECT_EQ(first_difference(streamed.lines, whole.lines), "");
                EXPECT_GT(frames, 5000u);
                if (sustain) {
                    lines_sink_t unsustained;
                    render_song(kc::streamed_song_t::from_song(written), options, unsustained, {});
                    EXPECT_NE(unsustained.lines, whole.lines) << "the pedal changes nothing";
                }
            }
}

// A song at a speed shows each message at its time divided by the speed, whatever the share of
// a tick and the rounding of the times. Both once made the piece fall behind the ticks: a burst
// larger than a tick's share, at 1.5, sent the rest of it a tick later each time and lost the
// song's last message; at 0.7, a note at 63 µs fell short of its tick at 90 µs and waited for
// the next message's, a second later (or, the last, was never sent).
TEST(stream, at_any_speed_every_message_shows_at_its_time) {
    const auto note = [](uint64_t t, uint8_t status, uint8_t key) {
        kc::timed_message_t m;
        m.time_us = t;
        m.bytes[0] = status;
        m.bytes[1] = key;
        m.bytes[2] = 100;
        m.length = 3;
        return m;
    };
    struct row_t {
        const char* what;
        double speed;
        std::vector<kc::timed_message_t> messages;
        std::vector<uint64_t> times; // of the matrices, in order; the last is the run's end
    };
    std::vector<kc::timed_message_t> burst;
    for (unsigned i = 0; i < 10000; ++i)
        burst.push_back(note(1000, uint8_t(i % 2 ? 0x80 : 0x90), 60));
    burst.push_back(note(2000, 0x90, 62));
    std::vector<uint64_t> burst_times(10000, 667);
    burst_times.push_back(1334);
    burst_times.push_back(1334); // the end lets go of the note
    const row_t rows[] = {
        {"a burst of 10000 at 1.5", 1.5, burst, burst_times},
        {"a note that rounding holds back, then another",
         0.7,
         {note(63, 0x90, 60), note(1'000'000, 0x90, 62)},
         {91, 1'428'572, 1'428'572, 1'428'572}},
        {"the last note held back by rounding", 0.7, {note(63, 0x90, 60)}, {91, 91}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        kc::midi_song_t built;
        built.tracks.push_back(row.messages);
        play_options_t options;
        options.speed = row.speed;
        struct times_sink_t : kc::frame_sink_t {
            void frame(const kc::led_frame_t& f) override { times.push_back(f.time_us); }
            std::vector<uint64_t> times;
        } sink;
        render_song(kc::streamed_song_t::from_song(built), options, sink, {});
        EXPECT_EQ(sink.times, row.times);
    }
}

TEST(stream, a_file_that_changes_while_it_renders_fails_the_render) {
    const std::filesystem::path path =
        write_file(scratchtest::scratch() / "song.mid", kc::write_midi(varied_song(20000)));
    const kc::streamed_song_t song = kc::streamed_song_t::open_file(path, {});
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    lines_sink_t sink;
    EXPECT_THROW(render_song(song, {}, sink, {}), kc::midi_error);
    EXPECT_EQ(sink.lines.find("end\n"), std::string::npos) << "no output ended as if complete";
}

// A feed whose next message is not there yet: the piece waits where it is, and goes on from
// there when the message comes.
TEST(stream, the_piece_waits_for_a_feed_that_falls_behind) {
    class late_feed_t : public message_feed_t {
    public:
        const scheduled_message_t* peek() override { return ready && !taken ? &message : nullptr; }
        void pop() override { taken = true; }
        bool waiting() const override { return !ready; }
        bool ready = false;
        bool taken = false;
        scheduled_message_t message{1000, 0, 3, {0x90, 60, 100}};
    };
    session_t session(tavw::runtime_t::mode_t::manual, nullptr, nullptr);
    session.begin({}, 1);
    auto owned = std::make_unique<late_feed_t>();
    late_feed_t& feed = *owned;
    session.source().load(std::move(owned), 1.0);
    const auto state = [&] {
        std::pair<uint64_t, bool> out;
        tavw::run_on_fast_thread([&] {
            out = {session.source().position_us(), session.source().finished()};
        });
        return out;
    };
    for (uint64_t t = 0; t <= 1500; t += 500)
        session.runtime().tick(t);
    EXPECT_EQ(state(), std::make_pair(uint64_t(0), false));
    feed.ready = true;
    session.runtime().tick(2000);
    EXPECT_FALSE(feed.taken) << "500 µs of the piece have passed, not 2000";
    session.runtime().tick(2500);
    EXPECT_TRUE(feed.taken);
    EXPECT_EQ(state(), std::make_pair(uint64_t(1000), true));
    session.finish();
}

// Notes without end: every message flips one of eight keys, ten messages a millisecond; a note
// is held on channel 2 for the whole run.
class endless_feed_t : public message_feed_t {
public:
    const scheduled_message_t* peek() override {
        const uint64_t n = next_;
        const uint8_t note = uint8_t(60 + (n / 2) % 7);
        current_ = {n / 10 * 1000, 0, 3, {uint8_t(n % 2 ? 0x80 : 0x90), note, 100}};
        return &current_;
    }
    void pop() override { ++next_; }
    uint64_t sent() const { return next_; }

private:
    uint64_t next_ = 0;
    scheduled_message_t current_{};
};

struct usage_t {
    int64_t blocks; // non-blocking blocks in use
    size_t heap;    // bytes the system allocator has handed out
};
usage_t usage() {
    const tavc::nb_stats_t s = tavc::nb_stats();
    return {int64_t(s.allocations - s.frees), mallinfo2().uordblks};
}

// Runs the chain until the feed has given notes messages; samples memory at each tenth.
std::vector<usage_t> stream(uint64_t notes, uint64_t renew) {
    session_t session(tavw::runtime_t::mode_t::manual, nullptr, nullptr);
    kc::lighting_settings_t settings;
    settings.keys = 8;
    settings.layout = kc::linear_layout_t{60};
    session.begin(settings, 1);
    session.source().renew_after(renew);
    auto feed = std::make_unique<endless_feed_t>();
    endless_feed_t& endless = *feed;
    session.source().load(std::move(feed), 1.0);
    const uint8_t drone[3] = {0x91, 67, 100};
    tavw::run_on_fast_thread([&] { session.source().send(0, 0, drone, 3); });
    std::vector<usage_t> samples;
    for (uint64_t t = 0; endless.sent() < notes; t += 10'000) {
        session.runtime().tick(t);
        if (endless.sent() % (notes / 10) < 100)
            samples.push_back(usage());
    }
    EXPECT_EQ(session.source().notes_on(), 1u) << "the drone is still held";
    session.finish();
    return samples;
}

TEST(stream, ten_million_notes_run_in_flat_memory) {
    // Sanitized builds run every allocation through the sanitizer: a shorter stream there.
    const uint64_t notes = sanitized ? 200'000 : 10'000'000;
    const std::vector<usage_t> samples = stream(notes, 4096);
    ASSERT_GE(samples.size(), 9u);
    // After warm-up (the first tenth) neither the pools nor the heap grow.
    const usage_t base = samples[1];
    for (size_t i = 2; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(samples[i].blocks - base.blocks, 2000) << "non-blocking blocks in use";
        EXPECT_LE(int64_t(samples[i].heap) - int64_t(base.heap), 256 * 1024) << "heap bytes";
    }
}

TEST(stream, one_long_event_grows_with_every_note) {
    // The fault renewal cures: a single event keeps every blob it was given.
    const std::vector<usage_t> samples = stream(100'000, 0);
    ASSERT_GE(samples.size(), 9u);
    EXPECT_GT(samples.back().blocks - samples[1].blocks, 70'000);
}

} // namespace
} // namespace keyglow_host

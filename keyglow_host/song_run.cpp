#include "song_run.h"

#include "session.h"

#include "tavcross/tavc_thread_posix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace keyglow_host {

using namespace keyglow_core;

unsigned wires_of(const midi_song_t& song, bool wire_per_track) {
    return wire_per_track ? unsigned(std::max<size_t>(song.track_count(), 1)) : 1;
}

std::vector<scheduled_message_t> schedule_of(const midi_song_t& song, bool wire_per_track) {
    std::vector<scheduled_message_t> out;
    for (const timed_message_t& m : merge_tracks(song)) {
        scheduled_message_t s{m.time_us, uint16_t(wire_per_track ? m.track : 0), m.length, {}};
        std::memcpy(s.bytes, m.bytes, 3);
        out.push_back(s);
    }
    return out;
}

namespace {

void prepare(session_t& session, const midi_song_t& song, const play_options_t& options) {
    session.begin(options.settings, wires_of(song, options.wire_per_track));
    session.source().load(schedule_of(song, options.wire_per_track), options.speed);
}

// A song time divided by the speed, in whole microseconds.
uint64_t scaled_us(uint64_t time_us, double speed, bool round_up) {
    const double t = double(time_us) / speed;
    return saturating_us(round_up ? std::ceil(t) : std::floor(t));
}

} // namespace

std::vector<led_frame_t> render_song(const midi_song_t& song, const play_options_t& options,
                                     const std::function<void(uint64_t, uint64_t)>& progress) {
    std::vector<led_frame_t> frames;
    session_t session(
        tavw::runtime_t::mode_t::manual, [&frames](const led_frame_t& f) { frames.push_back(f); },
        nullptr);
    prepare(session, song, options);
    std::vector<scheduled_message_t> schedule = schedule_of(song, options.wire_per_track);
    const double speed = options.speed > 0 ? options.speed : 1.0;
    session.runtime().tick(0);
    uint64_t last = 0;
    for (size_t i = 0; i < schedule.size(); ++i) {
        uint64_t t = scaled_us(schedule[i].time_us, speed, true);
        if (t > last) {
            session.runtime().tick(t);
            last = t;
        }
        if (progress && i % 1024 == 0)
            progress(i, schedule.size());
    }
    uint64_t end = std::max(last, scaled_us(song.duration_us, speed, false));
    session.runtime().tick(end);
    session.finish();
    session.runtime().tick(end);
    if (progress)
        progress(schedule.size(), schedule.size());
    return frames;
}

played_t play_song(const midi_song_t& song, const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& after_frames) {
    uint64_t position = 0;
    session_t session(
        tavw::runtime_t::mode_t::real,
        [&on_frame, &position](const led_frame_t& f) { on_frame(f, position); }, nullptr);
    prepare(session, song, options);
    const double speed = options.speed > 0 ? options.speed : 1.0;
    const uint64_t end = song.duration_us;
    for (;;) {
        bool finished = false;
        tavw::run_on_fast_thread([&] {
            finished = session.source().finished();
            position = session.source().position_us();
        });
        if (session.take_frames() && after_frames)
            after_frames(position);
        if (stop.load() || (finished && position >= end))
            break;
        tavc::sleep_us(uint64_t(10000 / std::max(speed, 1.0)));
    }
    session.finish();
    if (after_frames)
        after_frames(std::min(position, end));
    return {std::min(position, end), session.frames_dropped()};
}

} // namespace keyglow_host

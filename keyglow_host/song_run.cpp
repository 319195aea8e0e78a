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

song_feed_t::song_feed_t(const midi_song_t& song, bool wire_per_track)
    : song_(song), wire_per_track_(wire_per_track) {
    const auto earlier = [](const timed_message_t& a, const timed_message_t& b) {
        return a.time_us < b.time_us;
    };
    bool sorted = true;
    for (const auto& track : song.tracks) {
        size_ += track.size();
        sorted = sorted && std::is_sorted(track.begin(), track.end(), earlier);
    }
    if (!sorted) {
        merged_ = merge_tracks(song);
        next_.assign(1, 0);
        if (!merged_.empty()) {
            heap_.push_back(0);
            last_us_ = merged_.back().time_us;
        }
    } else {
        next_.assign(song.tracks.size(), 0);
        heap_.reserve(song.tracks.size());
        for (unsigned t = 0; t < song.tracks.size(); ++t)
            if (!song.tracks[t].empty()) {
                heap_.push_back(t);
                last_us_ = std::max(last_us_, song.tracks[t].back().time_us);
            }
    }
    std::make_heap(heap_.begin(), heap_.end(),
                   [this](unsigned a, unsigned b) { return later(a, b); });
    load_next();
}

const timed_message_t& song_feed_t::head(unsigned track) const {
    return merged_.empty() ? song_.tracks[track][next_[track]] : merged_[next_[0]];
}

// Equal times go in track order, as merge_tracks puts them.
bool song_feed_t::later(unsigned a, unsigned b) const {
    const uint64_t ta = head(a).time_us, tb = head(b).time_us;
    return ta != tb ? ta > tb : a > b;
}

void song_feed_t::load_next() {
    done_ = heap_.empty();
    if (done_)
        return;
    const timed_message_t& m = head(heap_.front());
    current_ = scheduled_message_t{m.time_us,
                                   uint16_t(wire_per_track_ ? m.track : 0),
                                   m.length,
                                   {m.bytes[0], m.bytes[1], m.bytes[2]}};
}

void song_feed_t::pop() {
    if (done_)
        return;
    const auto cmp = [this](unsigned a, unsigned b) { return later(a, b); };
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    const unsigned track = heap_.back();
    const size_t count = merged_.empty() ? song_.tracks[track].size() : merged_.size();
    if (++next_[merged_.empty() ? track : 0] < count)
        std::push_heap(heap_.begin(), heap_.end(), cmp);
    else
        heap_.pop_back();
    load_next();
}

streamed_feed_t::streamed_feed_t(const streamed_song_t& song, bool wire_per_track)
    : reader_(song.reader()), wire_per_track_(wire_per_track) {}

const scheduled_message_t* streamed_feed_t::peek() {
    const timed_message_t* m = reader_.peek();
    if (!m)
        return nullptr;
    current_ = scheduled_message_t{m->time_us,
                                   uint16_t(wire_per_track_ ? m->track : 0),
                                   m->length,
                                   {m->bytes[0], m->bytes[1], m->bytes[2]}};
    return &current_;
}

namespace {

// A render's tick sends at most this many messages; more at one time take more ticks at that
// time, so that events can be renewed between them.
size_t render_share(void*) {
    return 4096;
}

// What a run needs to know of a song before it plays.
struct song_shape_t {
    unsigned wires;
    uint64_t duration_us;
    uint64_t messages;
    uint64_t last_us; // the latest message's time, 0 for none
};

void prepare(session_t& session, unsigned wires, std::unique_ptr<message_feed_t> feed,
             const play_options_t& options) {
    session.begin(options.settings, wires);
    session.source().load(std::move(feed), options.speed);
}

// A song time divided by the speed, in whole microseconds.
uint64_t scaled_us(uint64_t time_us, double speed, bool round_up) {
    const double t = double(time_us) / speed;
    return saturating_us(round_up ? std::ceil(t) : std::floor(t));
}

class frame_collector_t : public frame_sink_t {
public:
    void frame(const led_frame_t& f) override { frames.push_back(f); }
    std::vector<led_frame_t> frames;
};

// The ticks follow the messages' times, read by times: a second reader of the song, not a copy
// of it.
uint64_t render_feed(const song_shape_t& shape, std::unique_ptr<message_feed_t> feed,
                     message_feed_t& times, const play_options_t& options, frame_sink_t& sink,
                     const std::function<void(uint64_t, uint64_t)>& progress) {
    uint64_t frames = 0;
    session_t session(
        tavw::runtime_t::mode_t::manual,
        [&sink, &frames](const led_frame_t& f) {
            sink.frame(f);
            ++frames;
        },
        nullptr);
    prepare(session, shape.wires, std::move(feed), options);
    session.source().set_budget(&render_share, nullptr);
    const double speed = options.speed > 0 ? options.speed : 1.0;
    const uint64_t total = shape.messages;
    const uint64_t end = std::max(total ? scaled_us(shape.last_us, speed, true) : 0,
                                  scaled_us(shape.duration_us, speed, false));
    sink.begin(end);
    session.runtime().tick(0);
    uint64_t last = 0, due = 0;
    const auto taken = [&] {
        uint64_t n = 0;
        tavw::run_on_fast_thread([&] { n = session.source().taken(); });
        return n;
    };
    while (const scheduled_message_t* m = times.peek()) {
        const uint64_t t = scaled_us(m->time_us, speed, true);
        for (; (m = times.peek()) && scaled_us(m->time_us, speed, true) == t; times.pop()) {
            if (progress && due % 1024 == 0)
                progress(due, total);
            ++due;
        }
        if (t > last) {
            session.runtime().tick(t);
            last = t;
        }
        // More messages at one time than a tick sends: more ticks at that time, while they
        // take some.
        for (uint64_t before = 0, now = taken(); now < due && now > before; now = taken()) {
            before = now;
            session.runtime().tick(last);
        }
    }
    session.runtime().tick(end);
    session.finish();
    session.runtime().tick(end);
    if (progress)
        progress(total, total);
    return frames;
}

// Setup only: the song plays from feed; between looks at the fast thread, top_up (may be null)
// runs on the calling thread.
played_t play_feed(const song_shape_t& shape, std::unique_ptr<message_feed_t> feed,
                   const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop, const std::function<void(uint64_t)>& after_frames,
                   const std::function<void()>& top_up) {
    uint64_t position = 0;
    session_t session(
        tavw::runtime_t::mode_t::real,
        [&on_frame, &position](const led_frame_t& f) { on_frame(f, position); }, nullptr);
    prepare(session, shape.wires, std::move(feed), options);
    const double speed = options.speed > 0 ? options.speed : 1.0;
    const uint64_t end = shape.duration_us;
    for (;;) {
        if (top_up)
            top_up();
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

// A streamed song's messages read ahead into a ring on the host thread, so that the fast thread
// takes them without touching the file. One host thread fills, the fast thread takes.
class read_ahead_feed_t : public message_feed_t {
public:
    // 512 KiB: at every speed, many times what a turn of the play loop takes.
    static constexpr uint64_t capacity = uint64_t(1) << 15;

    read_ahead_feed_t() : ring_(std::make_unique<scheduled_message_t[]>(capacity)) {}

    // Host thread: as much of source as fits.
    void fill(streamed_feed_t& source) {
        const uint64_t head = head_.load(std::memory_order_acquire);
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        const scheduled_message_t* m = nullptr;
        for (; tail - head < capacity && (m = source.peek()); source.pop())
            ring_[tail++ % capacity] = *m;
        tail_.store(tail, std::memory_order_release);
        if (!source.peek())
            ended_.store(true, std::memory_order_release);
    }

    const scheduled_message_t* peek() override {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        return head == tail_.load(std::memory_order_acquire) ? nullptr : &ring_[head % capacity];
    }
    void pop() override { head_.fetch_add(1, std::memory_order_release); }
    // Once the source has ended, only what the ring still holds is to come.
    bool waiting() const override {
        return !ended_.load(std::memory_order_acquire) ||
               head_.load(std::memory_order_relaxed) != tail_.load(std::memory_order_acquire);
    }

private:
    std::unique_ptr<scheduled_message_t[]> ring_;
    std::atomic<uint64_t> head_{0}; // taken, by the fast thread
    std::atomic<uint64_t> tail_{0}; // given, by the host thread
    std::atomic<bool> ended_{false};
};

// A feed that stays its owner's, so that the owner can look at it once the session is over.
class borrowed_feed_t : public message_feed_t {
public:
    explicit borrowed_feed_t(message_feed_t& feed) : feed_(feed) {}
    const scheduled_message_t* peek() override { return feed_.peek(); }
    void pop() override { feed_.pop(); }
    bool waiting() const override { return feed_.waiting(); }

private:
    message_feed_t& feed_;
};

song_shape_t shape_of(const midi_song_t& song, const song_feed_t& feed, bool wire_per_track) {
    return {wires_of(song, wire_per_track), song.duration_us, feed.size(), feed.last_time_us()};
}

song_shape_t shape_of(const streamed_song_t& song, bool wire_per_track) {
    return {wire_per_track ? unsigned(std::max<size_t>(song.track_count(), 1)) : 1,
            song.duration_us(), song.message_count(), song.last_time_us()};
}

} // namespace

uint64_t render_song(const midi_song_t& song, const play_options_t& options, frame_sink_t& sink,
                     const std::function<void(uint64_t, uint64_t)>& progress) {
    song_feed_t times(song, options.wire_per_track);
    const uint64_t frames = render_feed(shape_of(song, times, options.wire_per_track),
                                        std::make_unique<song_feed_t>(song, options.wire_per_track),
                                        times, options, sink, progress);
    sink.end();
    return frames;
}

uint64_t render_song(const streamed_song_t& song, const play_options_t& options, frame_sink_t& sink,
                     const std::function<void(uint64_t, uint64_t)>& progress) {
    streamed_feed_t fed(song, options.wire_per_track);
    streamed_feed_t times(song, options.wire_per_track);
    const uint64_t frames =
        render_feed(shape_of(song, options.wire_per_track), std::make_unique<borrowed_feed_t>(fed),
                    times, options, sink, progress);
    // Output cut short by a changed file is no render: the sink is not ended.
    for (const streamed_feed_t* feed : {&fed, &times})
        if (feed->problem())
            throw *feed->problem();
    sink.end();
    return frames;
}

std::vector<led_frame_t> render_song(const midi_song_t& song, const play_options_t& options,
                                     const std::function<void(uint64_t, uint64_t)>& progress) {
    frame_collector_t collector;
    render_song(song, options, collector, progress);
    return std::move(collector.frames);
}

played_t play_song(const midi_song_t& song, const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& after_frames) {
    auto feed = std::make_unique<song_feed_t>(song, options.wire_per_track);
    const song_shape_t shape = shape_of(song, *feed, options.wire_per_track);
    return play_feed(shape, std::move(feed), options, on_frame, stop, after_frames, {});
}

played_t play_song(const streamed_song_t& song, const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& after_frames) {
    streamed_feed_t source(song, options.wire_per_track);
    auto feed = std::make_unique<read_ahead_feed_t>();
    read_ahead_feed_t& ahead = *feed;
    ahead.fill(source);
    const played_t played =
        play_feed(shape_of(song, options.wire_per_track), std::move(feed), options, on_frame, stop,
                  after_frames, [&] { ahead.fill(source); });
    if (source.problem())
        throw *source.problem();
    return played;
}

} // namespace keyglow_host

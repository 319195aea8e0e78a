#include "song_run.h"

#include "session.h"

#include "tavcross/tavc_thread_posix.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace keyglow_host {

using namespace keyglow_core;

namespace {

// The song's messages, each with its wire: the one reader of a run. The song must outlive it.
class song_feed_t : public message_feed_t {
public:
    song_feed_t(const streamed_song_t& song, bool wire_per_track)
        : reader_(song.reader()), wire_per_track_(wire_per_track) {}
    const scheduled_message_t* peek() override;
    void pop() override { reader_.pop(); }
    const std::optional<midi_error>& problem() const { return reader_.problem(); }

private:
    streamed_song_t::reader_t reader_;
    bool wire_per_track_;
    scheduled_message_t current_{};
};

const scheduled_message_t* song_feed_t::peek() {
    const timed_message_t* m = reader_.peek();
    if (!m)
        return nullptr;
    current_ = scheduled_message_t{m->time_us,
                                   uint16_t(wire_per_track_ ? m->track : 0),
                                   m->length,
                                   {m->bytes[0], m->bytes[1], m->bytes[2]}};
    return &current_;
}

// A render's tick sends at most this many messages; more at one time take more ticks at that
// time, so that events can be renewed between them.
constexpr uint64_t render_share = 4096;

unsigned wires_of(const streamed_song_t& song, bool wire_per_track) {
    return wire_per_track ? unsigned(song.track_count()) : 1;
}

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

// The song for a render's source, a share a tick. The render's loop is the fast thread between
// ticks (manual mode), so it reads here, without a second reader, when the next message is due.
class render_feed_t : public message_feed_t {
public:
    explicit render_feed_t(song_feed_t& song) : song_(song) {}
    const scheduled_message_t* peek() override { return left_ ? song_.peek() : nullptr; }
    void pop() override {
        song_.pop();
        --left_;
        ++taken_;
    }

    // The next message, whatever is left of this tick's share.
    const scheduled_message_t* next() { return song_.peek(); }
    void share(uint64_t messages) { left_ = messages; }
    uint64_t taken() const { return taken_; }

private:
    song_feed_t& song_;
    uint64_t left_ = 0;
    uint64_t taken_ = 0;
};

// Setup only: the song plays from feed; between looks at the fast thread, top_up runs on the
// calling thread, and the run ends when it returns false.
played_t play_feed(unsigned wires, uint64_t end, std::unique_ptr<message_feed_t> feed,
                   const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop, const std::function<void(uint64_t)>& after_frames,
                   const std::function<bool()>& top_up) {
    uint64_t position = 0;
    session_t session(
        tavw::runtime_t::mode_t::real,
        [&on_frame, &position](const led_frame_t& f) { on_frame(f, position); }, nullptr);
    prepare(session, wires, std::move(feed), options);
    const double speed = options.speed > 0 ? options.speed : 1.0;
    for (;;) {
        if (!top_up())
            break;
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

// A song's messages read ahead into a ring on the host thread, so that the fast thread takes
// them without touching the file. One host thread fills, the fast thread takes.
class read_ahead_feed_t : public message_feed_t {
public:
    // 512 KiB: at every speed, many times what a turn of the play loop takes.
    static constexpr uint64_t capacity = uint64_t(1) << 15;

    read_ahead_feed_t() : ring_(std::make_unique<scheduled_message_t[]>(capacity)) {}

    // Host thread: as much of source as fits.
    void fill(song_feed_t& source) {
        const uint64_t head = head_.load(std::memory_order_acquire);
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        const scheduled_message_t* m = nullptr;
        for (; tail - head < capacity && (m = source.peek()); source.pop())
            ring_[tail++ % capacity] = *m;
        tail_.store(tail, std::memory_order_release);
        if (!source.peek())
            ended_.store(true, std::memory_order_release);
    }

    // Host thread: while held the fast thread finds nothing yet to come, so the piece waits
    // where it is.
    void hold(bool held) { held_.store(held, std::memory_order_release); }

    const scheduled_message_t* peek() override {
        if (held_.load(std::memory_order_acquire))
            return nullptr;
        const uint64_t head = head_.load(std::memory_order_relaxed);
        return head == tail_.load(std::memory_order_acquire) ? nullptr : &ring_[head % capacity];
    }
    void pop() override { head_.fetch_add(1, std::memory_order_release); }
    // Once the source has ended, only what the ring still holds is to come.
    bool waiting() const override {
        return held_.load(std::memory_order_acquire) || !ended_.load(std::memory_order_acquire) ||
               head_.load(std::memory_order_relaxed) != tail_.load(std::memory_order_acquire);
    }

private:
    std::unique_ptr<scheduled_message_t[]> ring_;
    std::atomic<uint64_t> head_{0}; // taken, by the fast thread
    std::atomic<uint64_t> tail_{0}; // given, by the host thread
    std::atomic<bool> ended_{false};
    std::atomic<bool> held_{false};
};

// The ticks follow the messages' times, read from fed as the source takes them.
uint64_t render_feed(const streamed_song_t& song, song_feed_t& fed, const play_options_t& options,
                     frame_sink_t& sink, const std::function<void(uint64_t, uint64_t)>& progress) {
    uint64_t frames = 0;
    session_t session(
        tavw::runtime_t::mode_t::manual,
        [&sink, &frames](const led_frame_t& f) {
            sink.frame(f);
            ++frames;
        },
        nullptr);
    auto owned = std::make_unique<render_feed_t>(fed);
    render_feed_t& feed = *owned;
    prepare(session, wires_of(song, options.wire_per_track), std::move(owned), options);
    const double speed = options.speed > 0 ? options.speed : 1.0;
    const uint64_t total = song.message_count();
    const uint64_t end = std::max(total ? scaled_us(song.last_time_us(), speed, true) : 0,
                                  scaled_us(song.duration_us(), speed, false));
    sink.begin(end);
    // Every 1024th message, once the ticks have come to it.
    uint64_t reported = 0;
    const auto report = [&](uint64_t below) {
        for (; progress && reported < below; reported += 1024)
            progress(reported, total);
    };
    // A share a tick; more messages at one time than a share take more ticks at that time.
    uint64_t last = 0;
    for (uint64_t t = 0;;) {
        const uint64_t before = feed.taken();
        feed.share(render_share);
        session.runtime().tick(t);
        last = t;
        const bool took = feed.taken() > before;
        const scheduled_message_t* m = feed.next();
        if (!m)
            break;
        report(feed.taken() + 1);
        t = scaled_us(m->time_us, speed, true);
        // A message the tick left: its share ran out, or (the speed's rounding) the source's
        // time fell a microsecond short of it; then time moves on until it is taken.
        if (t <= last) {
            if (took)
                t = last;
            else if (last == UINT64_MAX)
                break;
            else
                t = last + 1;
        }
    }
    report(total);
    const uint64_t final_tick = std::max(end, last);
    feed.share(render_share);
    session.runtime().tick(final_tick);
    session.finish();
    session.runtime().tick(final_tick);
    if (progress)
        progress(total, total);
    return frames;
}

} // namespace

uint64_t render_song(const streamed_song_t& song, const play_options_t& options, frame_sink_t& sink,
                     const std::function<void(uint64_t, uint64_t)>& progress) {
    song_feed_t fed(song, options.wire_per_track);
    const uint64_t frames = render_feed(song, fed, options, sink, progress);
    // Output cut short by a changed file is no render: the sink is not ended.
    if (fed.problem())
        throw *fed.problem();
    sink.end();
    return frames;
}

played_t play_song(const streamed_song_t& song, const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop,
                   const std::function<void(uint64_t)>& after_frames) {
    song_feed_t source(song, options.wire_per_track);
    auto feed = std::make_unique<read_ahead_feed_t>();
    read_ahead_feed_t& ahead = *feed;
    ahead.fill(source);
    const played_t played = play_feed(wires_of(song, options.wire_per_track), song.duration_us(),
                                      std::move(feed), options, on_frame, stop, after_frames, [&] {
                                          ahead.hold(options.paused && options.paused->load());
                                          ahead.fill(source);
                                          // A changed file ends the run at once: what is left of it
                                          // is not the song.
                                          return !source.problem();
                                      });
    if (source.problem())
        throw *source.problem();
    return played;
}

} // namespace keyglow_host

#include "song_stream.h"

#include "keyglow_core/file_util.h"
#include "midifile_reading.h"
#include "sustain.h"

#include <algorithm>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace keyglow_core {

using namespace reading;

namespace {

// The first pass reads the file in order, through one buffer.
constexpr std::size_t scan_buffer = std::size_t(64) << 10;
// A reader shares this among its tracks, each getting at least the smallest share (a file of
// many tracks, each short) and at most the largest (one long track).
constexpr std::size_t reader_budget = std::size_t(1) << 20;
constexpr std::size_t smallest_share = 256;
constexpr std::size_t largest_share = std::size_t(64) << 10;

std::size_t share_of(std::size_t tracks) {
    return std::clamp(reader_budget / std::max<std::size_t>(tracks, 1), smallest_share,
                      largest_share);
}

} // namespace

struct streamed_song_t::impl_t {
    impl_t() = default;
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;
    ~impl_t() {
        if (fd >= 0)
            ::close(fd);
    }

    std::span<const std::uint8_t> held() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    }

    // A window onto the file for a reader of length bytes of it.
    byte_window_t window(std::size_t share, std::size_t length) const {
        return fd >= 0 ? byte_window_t(fd, identity, std::min(share, length), name)
                       : byte_window_t(held());
    }

    struct track_t {
        std::size_t begin; // the chunk's body
        std::size_t end;
        track_end_t last; // its end of track event
    };

    // The tempo map streams with the song, read by the reader as it merges, unless a tick may be
    // shorter than a microsecond: then ticks apart may share a time, whose messages go in track
    // order, so each track's times are needed ahead and the map is held.
    bool streams_tempos() const { return metric && !map; }

    std::string name;
    int fd = -1; // the file, read by every reader; or -1, and bytes holds it
    file_identity_t identity;
    std::size_t size = 0; // the file's
    std::string bytes;
    std::vector<track_t> tracks;
    std::optional<tick_timer_t> timer; // from tick 0
    std::optional<tempo_map_t> map;
    bool metric = true;
    bool sustain = false;
    std::uint64_t duration_us = 0;
    std::uint64_t message_count = 0;
    std::uint64_t last_time_us = 0;

    void scan(byte_window_t& window, std::vector<bar_t>* bars);
    // f(index) for each track, in order, whose end is later than every end before it.
    template <class F> void each_later_end(F&& f) const {
        std::uint64_t latest = 0;
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (i == 0 || tracks[i].last.tick > latest) {
                latest = tracks[i].last.tick;
                f(std::uint16_t(i));
            }
    }
    void sweep_merged(timing_sweep_t& sweep, const std::vector<std::uint16_t>& timed,
                      unsigned wanted) const;
};

// Checks the whole file, keeping the song's shape. Times come from a sweep over the tempo map in
// tick order: as the file is read when its changes come in that order (one track holds them, as
// usual), else in a second pass over the tracks that hold them. A tick's time is asked for only
// when it is later than those asked before: the duration is the latest end's, the last message's
// time the latest message's.
void streamed_song_t::impl_t::scan(byte_window_t& window, std::vector<bar_t>* bars) {
    cursor_t file(window, 0, size, name, "file");
    header_t header = read_header(file);
    metric = header.metric();
    const unsigned wanted = metric ? with_tempos | (bars ? with_meters : 0) : 0;
    const std::size_t last_slot = header.track_count;
    timing_sweep_t sweep(header.timer, header.division, last_slot + 1, bars, nullptr);
    bool swept = true;
    bool short_ticks = false;
    std::vector<std::uint16_t> timed; // tracks holding tempo changes or wanted time signatures
    std::optional<std::uint64_t> latest_end;
    std::optional<std::uint64_t> latest_message;
    read_track_chunks(file, header.track_count, [&](cursor_t body, std::uint16_t index) {
        track_reader_t track(body);
        std::optional<std::uint64_t> last; // this track's latest message
        const auto ask_last = [&] {
            if (last && (!latest_message || *last > *latest_message)) {
                latest_message = last;
                swept = swept && sweep.ask(*last, last_slot);
            }
        };
        timed_message_t m;
        meta_event_t meta;
        bool holds_timing = false;
        for (track_event_t e; (e = track.next(m, index, wanted, meta)) != track_event_t::end;) {
            if (e == track_event_t::message) {
                ++message_count;
                last = m.time_us;
                continue;
            }
            holds_timing = true;
            if (e == track_event_t::tempo) {
                short_ticks |= meta.us_per_quarter < header.division;
                // Asked before the change: the track's messages so far come before it.
                ask_last();
                swept = swept && sweep.tempo(track.tick(), meta.us_per_quarter, meta.offset);
            } else {
                swept = swept && sweep.meter(track.tick(), meta.numerator, meta.denominator_power);
            }
        }
        ask_last();
        const track_end_t end = track.end();
        tracks.push_back({body.pos(), body.end(), end});
        if (holds_timing)
            timed.push_back(index);
        if (!latest_end || end.tick > *latest_end) {
            latest_end = end.tick;
            swept = swept && sweep.ask(end.tick, index);
        }
    });
    std::optional<tempo_map_t> held;
    if (!swept || short_ticks) {
        if (short_ticks)
            held.emplace(header.timer);
        sweep = timing_sweep_t(header.timer, header.division, last_slot + 1, bars,
                               held ? &*held : nullptr);
        each_later_end([&](std::uint16_t i) { sweep.ask(tracks[i].last.tick, i); });
        if (latest_message)
            sweep.ask(*latest_message, last_slot);
        sweep_merged(sweep, timed, wanted);
    }
    std::uint64_t end_tick = 0;
    for (const track_t& track : tracks)
        end_tick = std::max(end_tick, track.last.tick);
    sweep.finish(end_tick);
    if (sweep.tempo_overflow())
        file.fail(*sweep.tempo_overflow(), "a tempo change within 2^64 microseconds");
    // The first end, in track order, whose time does not fit: ends not asked for come no later
    // than one before them that was.
    each_later_end([&](std::uint16_t i) {
        if (!sweep.answer(i))
            file.fail(tracks[i].last.offset, "an end of track within 2^64 microseconds");
        duration_us = *sweep.answer(i);
    });
    // A message comes no later than its track's end, so its time fits too.
    if (latest_message)
        last_time_us = *sweep.answer(last_slot);
    timer.emplace(header.timer);
    map = std::move(held);
}

// The tempo changes and time signatures of the tracks in timed, merged in tick order: equal ticks
// in track order, and so in file order, where the later change wins.
void streamed_song_t::impl_t::sweep_merged(timing_sweep_t& sweep,
                                           const std::vector<std::uint16_t>& timed,
                                           unsigned wanted) const {
    struct source_t {
        source_t(byte_window_t bytes, const impl_t& song, std::uint16_t i)
            : window(std::move(bytes)),
              reader(cursor_t(window, song.tracks[i].begin, song.tracks[i].end, song.name,
                              "track chunk")),
              index(i) {}
        // The next tempo change or time signature; false at the end of the track.
        bool advance(unsigned wanted) {
            timed_message_t ignored;
            while ((kind = reader.next(ignored, index, wanted, meta)) == track_event_t::message) {
            }
            return kind != track_event_t::end;
        }
        byte_window_t window;
        track_reader_t reader;
        std::uint16_t index;
        track_event_t kind = track_event_t::end;
        meta_event_t meta;
    };
    std::vector<std::unique_ptr<source_t>> sources;
    const std::size_t share = share_of(timed.size());
    for (std::uint16_t i : timed)
        sources.push_back(
            std::make_unique<source_t>(window(share, tracks[i].end - tracks[i].begin), *this, i));
    const auto later = [&](std::size_t a, std::size_t b) {
        const std::uint64_t ta = sources[a]->reader.tick(), tb = sources[b]->reader.tick();
        return ta != tb ? ta > tb : a > b;
    };
    std::vector<std::size_t> heap;
    for (std::size_t s = 0; s < sources.size(); ++s)
        if (sources[s]->advance(wanted))
            heap.push_back(s);
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        source_t& s = *sources[heap.back()];
        // In tick order, so the sweep takes each.
        if (s.kind == track_event_t::tempo)
            sweep.tempo(s.reader.tick(), s.meta.us_per_quarter, s.meta.offset);
        else
            sweep.meter(s.reader.tick(), s.meta.numerator, s.meta.denominator_power);
        if (s.advance(wanted))
            std::push_heap(heap.begin(), heap.end(), later);
        else
            heap.pop_back();
    }
}

streamed_song_t::streamed_song_t(std::unique_ptr<impl_t> impl) : impl_(std::move(impl)) {}
streamed_song_t::streamed_song_t(streamed_song_t&&) noexcept = default;
streamed_song_t& streamed_song_t::operator=(streamed_song_t&&) noexcept = default;
streamed_song_t::~streamed_song_t() = default;

// With the pedal, what is let through depends on the order of every track's messages: the count
// and the latest time are those a reader gives.
streamed_song_t streamed_song_t::opened(std::unique_ptr<impl_t> impl) {
    streamed_song_t song(std::move(impl));
    if (!song.impl_->sustain)
        return song;
    std::uint64_t count = 0, last = 0;
    reader_t reader = song.reader();
    for (; const timed_message_t* m = reader.peek(); reader.pop(), ++count)
        last = m->time_us;
    if (reader.problem())
        throw *reader.problem();
    song.impl_->message_count = count;
    song.impl_->last_time_us = last;
    return song;
}

streamed_song_t streamed_song_t::from_bytes(std::string bytes, const std::string& name,
                                            options_t options) {
    auto impl = std::make_unique<impl_t>();
    impl->name = name;
    impl->bytes = std::move(bytes);
    impl->size = impl->bytes.size();
    impl->sustain = options.sustain;
    byte_window_t window(impl->held());
    impl->scan(window, options.bars);
    return opened(std::move(impl));
}

streamed_song_t streamed_song_t::from_song(const midi_song_t& song) {
    const std::vector<std::uint8_t> bytes = write_midi(song);
    return from_bytes({bytes.begin(), bytes.end()}, "song", {});
}

streamed_song_t streamed_song_t::read_file(const std::filesystem::path& path, options_t options) {
    file_contents_t file = read_whole_file(path, max_midi_bytes, "MThd");
    if (!file.problem.empty())
        throw midi_error(path.string(), file.problem_at, file.problem);
    return from_bytes(std::move(file.bytes), path.string(), options);
}

streamed_song_t streamed_song_t::open_file(const std::filesystem::path& path, options_t options) {
    const std::string name = path.string();
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A pipe or a device can't be read twice, and a file the system gives no size for (such as
    // those of /proc) can't be read in parts.
    if (!std::filesystem::is_regular_file(status))
        return read_file(path, options);
    auto impl = std::make_unique<impl_t>();
    impl->name = name;
    impl->sustain = options.sustain;
    impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat file_status {};
    if (impl->fd < 0 || ::fstat(impl->fd, &file_status) != 0)
        throw midi_error(name, 0, "a readable file");
    if (file_status.st_size == 0)
        return read_file(path, options);
    impl->identity = identity_of(file_status);
    impl->size = std::size_t(file_status.st_size);
    byte_window_t window(impl->fd, impl->identity, scan_buffer, impl->name);
    // A file that does not start with a header is refused for that, whatever its size.
    if (impl->size > max_streamed_midi_bytes &&
        cursor_t(window, 0, impl->size, impl->name, "file").next_is("MThd"))
        throw midi_error(name, max_streamed_midi_bytes, size_limit_text(max_streamed_midi_bytes));
    impl->scan(window, options.bars);
    return opened(std::move(impl));
}

std::uint64_t streamed_song_t::duration_us() const {
    return impl_->duration_us;
}

std::size_t streamed_song_t::track_count() const {
    return impl_->tracks.size();
}

std::uint64_t streamed_song_t::message_count() const {
    return impl_->message_count;
}

std::uint64_t streamed_song_t::last_time_us() const {
    return impl_->last_time_us;
}

streamed_song_t::reader_t streamed_song_t::reader() const {
    return reader_t(*this);
}

struct streamed_song_t::reader_t::track_t {
    track_t(byte_window_t bytes, const streamed_song_t::impl_t& song, std::uint16_t i)
        : window(std::move(bytes)), reader(cursor_t(window, song.tracks[i].begin,
                                                    song.tracks[i].end, song.name, "track chunk")),
          index(i) {}
    track_t(const track_t&) = delete;
    track_t& operator=(const track_t&) = delete;

    // The track's next message or, with the tempo map streamed, tempo change into head; false at
    // its end. The file was checked at opening, so a track that reads otherwise has changed.
    bool advance(const streamed_song_t::impl_t& song) {
        meta_event_t meta;
        const track_event_t e =
            reader.next(head, index, song.streams_tempos() ? with_tempos : 0, meta);
        const track_end_t& last = song.tracks[index].last;
        if (e == track_event_t::end) {
            if (reader.end() != last)
                throw midi_error(song.name, reader.end().offset, unchanged_file);
            return false;
        }
        if (reader.tick() > last.tick)
            throw midi_error(song.name, reader.pos(), unchanged_file);
        is_tempo = e == track_event_t::tempo;
        tempo = meta.us_per_quarter;
        key = song.map ? song.map->at_rising(reader.tick(), segment) : reader.tick();
        return true;
    }

    byte_window_t window;
    track_reader_t reader;
    std::uint16_t index;
    std::size_t segment = 0; // of the held tempo map, where the track's time is
    std::uint64_t key = 0;   // what the merge orders by: the tick, or with the map held the time
    bool is_tempo = false;
    std::uint32_t tempo = 0;
    timed_message_t head{};
};

struct streamed_song_t::reader_t::impl_t {
    const streamed_song_t::impl_t* song;
    // Each track where it is: its window's address must stay, as its cursor reads through it.
    std::vector<std::unique_ptr<track_t>> tracks;
    std::vector<unsigned> heap; // tracks with events left, earliest first
    tick_timer_t timer;         // the streamed tempo map, up to where the merge is
    std::optional<song_sustain_t> sustain;
    std::vector<timed_message_t> held_back; // what the pedal let through, still to come
    std::size_t next_held_back = 0;
};

streamed_song_t::reader_t::reader_t(const streamed_song_t& song)
    : impl_(std::make_unique<impl_t>(impl_t{&*song.impl_, {}, {}, *song.impl_->timer, {}, {}, 0})),
      done_(false) {
    const streamed_song_t::impl_t& s = *song.impl_;
    if (s.sustain)
        impl_->sustain.emplace();
    const std::size_t count = s.tracks.size();
    const std::size_t share = share_of(count);
    impl_->tracks.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        impl_->tracks.push_back(std::make_unique<track_t>(
            s.window(share, s.tracks[i].end - s.tracks[i].begin), s, std::uint16_t(i)));
    try {
        for (unsigned t = 0; t < count; ++t)
            if (impl_->tracks[t]->advance(s))
                impl_->heap.push_back(t);
    } catch (const midi_error& error) {
        problem_ = error;
        impl_->heap.clear();
    }
    std::make_heap(impl_->heap.begin(), impl_->heap.end(),
                   [this](unsigned a, unsigned b) { return later(a, b); });
    load_next();
}

streamed_song_t::reader_t::reader_t(reader_t&&) noexcept = default;
streamed_song_t::reader_t& streamed_song_t::reader_t::operator=(reader_t&&) noexcept = default;
streamed_song_t::reader_t::~reader_t() = default;

// Equal keys go in track order (a track gives its own in file order).
bool streamed_song_t::reader_t::later(unsigned a, unsigned b) const {
    const std::uint64_t ka = impl_->tracks[a]->key;
    const std::uint64_t kb = impl_->tracks[b]->key;
    return ka != kb ? ka > kb : a > b;
}

// The earliest track moves on to its next event, then down the heap to its place: one pass,
// where taking it out and putting it back would take two. Keys and tracks order the tracks
// wholly, so the merge's order is the same whatever the heap's shape.
void streamed_song_t::reader_t::advance_earliest() {
    std::vector<unsigned>& heap = impl_->heap;
    try {
        if (!impl_->tracks[heap.front()]->advance(*impl_->song)) {
            heap.front() = heap.back();
            heap.pop_back();
        }
    } catch (const midi_error& error) {
        problem_ = error;
        heap.clear();
    }
    const std::size_t count = heap.size();
    for (std::size_t at = 0;;) {
        std::size_t child = 2 * at + 1;
        if (child >= count)
            break;
        if (child + 1 < count && later(heap[child], heap[child + 1]))
            ++child;
        if (!later(heap[at], heap[child]))
            break;
        std::swap(heap[at], heap[child]);
        at = child;
    }
}

// Ticks in order are times in order, so the tempo changes are taken as the merge comes to them.
bool streamed_song_t::reader_t::merged(timed_message_t& out) {
    const streamed_song_t::impl_t& song = *impl_->song;
    while (!impl_->heap.empty()) {
        const track_t& earliest = *impl_->tracks[impl_->heap.front()];
        if (earliest.is_tempo) {
            impl_->timer.change(earliest.key, earliest.tempo);
            advance_earliest();
            continue;
        }
        out = earliest.head;
        if (!song.map) {
            const auto time = impl_->timer.at(earliest.key);
            // Every time was within the song when it was opened.
            if (!time || *time > song.duration_us) {
                problem_ = midi_error(song.name, earliest.reader.pos(), unchanged_file);
                impl_->heap.clear();
                return false;
            }
            out.time_us = *time;
        } else {
            out.time_us = earliest.key;
        }
        advance_earliest();
        return true;
    }
    return false;
}

void streamed_song_t::reader_t::load_next() {
    if (!impl_->sustain) {
        done_ = !merged(current_);
        return;
    }
    // The filter hands back what a message lets through, up to a note-off for every note of its
    // channel on every track.
    if (impl_->next_held_back == impl_->held_back.size()) {
        impl_->held_back.clear();
        impl_->next_held_back = 0;
        timed_message_t m;
        while (impl_->held_back.empty()) {
            if (!merged(m)) {
                done_ = true;
                return;
            }
            impl_->sustain->feed(
                m, [this](const timed_message_t& passed) { impl_->held_back.push_back(passed); });
        }
    }
    current_ = impl_->held_back[impl_->next_held_back++];
}

void streamed_song_t::reader_t::pop() {
    if (!done_)
        load_next();
}

std::size_t streamed_song_t::reader_t::buffer_bytes() const {
    std::size_t bytes = 0;
    for (const auto& track : impl_->tracks)
        bytes += track->window.capacity();
    return bytes;
}

} // namespace keyglow_core

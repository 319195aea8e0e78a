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

channel_message_t channel_message_of(const timed_message_t& m) {
    channel_message_t c;
    std::copy(m.bytes, m.bytes + 3, c.bytes);
    c.length = m.length;
    return c;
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

    struct extent_t {
        std::size_t begin;
        std::size_t end;
    };

    std::string name;
    int fd = -1;          // the file, read by every reader; or -1, and bytes holds it
    std::size_t size = 0; // the file's
    std::string bytes;
    std::vector<extent_t> tracks; // each track chunk's body
    std::optional<tick_clock_t> clock;
    bool sustain = false;
    std::uint64_t duration_us = 0;
    std::uint64_t message_count = 0;
    std::uint64_t last_time_us = 0;

    // Checks the whole file, keeping the song's shape.
    void scan(byte_window_t& window, std::vector<bar_t>* bars) {
        cursor_t file(window, 0, size, name, "file");
        header_t header = read_header(file);
        std::vector<tempo_change_t> tempos;
        std::vector<meter_change_t> meters;
        std::vector<track_end_t> ends;
        std::vector<std::optional<std::uint64_t>> last_ticks;
        read_track_chunks(file, header.track_count, [&](cursor_t body, std::uint16_t index) {
            tracks.push_back({body.pos(), body.end()});
            track_reader_t track(body);
            sustain_filter_t filter;
            std::optional<std::uint64_t>& last = last_ticks.emplace_back();
            timed_message_t m;
            while (track.next(m, index, {&tempos, &meters})) {
                if (!sustain) {
                    ++message_count;
                    last = m.time_us;
                    continue;
                }
                filter.feed(channel_message_of(m), [&](const channel_message_t&) {
                    ++message_count;
                    last = m.time_us;
                });
            }
            ends.push_back(track.end());
        });
        if (header.division < 0x8000)
            apply_tempos(std::move(tempos), header.clock, file);
        duration_us = duration_of(ends, header.clock, file);
        // A message comes no later than its track's end, so its time fits too.
        for (const auto& last : last_ticks)
            if (last)
                last_time_us = std::max(last_time_us, *header.clock.at(*last));
        if (bars)
            *bars = bars_of(std::move(meters), header.division, ends, header.clock);
        clock.emplace(std::move(header.clock));
    }
};

streamed_song_t::streamed_song_t(std::unique_ptr<impl_t> impl) : impl_(std::move(impl)) {}
streamed_song_t::streamed_song_t(streamed_song_t&&) noexcept = default;
streamed_song_t& streamed_song_t::operator=(streamed_song_t&&) noexcept = default;
streamed_song_t::~streamed_song_t() = default;

streamed_song_t streamed_song_t::from_bytes(std::string bytes, const std::string& name,
                                            options_t options) {
    auto impl = std::make_unique<impl_t>();
    impl->name = name;
    impl->bytes = std::move(bytes);
    impl->size = impl->bytes.size();
    impl->sustain = options.sustain;
    byte_window_t window(impl->held());
    impl->scan(window, options.bars);
    return streamed_song_t(std::move(impl));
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
    impl->size = std::size_t(file_status.st_size);
    byte_window_t window(impl->fd, impl->size, scan_buffer, impl->name);
    // A file that does not start with a header is refused for that, whatever its size.
    if (impl->size > max_streamed_midi_bytes &&
        cursor_t(window, 0, impl->size, impl->name, "file").next_is("MThd"))
        throw midi_error(name, max_streamed_midi_bytes, size_limit_text(max_streamed_midi_bytes));
    impl->scan(window, options.bars);
    return streamed_song_t(std::move(impl));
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

    // The track's next message into head; false at its end.
    bool advance(const streamed_song_t::impl_t& song) {
        if (!song.sustain) {
            if (!reader.next(head, index, {}))
                return false;
            head.time_us = song.clock->at_rising(head.time_us, segment);
            return true;
        }
        // The filter hands back what a message lets through, up to a note-off for every note
        // of its channel.
        while (next_pending == pending.size()) {
            pending.clear();
            next_pending = 0;
            timed_message_t m;
            if (!reader.next(m, index, {}))
                return false;
            m.time_us = song.clock->at_rising(m.time_us, segment);
            filter.feed(channel_message_of(m), [&](const channel_message_t& passed) {
                timed_message_t out = m;
                std::copy(passed.bytes, passed.bytes + 3, out.bytes);
                out.length = passed.length;
                pending.push_back(out);
            });
        }
        head = pending[next_pending++];
        return true;
    }

    byte_window_t window;
    track_reader_t reader;
    std::uint16_t index;
    std::size_t segment = 0; // of the tempo map, where the track's time is
    timed_message_t head{};
    sustain_filter_t filter;
    std::vector<timed_message_t> pending;
    std::size_t next_pending = 0;
};

struct streamed_song_t::reader_t::impl_t {
    const streamed_song_t::impl_t* song;
    // Each track where it is: its window's address must stay, as its cursor reads through it.
    std::vector<std::unique_ptr<track_t>> tracks;
    std::vector<unsigned> heap; // tracks with messages left, earliest first
};

streamed_song_t::reader_t::reader_t(const streamed_song_t& song)
    : impl_(std::make_unique<impl_t>()) {
    const streamed_song_t::impl_t& s = *song.impl_;
    impl_->song = &s;
    const std::size_t count = s.tracks.size();
    const std::size_t share =
        std::clamp(reader_budget / std::max<std::size_t>(count, 1), smallest_share, largest_share);
    impl_->tracks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = s.tracks[i].end - s.tracks[i].begin;
        impl_->tracks.push_back(std::make_unique<track_t>(
            s.fd >= 0 ? byte_window_t(s.fd, s.size, std::min(share, length), s.name)
                      : byte_window_t(s.held()),
            s, std::uint16_t(i)));
    }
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

// Equal times go in track order (a track gives its own in file order).
bool streamed_song_t::reader_t::later(unsigned a, unsigned b) const {
    const std::uint64_t ta = impl_->tracks[a]->head.time_us;
    const std::uint64_t tb = impl_->tracks[b]->head.time_us;
    return ta != tb ? ta > tb : a > b;
}

void streamed_song_t::reader_t::load_next() {
    done_ = impl_->heap.empty();
    if (!done_)
        current_ = impl_->tracks[impl_->heap.front()]->head;
}

void streamed_song_t::reader_t::pop() {
    if (done_)
        return;
    const auto cmp = [this](unsigned a, unsigned b) { return later(a, b); };
    std::vector<unsigned>& heap = impl_->heap;
    std::pop_heap(heap.begin(), heap.end(), cmp);
    try {
        if (impl_->tracks[heap.back()]->advance(*impl_->song))
            std::push_heap(heap.begin(), heap.end(), cmp);
        else
            heap.pop_back();
    } catch (const midi_error& error) {
        problem_ = error;
        heap.clear();
    }
    load_next();
}

std::size_t streamed_song_t::reader_t::buffer_bytes() const {
    std::size_t bytes = 0;
    for (const auto& track : impl_->tracks)
        bytes += track->window.capacity();
    return bytes;
}

} // namespace keyglow_core

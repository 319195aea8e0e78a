#include "host_session.h"

#include "script.h"

#include "tavcross/tavc_fastalloc.h"
#include "tavcross/tavc_thread_posix.h"

#include <cmath>
#include <cstring>
#include <istream>
#include <ostream>

namespace keyglow_tool {

// A matrix on its way from the fast thread to the thread that shows it.
struct session_t::queued_frame_t {
    uint64_t time;
    char path[64];
    unsigned length;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

session_t::session_t(tavw::runtime_t::mode_t mode, std::function<void(const led_frame_t&)> on_frame,
                     std::function<void(std::string_view)> on_log)
    : on_frame_(std::move(on_frame)), manual_(mode == tavw::runtime_t::mode_t::manual) {
    tavw::runtime_t::options_t o;
    o.mode = mode;
    o.log_target =
        on_log ? tavw::runtime_t::log_target_t::callback : tavw::runtime_t::log_target_t::discard;
    o.log_callback = std::move(on_log);
    runtime_ = std::make_unique<tavw::runtime_t>(o);
    controller_ = std::make_unique<host_controller_t>(runtime_->domain(), &frame_arrived, this);
}

session_t::~session_t() {
    source_.reset();
    agent_.reset();
    controller_.reset();
    take_frames();
    runtime_.reset();
    queued_frame_t* f;
    while (queue_.try_pop(f))
        tavc::nb_free(f);
}

void session_t::make_agent(unsigned keys) {
    agent_ =
        std::make_unique<keyglow_plg::keyglow_t>(runtime_->domain(), controller_->cookie(), keys);
    source_ = std::make_unique<host_source_t>(runtime_->domain(), agent_->cookie());
}

void session_t::destroy_agent() {
    agent_.reset();
    source_.reset();
}

void session_t::frame_arrived(void* self, uint64_t time, const char* path, const uint8_t* bytes,
                              unsigned length) {
    auto* s = static_cast<session_t*>(self);
    if (s->manual_) {
        led_frame_t frame{time, path, std::vector<uint8_t>(bytes, bytes + length)};
        if (s->on_frame_)
            s->on_frame_(frame);
        return;
    }
    auto* f = static_cast<queued_frame_t*>(tavc::nb_malloc(2, sizeof(queued_frame_t) + length));
    f->time = time;
    std::strncpy(f->path, path, sizeof(f->path) - 1);
    f->path[sizeof(f->path) - 1] = 0;
    f->length = length;
    std::memcpy(f->bytes(), bytes, length);
    if (!s->queue_.try_push(f)) {
        s->dropped_.fetch_add(1, std::memory_order_relaxed);
        tavc::nb_free(f);
    }
}

size_t session_t::take_frames() {
    size_t n = 0;
    queued_frame_t* f;
    while (queue_.try_pop(f)) {
        led_frame_t frame{f->time, f->path,
                          std::vector<uint8_t>(f->bytes(), f->bytes() + f->length)};
        tavc::nb_free(f);
        if (on_frame_)
            on_frame_(frame);
        ++n;
    }
    return n;
}

uint64_t session_t::frames_received() {
    uint64_t n = 0;
    tavw::run_on_fast_thread([&] { n = controller_->frames(); });
    return n;
}

namespace {

std::string dotted(const node_path_t& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i)
        out += (i ? "." : "") + std::to_string(path[i]);
    return out;
}

[[noreturn]] void fail(unsigned line, const std::string& what) {
    throw run_error("script:" + std::to_string(line) + ": " + what);
}

// Runs one command of a script on the session.
struct script_runner_t {
    session_t& session;
    uint64_t latest = 0;

    unsigned wire(unsigned line, const node_path_t& path, bool needs_event) {
        int i = session.source().find(dotted(path));
        if (i < 0)
            fail(line, "wire " + dotted(path) + " is not open");
        if (needs_event && !session.source().event_open(unsigned(i)))
            fail(line, "no event in progress on wire " + dotted(path));
        return unsigned(i);
    }

    void operator()(unsigned, const agent_command_t& c) { session.make_agent(c.keys); }
    void operator()(unsigned, const open_command_t& c) { session.source().open(dotted(c.path)); }
    void operator()(unsigned line, const close_command_t& c) {
        wire(line, c.path, false);
        session.source().close(dotted(c.path));
    }
    void operator()(unsigned line, const start_command_t& c) {
        session.source().start(wire(line, c.path, false), c.time_us);
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned line, const end_command_t& c) {
        session.source().end(wire(line, c.path, true), c.time_us);
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned line, const midi_command_t& c) {
        session.source().write(wire(line, c.path, true), 1, c.time_us, c.bytes.data(),
                               unsigned(c.bytes.size()));
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned line, const data_command_t& c) {
        session.source().write(wire(line, c.path, true), c.signal, c.time_us, c.bytes.data(),
                               unsigned(c.bytes.size()));
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned, const tick_command_t& c) {
        session.runtime().tick(c.time_us);
        latest = std::max(latest, c.time_us);
    }
    void operator()(unsigned, const setter_command_t& c) {
        agent_setters_t setters(session.agent());
        call_setter(c, setters);
    }
    void operator()(unsigned, const destroy_command_t&) { session.destroy_agent(); }
};

} // namespace

void run_script(std::istream& in, std::ostream& out, bool trace) {
    bool printing = true;
    auto on_frame = [&out, &printing](const led_frame_t& f) {
        if (!printing)
            return;
        out << "led " << f.wire_path;
        for (uint8_t b : f.bytes)
            out << ' ' << unsigned(b);
        out << '\n';
    };
    std::function<void(std::string_view)> on_log;
    if (trace)
        on_log = [&out, &printing](std::string_view line) {
            if (printing)
                out << "log " << line << '\n';
        };
    session_t session(tavw::runtime_t::mode_t::manual, on_frame, on_log);
    script_runner_t runner{session};
    script_parser_t parser;
    std::string text;
    while (std::getline(in, text)) {
        std::optional<script_command_t> command = parser.parse_line(text);
        if (!command)
            continue;
        std::visit([&](const auto& action) { runner(command->line, action); }, command->action);
    }
    // One last tick, so that nothing sent stays unprinted.
    session.runtime().tick(runner.latest);
    out.flush();
    printing = false;
}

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

// Opens the wires, starts one event per wire, then applies the settings: a setting change
// refreshes the newest wire, so keys lit by the settings alone show from the start.
void prepare(session_t& session, const midi_song_t& song, const play_options_t& options) {
    session.make_agent(options.settings.keys);
    unsigned wires = wires_of(song, options.wire_per_track);
    for (unsigned w = 0; w < wires; ++w)
        session.source().open(std::to_string(w + 1));
    tavw::run_on_fast_thread([&] {
        for (unsigned w = 0; w < wires; ++w)
            session.source().start(w, tavw::tsd_time());
    });
    agent_setters_t setters(session.agent());
    apply_settings(options.settings, setters);
    session.source().load(schedule_of(song, options.wire_per_track), options.speed);
}

// A song time divided by the speed, in whole microseconds.
uint64_t scaled_us(uint64_t time_us, double speed, bool round_up) {
    const double t = double(time_us) / speed;
    return saturating_us(round_up ? std::ceil(t) : std::floor(t));
}

// Sends a note-off for every note left on and ends the events.
void finish(session_t& session, unsigned wires) {
    tavw::run_on_fast_thread([&] { session.source().release_all(tavw::tsd_time()); });
    if (session.runtime().mode() == tavw::runtime_t::mode_t::real)
        tavc::sleep_us(3 * session.runtime().period_us()); // the note-offs reach the controller
    tavw::run_on_fast_thread([&] {
        for (unsigned w = 0; w < wires; ++w)
            session.source().end(w, tavw::tsd_time());
    });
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
    finish(session, wires_of(song, options.wire_per_track));
    session.runtime().tick(end);
    if (progress)
        progress(schedule.size(), schedule.size());
    return frames;
}

uint64_t play_song(const midi_song_t& song, const play_options_t& options,
                   const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                   const std::atomic<bool>& stop) {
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
        session.take_frames();
        if (stop.load() || (finished && position >= end))
            break;
        tavc::sleep_us(uint64_t(10000 / std::max(speed, 1.0)));
    }
    finish(session, wires_of(song, options.wire_per_track));
    session.take_frames();
    return std::min(position, end);
}

} // namespace keyglow_tool

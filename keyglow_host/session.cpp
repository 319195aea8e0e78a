#include "session.h"

#include "tavcross/tavc_thread_posix.h"

#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace keyglow_host {

// A matrix on its way from the fast thread to the thread that shows it, in a slot of the
// session's own: a burst of matrices must not run a shared pool dry. The path is copied whole,
// however long; the matrix follows it.
struct session_t::queued_frame_t {
    uint64_t time;
    unsigned path_length;
    unsigned length;
    char* path() { return reinterpret_cast<char*>(this + 1); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(path() + path_length); }
};

session_t::queued_frame_t* session_t::slot(uint32_t index) {
    return reinterpret_cast<queued_frame_t*>(slots_.data() + size_t(index) * slot_bytes_);
}

// The runtime's context for a setup call of a session whose runtime has a thread of its own;
// other sessions' calling threads are in it already.
class session_t::inside_t {
public:
    explicit inside_t(session_t& s) {
        if (s.own_runtime_thread_)
            context_.emplace(*s.runtime_);
    }

private:
    std::optional<tavw::runtime_t::context_t> context_;
};

namespace {

// Runs f on a thread of its own, which leaves no runtime's context behind on the caller's.
void off_calling_thread(const std::function<void()>& f) {
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

session_t::session_t(options_t options)
    : on_frame_(std::move(options.on_frame)), on_fast_frame_(options.on_fast_frame),
      fast_context_(options.fast_context), setup_clock_(std::move(options.setup_clock)),
      own_runtime_thread_(options.own_runtime_thread &&
                          options.mode == tavw::runtime_t::mode_t::driven),
      manual_(options.mode == tavw::runtime_t::mode_t::manual),
      driven_(options.mode == tavw::runtime_t::mode_t::driven) {
    tavw::runtime_t::options_t o;
    o.mode = options.mode;
    o.realtime_priority = options.realtime_priority;
    o.log_target = options.on_log ? tavw::runtime_t::log_target_t::callback
                                  : tavw::runtime_t::log_target_t::discard;
    o.log_callback = std::move(options.on_log);
    if (own_runtime_thread_)
        off_calling_thread([&] { runtime_ = std::make_unique<tavw::runtime_t>(o); });
    else
        runtime_ = std::make_unique<tavw::runtime_t>(o);
    try {
        const inside_t inside(*this);
        setup_inside([&] {
            controller_ =
                std::make_unique<host_controller_t>(runtime_->domain(), &frame_arrived, this);
        });
    } catch (...) {
        if (own_runtime_thread_)
            off_calling_thread([&] { runtime_.reset(); });
        throw;
    }
}

session_t::session_t(tavw::runtime_t::mode_t mode, std::function<void(const led_frame_t&)> on_frame,
                     std::function<void(std::string_view)> on_log)
    : session_t([&] {
          options_t o;
          o.mode = mode;
          o.on_frame = std::move(on_frame);
          o.on_log = std::move(on_log);
          return o;
      }()) {}

// The feeders go first, so nothing writes into a source that is gone; the controller outlives the
// agent, whose last matrices it still takes.
session_t::~session_t() {
    {
        const inside_t inside(*this);
        if (driven_)
            end_ticks();
        drop_upstreams();
        source_.reset();
        agent_.reset();
        controller_.reset();
        take_frames();
    }
    if (own_runtime_thread_)
        off_calling_thread([&] { runtime_.reset(); });
    else
        runtime_.reset();
}

void session_t::make_agent(unsigned keys) {
    const inside_t inside(*this);
    setup_inside([&] {
        drop_upstreams();
        agent_ = std::make_unique<keyglow_plg::keyglow_t>(runtime_->domain(), controller_->cookie(),
                                                          keys);
        source_ = std::make_unique<host_source_t>(runtime_->domain(), agent_->cookie());
        source_->read_through(*controller_);
        if (manual_ || !on_frame_)
            return;
        source_->set_budget(&frame_room, this);
        // Slots for a matrix of this agent with the longest path; made before any frame comes.
        const size_t wanted = (sizeof(queued_frame_t) + max_dotted_path + keys + 7) / 8 * 8;
        if (wanted > slot_bytes_) {
            take_frames();
            slot_bytes_ = wanted;
            slots_.assign(queue_capacity * slot_bytes_, 0);
            uint32_t index;
            while (free_slots_.try_pop(index)) {
            }
            for (uint32_t i = 0; i < queue_capacity; ++i)
                free_slots_.try_push(i);
        }
    });
}

// A sink may be ticked while it goes: its ticks stop first.
void session_t::drop_upstreams() {
    for (auto& sink : upstreams_)
        sink->tick_disable();
    upstreams_.clear();
}

size_t session_t::frame_room(void* self) {
    const size_t queued = static_cast<session_t*>(self)->queued_.load(std::memory_order_acquire);
    return queued < high_water ? high_water - queued : 0;
}

void session_t::destroy_agent() {
    const inside_t inside(*this);
    setup_inside([&] {
        drop_upstreams();
        agent_.reset();
        source_.reset();
    });
}

void session_t::frame_arrived(void* self, uint64_t time, const char* path, const uint8_t* bytes,
                              unsigned length) {
    auto* s = static_cast<session_t*>(self);
    if (s->on_fast_frame_)
        s->on_fast_frame_(s->fast_context_, time, path, bytes, length);
    if (!s->on_frame_)
        return;
    if (s->manual_) {
        // One frame reused: a long render takes no memory per matrix.
        led_frame_t& frame = s->manual_frame_;
        frame.time_us = time;
        frame.wire_path.assign(path);
        frame.bytes.assign(bytes, bytes + length);
        s->on_frame_(frame);
        return;
    }
    const size_t path_length = std::strlen(path);
    uint32_t index;
    if (!s->free_slots_.try_pop(index)) {
        s->dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (sizeof(queued_frame_t) + path_length + length > s->slot_bytes_) {
        s->free_slots_.try_push(index); // a matrix longer than the agent's: none is
        s->dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    queued_frame_t* f = s->slot(index);
    f->time = time;
    f->path_length = unsigned(path_length);
    f->length = length;
    std::memcpy(f->path(), path, path_length);
    std::memcpy(f->bytes(), bytes, length);
    // Counted before the push, so the reader never takes it below zero. There are no more slots
    // than the queue holds, so the push always finds room.
    s->queued_.fetch_add(1, std::memory_order_acq_rel);
    s->queue_.try_push(index);
}

size_t session_t::take_frames() {
    size_t n = 0;
    uint32_t index;
    while (queue_.try_pop(index)) {
        queued_frame_t* f = slot(index);
        led_frame_t frame{f->time, std::string(f->path(), f->path_length),
                          std::vector<uint8_t>(f->bytes(), f->bytes() + f->length)};
        free_slots_.try_push(index);
        queued_.fetch_sub(1, std::memory_order_acq_rel);
        on_frame_(frame);
        ++n;
    }
    return n;
}

void session_t::begin(const keyglow_core::lighting_settings_t& settings, unsigned wires) {
    begin(settings.keys, wires,
          [&](keyglow_plg::keyglow_t& agent) { keyglow_core::apply_settings(settings, agent); });
}

void session_t::begin(unsigned keys, unsigned wires,
                      const std::function<void(keyglow_plg::keyglow_t&)>& apply) {
    const inside_t inside(*this);
    setup_inside([&] {
        make_agent(keys);
        wires_ = wires;
        for (unsigned w = 0; w < wires; ++w) {
            controller_->reserve_wire();
            source_->open(std::to_string(w + 1));
        }
        tavw::run_on_fast_thread([&] {
            for (unsigned w = 0; w < wires; ++w)
                source_->start(w, tavw::tsd_time(), tavw::signal_bit(1));
        });
        apply(*agent_);
    });
}

void session_t::tie_upstream(std::unique_ptr<tavw::clocksink_t> sink, const char* name) {
    const inside_t inside(*this);
    setup_inside([&] {
        runtime_->domain()->sink(sink.get(), name);
        sink->tick_enable(false);
        source_->add_upstream(sink.get());
    });
    upstreams_.push_back(std::move(sink));
}

void session_t::setup(const std::function<void()>& f) {
    const inside_t inside(*this);
    setup_inside(f);
}

void session_t::setup_inside(const std::function<void()>& f) {
    if (!driven_ || ticks_ended_ || hosting_ticks_) {
        f();
        return;
    }
    hosting_ticks_ = true;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load(std::memory_order_acquire)) {
            runtime_->tick(setup_clock_ ? setup_clock_() : 0);
            tavc::sleep_us(50);
        }
    });
    struct stop_t {
        session_t& session;
        std::atomic<bool>& done;
        std::thread& ticker;
        ~stop_t() {
            done.store(true, std::memory_order_release);
            ticker.join();
            session.hosting_ticks_ = false;
        }
    } stop{*this, done, ticker};
    f();
}

void session_t::end_ticks() {
    if (!driven_ || ticks_ended_)
        return;
    runtime_->end_ticks();
    ticks_ended_ = true;
}

void session_t::finish() {
    const inside_t inside(*this);
    if (manual_ || driven_) {
        tavw::run_on_fast_thread([&] { source_->release_all(tavw::tsd_time()); });
    } else {
        tavw::run_on_fast_thread([&] { source_->release_paced(); });
        for (bool releasing = true; releasing;) {
            take_frames();
            tavw::run_on_fast_thread([&] { releasing = source_->releasing(); });
            if (releasing)
                tavc::sleep_us(runtime_->period_us());
        }
        // The last note-offs reach the controller in the tick that reads them. A loaded
        // machine may run that tick late, so the wait counts ticks run, not time; a controller
        // that has not read them a few ticks on never will, and the events' end below reads
        // what is left.
        uint64_t needed = 0;
        tavw::run_on_fast_thread([&] { needed = source_->read_by_tick(); });
        for (bool read = false; !read;) {
            uint64_t ticks = 0;
            tavw::run_on_fast_thread([&] {
                read = controller_->read_in_tick() >= needed;
                ticks = runtime_->domain()->ticks();
            });
            take_frames();
            if (!read && ticks > needed + finish_ticks)
                break;
            if (!read)
                tavc::sleep_us(runtime_->period_us());
        }
    }
    tavw::run_on_fast_thread([&] {
        for (unsigned w = 0; w < wires_; ++w)
            source_->end(w, tavw::tsd_time());
    });
    take_frames();
}

} // namespace keyglow_host

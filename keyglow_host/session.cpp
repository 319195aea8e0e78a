#include "session.h"

#include "tavcross/tavc_thread_posix.h"

#include <cstring>
#include <string>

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
}

void session_t::make_agent(unsigned keys) {
    agent_ =
        std::make_unique<keyglow_plg::keyglow_t>(runtime_->domain(), controller_->cookie(), keys);
    source_ = std::make_unique<host_source_t>(runtime_->domain(), agent_->cookie());
    if (!manual_) {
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
    }
}

size_t session_t::frame_room(void* self) {
    const size_t queued = static_cast<session_t*>(self)->queued_.load(std::memory_order_acquire);
    return queued < high_water ? high_water - queued : 0;
}

void session_t::destroy_agent() {
    agent_.reset();
    source_.reset();
}

void session_t::frame_arrived(void* self, uint64_t time, const char* path, const uint8_t* bytes,
                              unsigned length) {
    auto* s = static_cast<session_t*>(self);
    if (s->manual_) {
        // One frame reused: a long render takes no memory per matrix.
        led_frame_t& frame = s->manual_frame_;
        frame.time_us = time;
        frame.wire_path.assign(path);
        frame.bytes.assign(bytes, bytes + length);
        if (s->on_frame_)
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
        if (on_frame_)
            on_frame_(frame);
        ++n;
    }
    return n;
}

void session_t::begin(const keyglow_core::lighting_settings_t& settings, unsigned wires) {
    make_agent(settings.keys);
    wires_ = wires;
    for (unsigned w = 0; w < wires; ++w)
        source_->open(std::to_string(w + 1));
    tavw::run_on_fast_thread([&] {
        for (unsigned w = 0; w < wires; ++w)
            source_->start(w, tavw::tsd_time());
    });
    keyglow_core::apply_settings(settings, *agent_);
}

void session_t::finish() {
    if (manual_) {
        tavw::run_on_fast_thread([&] { source_->release_all(tavw::tsd_time()); });
    } else {
        tavw::run_on_fast_thread([&] { source_->release_paced(); });
        for (bool releasing = true; releasing;) {
            take_frames();
            tavw::run_on_fast_thread([&] { releasing = source_->releasing(); });
            if (releasing)
                tavc::sleep_us(runtime_->period_us());
        }
        tavc::sleep_us(3 * runtime_->period_us()); // the last note-offs reach the controller
    }
    tavw::run_on_fast_thread([&] {
        for (unsigned w = 0; w < wires_; ++w)
            source_->end(w, tavw::tsd_time());
    });
    take_frames();
}
} // namespace keyglow_host

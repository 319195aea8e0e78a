#include "tavw_bundle.h"

#include <exception>

namespace tavw {

namespace {
const data_t no_path;

event_data_sink_t* sink_of(tavc::element_t<30>* l) {
    return event_data_sink_t::from_link(l);
}
} // namespace

// ----- cookies and roots -----

cookie_t::cookie_t(root_t* root) : root_(root) {}

root_t* cookie_t::resolve() const {
    return root_.lock().get();
}

root_t::root_t(unsigned flags) : flags_(flags) {}

root_t::~root_t() {
    tracked_invalidate();
    detach_upstream();
}

void root_t::detach_upstream() {
    run_on_fast_thread([this] {
        if (upstream_)
            upstream_->downstream_ = nullptr;
        upstream_ = nullptr;
    });
}

bct_clocksink_s* root_t::get_clock() const {
    return upstream_ ? upstream_->clock_ : nullptr;
}

unsigned long long root_t::get_latency() const {
    return upstream_ ? upstream_->latency_ : 0;
}

root_ctl_t::~root_ctl_t() {
    disconnect();
}

void root_ctl_t::connect(const cookie_t& cookie) {
    run_on_fast_thread([this, &cookie] {
        disconnect();
        root_t* root = cookie.resolve();
        if (!root)
            return;
        if (root->upstream_)
            root->upstream_->downstream_ = nullptr;
        root->upstream_ = this;
        downstream_ = root;
        root->root_opened();
    });
}

void root_ctl_t::disconnect() {
    run_on_fast_thread([this] {
        root_t* root = downstream_;
        if (!root)
            return;
        downstream_ = nullptr;
        root->upstream_ = nullptr;
        root->root_closed();
    });
}

void root_ctl_t::set_clock(bct_clocksink_s* clock) {
    run_on_fast_thread([this, clock] {
        clock_ = clock;
        if (downstream_)
            downstream_->root_clock();
    });
}

void root_ctl_t::set_latency(unsigned long long latency) {
    run_on_fast_thread([this, latency] {
        latency_ = latency;
        if (downstream_)
            downstream_->root_latency();
    });
}

void root_ctl_t::connect_wire(wire_ctl_t& control, const event_data_source_t& source) {
    run_on_fast_thread([this, &control, &source] {
        control.disconnect();
        if (!downstream_)
            return;
        wire_t* wire = downstream_->root_wire(source);
        if (!wire)
            return;
        if (wire->control_)
            wire->control_->wire_ = nullptr;
        wire->control_ = &control;
        control.wire_ = wire;
    });
}

// ----- wires -----

wire_t::~wire_t() {
    run_on_fast_thread([this] {
        if (control_)
            control_->wire_ = nullptr;
        control_ = nullptr;
    });
}

wire_ctl_t::~wire_ctl_t() {
    disconnect();
}

void wire_ctl_t::disconnect() {
    run_on_fast_thread([this] {
        wire_t* wire = wire_;
        if (!wire)
            return;
        wire_ = nullptr;
        wire->control_ = nullptr;
        wire->wire_closed();
    });
}

// ----- sources -----

const data_t& event_data_source_t::path() const {
    return core_ ? core_->path_ : no_path;
}

event_data_source_real_t::event_data_source_real_t(const data_t& path) : evtsource_data_t(this) {
    core_ = tavc::ref_t<source_core_t>::from_given(new source_core_t(path));
    core_->owner_ = this;
    core_->sinks_.make_head();
}

event_data_source_real_t::~event_data_source_real_t() {
    // A reader failing as the last event ends has no one to tell here: the source still shuts
    // down whole, and a failure already on its way (out of memory) is the one reported.
    try {
        source_shutdown();
    } catch (...) {
    }
    run_on_fast_thread([this] { core_->owner_ = nullptr; });
}

void event_data_source_real_t::source_ended(unsigned) {}

void event_data_source_real_t::source_shutdown() {
    run_on_fast_thread([this] {
        source_core_t* core = core_.get();
        if (core->shut_)
            return;
        std::exception_ptr failed;
        if (core->open_) {
            try {
                event_end(tsd_time());
            } catch (...) {
                failed = std::current_exception();
            }
        }
        while (core->sinks_.next() != &core->sinks_)
            sink_of(core->sinks_.next())->detach();
        core->pending_ = 0;
        core->shut_ = true;
        if (failed)
            std::rethrow_exception(failed);
    });
}

bool evtsource_data_t::event_open() const TAVC_REALTIME {
    return self_->core()->open_;
}

void evtsource_data_t::event_start(unsigned seq, const data_nb_t& id,
                                   const xevent_data_buffer_t& buffer) {
    run_on_fast_thread([this, seq, &id, &buffer] {
        source_core_t* core = self_->core();
        if (core->shut_)
            return;
        core->open_ = true;
        core->seq_ = seq;
        core->id_ = id;
        core->buffer_ = buffer;
        core->pending_ = 0;
        tavc::element_t<30>* saved = core->cursor_;
        for (auto* l = core->sinks_.next(); l != &core->sinks_; l = core->cursor_) {
            core->cursor_ = l->next();
            event_data_sink_t* sink = sink_of(l);
            sink->in_event_ = true;
            sink->end_pending_ = false;
            sink->seq_ = seq;
            try {
                sink->event_start(seq, core->id_, core->buffer_);
            } catch (...) {
                // A reader that could not start (out of memory) takes no part in the event, so
                // its end is never asked of it.
                sink->in_event_ = false;
                core->cursor_ = saved;
                throw;
            }
        }
        core->cursor_ = saved;
    });
}

bool evtsource_data_t::event_end(unsigned long long time) {
    bool all = true;
    std::exception_ptr failed;
    run_on_fast_thread([this, time, &all, &failed] {
        source_core_t* core = self_->core();
        if (!core->open_)
            return;
        core->open_ = false;
        unsigned seq = core->seq_;
        tavc::element_t<30>* saved = core->cursor_;
        for (auto* l = core->sinks_.next(); l != &core->sinks_; l = core->cursor_) {
            core->cursor_ = l->next();
            event_data_sink_t* sink = sink_of(l);
            if (!sink->in_event_ || sink->seq_ != seq)
                continue;
            sink->in_event_ = false;
            // A reader that fails (out of memory) leaves the others to end their events and the
            // source consistent; the first failure goes on to the caller.
            bool ended = true;
            try {
                ended = sink->event_end(time);
            } catch (...) {
                if (!failed)
                    failed = std::current_exception();
            }
            if (!ended) {
                sink->end_pending_ = true;
                ++core->pending_;
                all = false;
            }
        }
        core->cursor_ = saved;
    });
    if (failed)
        std::rethrow_exception(failed);
    return all;
}

void evtsource_data_t::event_buffer_reset(unsigned signal, unsigned long long time,
                                          const dataqueue_t& queue) {
    run_on_fast_thread([this, signal, time, &queue] {
        source_core_t* core = self_->core();
        if (!core->open_ || !core->buffer_.event_data())
            return;
        dataqueue_t old_queue = core->buffer_.signal(signal);
        core->buffer_.event_data()->set_signal(signal, queue);
        tavc::element_t<30>* saved = core->cursor_;
        for (auto* l = core->sinks_.next(); l != &core->sinks_; l = core->cursor_) {
            core->cursor_ = l->next();
            event_data_sink_t* sink = sink_of(l);
            if (sink->in_event_ && sink->seq_ == core->seq_)
                sink->event_buffer_reset(signal, time, old_queue, queue);
        }
        core->cursor_ = saved;
    });
}

// ----- sinks -----

event_data_sink_t::event_data_sink_t() {
    link_.sink = this;
}

event_data_sink_t::~event_data_sink_t() {
    unsubscribe();
}

void event_data_sink_t::subscribe_and_ping(const event_data_source_t& source) {
    run_on_fast_thread([this, &source] {
        detach();
        source_core_t* core = source.core();
        if (!core || core->shut_)
            return;
        source_ = tavc::ref_t<source_core_t>::from_lent(core);
        link_.insert_before(&core->sinks_);
        if (core->open_) {
            in_event_ = true;
            end_pending_ = false;
            seq_ = core->seq_;
            event_start(core->seq_, core->id_, core->buffer_);
        }
    });
}

void event_data_sink_t::unsubscribe() {
    run_on_fast_thread([this] { detach(); });
}

void event_data_sink_t::detach() {
    if (!source_)
        return;
    if (end_pending_)
        event_ended(seq_);
    source_core_t* core = source_.get();
    if (core->cursor_ == &link_)
        core->cursor_ = link_.next();
    link_.remove();
    in_event_ = false;
    source_.clear();
}

void event_data_sink_t::event_ended(unsigned seq) {
    run_on_fast_thread([this, seq] {
        if (!end_pending_ || seq_ != seq || !source_)
            return;
        end_pending_ = false;
        source_core_t* core = source_.get();
        if (core->pending_ && --core->pending_ == 0 && core->owner_)
            core->owner_->source_ended(seq);
    });
}

} // namespace tavw

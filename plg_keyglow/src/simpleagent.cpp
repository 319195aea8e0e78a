#include "simpleagent.h"

#include "tavcross/tavc_log.h"

simpleagent_impl_t::simpleagent_impl_t(tavw::clockdomain_ctl_t* domain,
                                       const tavw::cookie_t& cookie, const char* name)
    : tavw::root_t(0), tavw::root_ctl_t(), tavw::clocksink_t(), wires_(), tickers_(),
      upstream_clock_(nullptr), last_wire_() {
    connect(cookie);
    domain->sink(static_cast<bct_clocksink_s*>(this), name);
    tick_enable(true);
    set_clock(static_cast<bct_clocksink_s*>(this));
}

simpleagent_impl_t::~simpleagent_impl_t() {
    // Nothing upstream may reach the root while it goes: no weak holder, no controller.
    tracked_invalidate();
    detach_upstream();
    invalidate();
    last_wire_.clear();
    tickers_.clear();
}

tavw::wire_t* simpleagent_impl_t::root_wire(const tavw::event_data_source_t& source) {
    tavw::data_t path = source.path();
    auto it = wires_.find(path);
    if (it != wires_.end() && it->second)
        delete it->second;
    simpleagent_wire_t* wire = create_wire(source);
    if (!wire)
        return nullptr;
    last_wire_ = wire;
    return wire;
}

void simpleagent_impl_t::root_opened() {
    root_clock();
    root_latency();
}

void simpleagent_impl_t::root_clock() {
    if (upstream_clock_) {
        remove_upstream(upstream_clock_);
        upstream_clock_ = nullptr;
    }
    upstream_clock_ = get_clock();
    if (upstream_clock_)
        add_upstream(upstream_clock_);
}

void simpleagent_impl_t::root_latency() {
    set_latency(get_latency());
}

void simpleagent_impl_t::root_closed() {
    last_wire_.clear();
    invalidate();
}

void simpleagent_impl_t::invalidate() {
    tick_disable();
    while (!wires_.empty())
        delete wires_.begin()->second;
}

namespace {
tavc::element_t<0>* ticker_link(simpleagent_wire_t* wire) {
    return wire;
}
tavc::element_t<1>* pending_link(simpleagent_wire_t* wire) {
    return wire;
}
bool before_in_tick_order(simpleagent_wire_t* a, simpleagent_wire_t* b) {
    return a->place_ < b->place_;
}
} // namespace

void simpleagent_impl_t::add_ticker(simpleagent_wire_t* wire) {
    if (tickers_.empty())
        tick_suppress(false);
    ticker_link(wire)->remove();
    tickers_.push_back(wire);
    // A new event may hold items already; and with a new place the wire sorts anew.
    wire->place_ = ++places_;
    pending_link(wire)->remove();
    pending_.push_back(wire);
}

void simpleagent_impl_t::del_ticker(simpleagent_wire_t* wire) {
    ticker_link(wire)->remove();
    pending_link(wire)->remove();
    if (tickers_.empty())
        tick_suppress(true);
}

void simpleagent_impl_t::mark_pending(simpleagent_wire_t* wire) TAVC_REALTIME {
    if (!pending_link(wire)->islinked())
        pending_.push_back(wire);
}

// The pass over the tick list, taking only the wires that may have input: a wire with nothing to
// read would have found nothing. Wires come in tick-list order, and what changes the list during
// the pass has the effect it has on a walk along the list: a wire that leaves it, or moves to its
// end, during its own tick ends the pass; a wire that joins it, moves to its end or gets input
// while the pass has not reached its place is taken in this pass, and one whose place the pass
// has left behind waits for the next tick.
void simpleagent_impl_t::clocksink_ticked(unsigned long long from, unsigned long long to) {
    ++ticks_;
    tick_to_ = to;
    pending_.splice_back(tick_todo_);
    pending_.splice_back(tick_kept_);
    uint64_t reached = 0;
    for (;;) {
        if (!pending_.empty()) {
            pending_.sort(before_in_tick_order);
            tick_todo_.merge(pending_, before_in_tick_order);
        }
        simpleagent_wire_t* wire = tick_todo_.front();
        if (!wire)
            break;
        // Kept while it is read, so that its own new input finds it waiting, and a failing
        // read leaves it to the next tick.
        tick_kept_.push_back(wire);
        if (wire->place_ <= reached)
            continue;
        reached = wire->place_;
        wire->ticked(from, to);
        if (!ticker_link(wire)->islinked() || wire->place_ != reached)
            break;
        // Items due after this tick keep the wire waiting.
        if (!wire->input_due_later())
            pending_link(wire)->remove();
    }
    pending_.splice_back(tick_todo_);
    pending_.splice_back(tick_kept_);
}

simpleagent_wire_t::simpleagent_wire_t(simpleagent_impl_t* root,
                                       const tavw::event_data_source_t& source,
                                       unsigned signal_mask)
    : tavw::wire_t(), tavw::wire_ctl_t(), tavw::event_data_sink_t(),
      tavw::event_data_source_real_t(source.path()), tavc::element_t<0>(), tavc::tracked_t(),
      root_(root), iterator_(), output_buffer_(), current_time_(0), signal_mask_(signal_mask) {
    root_->wires_.emplace(path(), this);
    root_->connect_wire(*this, *this);
    subscribe_and_ping(source);
}

simpleagent_wire_t::~simpleagent_wire_t() {
    invalidate();
    output_buffer_ = tavw::xevent_data_buffer_t();
    iterator_.clear(); // unwatched on the fast thread by invalidate
    tracked_invalidate();
    tavc::element_t<0>::remove();
}

void simpleagent_wire_t::wire_closed() {
    delete this;
}

void simpleagent_wire_t::event_start(unsigned seq, const tavw::data_nb_t& id,
                                     const tavw::xevent_data_buffer_t& buffer) {
    output_buffer_ = tavw::xevent_data_buffer_t(uint64_t(signal_mask_), 128);
    iterator_ = tavc::ref_t<tavw::evtiterator_t>::from_given(new tavw::evtiterator_t(buffer));
    iterator_->watch(uint64_t(signal_mask_), this);
    current_time_ = id.isvalid() ? id.time() : 0;
    time_tick_ = root_->ticks_;
    tavc::logmsg() << "event_start: seq=" << seq << " time: " << current_time_;
    tavw::evtsource_data_t::event_start(seq, id, output_buffer_);
    root_->add_ticker(this);
}

void simpleagent_wire_t::ticked(unsigned long long, unsigned long long to) {
    current_time_ = to;
    time_tick_ = root_->ticks_;
    unsigned signal = 0;
    tavw::data_nb_t item;
    while (iterator_->next(uint64_t(signal_mask_), signal, item, to))
        process(signal, item, to);
}

bool simpleagent_wire_t::event_end(unsigned long long time) {
    ticked(current_time_, time);
    iterator_->unwatch();
    root_->del_ticker(this);
    tavc::logmsg() << "event_end: time: " << time;
    return tavw::evtsource_data_t::event_end(time);
}

void simpleagent_wire_t::event_buffer_reset(unsigned signal, unsigned long long time,
                                            const tavw::dataqueue_t&,
                                            const tavw::dataqueue_t& new_queue) {
    iterator_->event_data().set_signal(signal, new_queue);
    iterator_->reset(signal, time);
    ticked(current_time_, time);
    // The new queue may hold items due after the reset.
    if (tavc::element_t<0>::islinked() && input_due_later())
        root_->mark_pending(this);
}

void simpleagent_wire_t::queue_written() TAVC_REALTIME {
    if (root_ && tavc::element_t<0>::islinked())
        root_->mark_pending(this);
}

unsigned long long simpleagent_wire_t::current_time() const {
    if (root_ && tavc::element_t<0>::islinked() && !tavc::element_t<1>::islinked() &&
        time_tick_ != root_->ticks_)
        return root_->tick_to_;
    return current_time_;
}

void simpleagent_wire_t::source_ended(unsigned seq) {
    event_ended(seq);
}

void simpleagent_wire_t::invalidate() {
    source_shutdown();
    unsubscribe();
    tavw::tsd_fastcall(&simpleagent_wire_t::__wire_invalidator, this, nullptr);
    if (root_) {
        root_->wires_.erase(path());
        root_ = nullptr;
    }
}

int simpleagent_wire_t::__wire_invalidator(void* wire, void*) {
    auto* self = static_cast<simpleagent_wire_t*>(wire);
    if (self->root_)
        self->root_->del_ticker(self);
    // The input's queues list the iterator among their watchers: it leaves them here, on the
    // fast thread that writes them.
    if (self->iterator_)
        self->iterator_->unwatch();
    return 0;
}

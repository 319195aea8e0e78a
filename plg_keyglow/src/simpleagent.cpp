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

void simpleagent_impl_t::add_ticker(simpleagent_wire_t* wire) {
    if (tickers_.empty())
        tick_suppress(false);
    static_cast<tavc::element_t<0>*>(wire)->remove();
    tickers_.push_back(wire);
}

void simpleagent_impl_t::del_ticker(simpleagent_wire_t* wire) {
    static_cast<tavc::element_t<0>*>(wire)->remove();
    if (tickers_.empty())
        tick_suppress(true);
}

void simpleagent_impl_t::clocksink_ticked(unsigned long long from, unsigned long long to) {
    for (auto* link = tickers_.head()->next(); !tickers_.is_head(link);) {
        simpleagent_wire_t* wire = tickers_.item(link);
        wire->ticked(from, to);
        // A wire that left the list during its tick ends this pass.
        link = link->next();
        if (!link)
            break;
    }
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
    iterator_.clear();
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
    current_time_ = id.isvalid() ? id.time() : 0;
    tavc::logmsg() << "event_start: seq=" << seq << " time: " << current_time_;
    tavw::evtsource_data_t::event_start(seq, id, output_buffer_);
    root_->add_ticker(this);
}

void simpleagent_wire_t::ticked(unsigned long long, unsigned long long to) {
    current_time_ = to;
    unsigned signal = 0;
    tavw::data_nb_t item;
    while (iterator_->next(uint64_t(signal_mask_), signal, item, to))
        process(signal, item, to);
}

bool simpleagent_wire_t::event_end(unsigned long long time) {
    ticked(current_time_, time);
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
    return 0;
}

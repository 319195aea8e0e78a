#pragma once
// A downstream agent that counts what reaches it and allocates nothing from the system on the
// fast thread, for tests that run in real mode or count the fast thread's allocations. Its
// callbacks note any call that arrives off the fast thread.

#include "tavcross/tavc_fastalloc.h"
#include "tavcross/tavc_ilist.h"
#include "tavw/tavw_bundle.h"

#include <cstdint>

namespace flowtest {

class counting_sink_t : public tavw::root_t, public tavw::clocksink_t {
public:
    class wire_t : public tavw::wire_t,
                   public tavw::event_data_sink_t,
                   public tavc::element_t<50>,
                   public virtual tavc::lckobject_t {
    public:
        wire_t(counting_sink_t* o, const tavw::event_data_source_t& s) : owner(o) {
            owner->wires.push_back(this);
            subscribe_and_ping(s);
        }
        void wire_closed() override {
            owner->check();
            ++owner->wires_closed;
            delete this;
        }
        void event_start(unsigned, const tavw::data_nb_t&,
                         const tavw::xevent_data_buffer_t& b) override {
            owner->check();
            ++owner->starts;
            it = tavc::ref_t<tavw::evtiterator_t>::from_given(new tavw::evtiterator_t(b));
        }
        bool event_end(unsigned long long t) override {
            drain(t);
            ++owner->ends;
            return true;
        }
        void event_buffer_reset(unsigned, unsigned long long, const tavw::dataqueue_t&,
                                const tavw::dataqueue_t&) override {}
        void drain(unsigned long long to) {
            owner->check();
            unsigned s;
            tavw::data_nb_t v;
            while (it && it->next(~uint64_t(0), s, v, to)) {
                ++owner->items;
                if (v.as_bloblen())
                    owner->byte_sum += v.as_blob()[0];
            }
        }

    private:
        counting_sink_t* owner;
        tavc::ref_t<tavw::evtiterator_t> it;
    };

    explicit counting_sink_t(tavw::clockdomain_ctl_t* d) : tavw::root_t(0) {
        d->sink(this, "counting sink");
        tick_enable(false);
    }
    ~counting_sink_t() override {
        tick_disable();
        tavw::run_on_fast_thread([this] {
            while (wire_t* w = wires.front())
                delete w;
        });
    }
    tavw::wire_t* root_wire(const tavw::event_data_source_t& s) override {
        check();
        return new wire_t(this, s);
    }
    void root_closed() override { ++closed; }
    void root_opened() override {
        ++opened;
        root_clock();
    }
    // Ticks after the clock upstream, so a tick drains what the agent sent in the same tick.
    void root_clock() override {
        if (upstream_)
            remove_upstream(upstream_);
        upstream_ = get_clock();
        if (upstream_)
            add_upstream(upstream_);
    }
    void root_latency() override {}
    void clocksink_ticked(unsigned long long, unsigned long long to) override {
        ++ticks;
        for (auto* l = wires.head()->next(); !wires.is_head(l); l = l->next())
            wires.item(l)->drain(to);
    }
    void check() {
        if (!tavw::on_fast_thread())
            ++off_thread;
    }

    tavc::ilist_t<wire_t, 50> wires;
    // Written on the fast thread; read after the runtime stopped, or through a fast call.
    unsigned opened = 0, closed = 0, starts = 0, ends = 0, wires_closed = 0, off_thread = 0;
    uint64_t items = 0, ticks = 0, byte_sum = 0;

private:
    bct_clocksink_s* upstream_ = nullptr;
};

} // namespace flowtest

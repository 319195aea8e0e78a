#pragma once
// The frame of a simple agent.
//   simpleagent_impl_t   the agent root: input connection point, output controller, clock sink;
//                        keeps the live wires by path and ticks those with an event in progress
//   simpleagent_wire_t   one input wire: mirrors its input events on an output source of the same
//                        path and hands every input item of its signals to process()
// Runtime callbacks, ticks and process() run on the fast thread. Construction and destruction
// happen on a host thread; the runtime carries their graph calls to the fast thread.
// A tick costs what there is to read, not what is open: a wire's input queues tell it of every
// value they get, and a tick reaches only the wires that may have input, in tick-list order; the
// others would have found nothing.

#include "tavcross/tavc_fastalloc.h"
#include "tavcross/tavc_ilist.h"
#include "tavcross/tavc_realtime.h"
#include "tavcross/tavc_ref.h"
#include "tavcross/tavc_weak.h"
#include "tavw/tavw_bundle.h"
#include "tavw/tavw_clock.h"
#include "tavw/tavw_data.h"
#include "tavw/tavw_dataqueue.h"

#include <functional>
#include <map>

class simpleagent_wire_t;

class simpleagent_impl_t : public tavw::root_t,
                           public tavw::root_ctl_t,
                           public tavw::clocksink_t,
                           public virtual tavc::lckobject_t {
public:
    // Setup only: connects the output to cookie and registers the clock sink under name.
    simpleagent_impl_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& cookie,
                       const char* name);
    // Closes every wire (ascending path order) and leaves the graph.
    virtual ~simpleagent_impl_t();

    // Runtime callbacks; fast thread.
    tavw::wire_t* root_wire(const tavw::event_data_source_t& source) override;
    void root_closed() override;
    void root_clock() override;
    void root_opened() override;
    void root_latency() override;
    void clocksink_ticked(unsigned long long from, unsigned long long to) override;

    // Makes the wire for a new input, or null for none; fast thread, from root_wire only.
    virtual simpleagent_wire_t* create_wire(const tavw::event_data_source_t& source) = 0;

    // A wire's input event started / ended; fast thread.
    void add_ticker(simpleagent_wire_t* wire);
    void del_ticker(simpleagent_wire_t* wire);
    // A listed wire may have input to read: the next tick reaches it. Fast thread.
    void mark_pending(simpleagent_wire_t* wire) TAVC_REALTIME;
    // Disables ticking and destroys every wire.
    void invalidate();

    using wire_map_t =
        std::map<tavw::data_t, simpleagent_wire_t*, std::less<tavw::data_t>,
                 tavc::stllckallocator_t<std::pair<const tavw::data_t, simpleagent_wire_t*>>>;

    wire_map_t wires_;
    tavc::ilist_t<simpleagent_wire_t, 0> tickers_;
    bct_clocksink_s* upstream_clock_;
    tavc::weak_t<simpleagent_wire_t> last_wire_;

    // Listed wires that may have input to read, in no order; a tick takes them in tick-list
    // order (the places add_ticker gives out). A wire waits here from its event's start, and
    // again from the first value its input gets, until a tick leaves it nothing unread.
    tavc::ilist_t<simpleagent_wire_t, 1> pending_;
    // During a tick: the wires it still takes, in order, and those it keeps for a later tick.
    // Members, so that a tick cut short by an exception loses none of them.
    tavc::ilist_t<simpleagent_wire_t, 1> tick_todo_;
    tavc::ilist_t<simpleagent_wire_t, 1> tick_kept_;
    uint64_t places_ = 0;
    uint64_t ticks_ = 0;             // ticks received
    unsigned long long tick_to_ = 0; // the last tick's end
};

class simpleagent_wire_t : public tavw::wire_t,
                           public tavw::wire_ctl_t,
                           public tavw::event_data_sink_t,
                           public tavw::event_data_source_real_t,
                           public virtual tavc::lckobject_t,
                           public tavc::element_t<0>,
                           public tavc::tracked_t,
                           public tavc::element_t<1>,     // its link among the pending wires
                           public tavw::queue_watcher_t { // told of its input's new values
public:
    // Registers in root's wires_, opens the output wire, then subscribes to source.
    simpleagent_wire_t(simpleagent_impl_t* root, const tavw::event_data_source_t& source,
                       unsigned signal_mask);
    virtual ~simpleagent_wire_t();

    // Runtime callbacks; fast thread.
    void wire_closed() override;
    void event_start(unsigned seq, const tavw::data_nb_t& id,
                     const tavw::xevent_data_buffer_t& buffer) override;
    bool event_end(unsigned long long time) override;
    void event_buffer_reset(unsigned signal, unsigned long long time,
                            const tavw::dataqueue_t& old_queue,
                            const tavw::dataqueue_t& new_queue) override;
    // One input item; valid only during the call. Fast thread, from ticked only.
    virtual void process(unsigned signal, const tavw::data_nb_t& data, unsigned long long time) = 0;
    void source_ended(unsigned seq) override;

    // Hands every input item up to to to process(); fast thread.
    void ticked(unsigned long long from, unsigned long long to);
    // Shuts the output, unsubscribes, leaves the tick list and the registry.
    void invalidate();
    static int __wire_invalidator(void* wire, void* ignored);
    // A value reached the input: the next tick reads it. Fast thread.
    void queue_written() TAVC_REALTIME override;
    // The time up to which input has been handed to process(): of the last tick, the event's
    // start or end, or the buffer reset. A listed wire with nothing to read counts as reached by
    // every tick since, which would have found nothing for it. Fast thread.
    unsigned long long current_time() const;
    // Whether the last tick, end or reset left items of the wire's signals due later. Fast
    // thread.
    bool input_due_later() const { return iterator_->left_for_later(); }

    simpleagent_impl_t* root_;
    tavc::ref_t<tavw::evtiterator_t> iterator_;
    tavw::xevent_data_buffer_t output_buffer_;
    unsigned long long current_time_; // as of the root's tick count time_tick_
    unsigned signal_mask_;
    uint64_t place_ = 0; // in the tick list's order: a later add_ticker, a larger place
    uint64_t time_tick_ = 0;
};

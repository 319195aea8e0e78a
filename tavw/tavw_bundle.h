#pragma once
// Agents, wires and events.
//   cookie_t                 names a root for connecting to it; empty once the root is gone
//   root_t                   an agent's input connection point; the runtime calls it (fast thread)
//   root_ctl_t               the controller of an agent's output, bound to one downstream root
//   wire_t / wire_ctl_t      the two ends of one wire: the downstream object and its control
//   source_core_t            the shared state of one source (fast thread)
//   event_data_source_t      identifies an event source and carries its path
//   evtsource_data_t         the output side of a real source: starts and ends its events
//   event_data_source_real_t a source that sinks can subscribe to
//   event_data_sink_t        receives the events of the source it is subscribed to
// Every callback into an agent runs on the fast thread. The calls an agent makes on these types
// from another thread are carried to the fast thread, so agents need no lock; a destructor that
// unlinks from the graph does so on the fast thread as well. What such a call changes (links,
// clocks, latencies, event state) belongs to the fast thread, and so do the calls that read it.

#include "tavw_clock.h"
#include "tavw_data.h"
#include "tavw_dataqueue.h"
#include "tavw_runtime.h"

#include "../tavcross/tavc_fastalloc.h"
#include "../tavcross/tavc_ilist.h"
#include "../tavcross/tavc_ref.h"
#include "../tavcross/tavc_weak.h"

namespace tavw {

class root_t;
class root_ctl_t;
class wire_t;
class wire_ctl_t;
class event_data_sink_t;
class event_data_source_t;
class event_data_source_real_t;

class cookie_t {
public:
    // A cookie that names no root. Any thread.
    cookie_t() = default;
    // Names root, through a weak reference. Any thread.
    explicit cookie_t(root_t* root);
    // The root, if it still exists; meaningful only where the graph changes. Fast thread.
    root_t* resolve() const;

private:
    tavc::weak_t<root_t> root_;
};

class root_t : public virtual tavc::tracked_t {
public:
    // A root with flags, connected to nothing. Any thread.
    explicit root_t(unsigned flags);
    // Ends the weak references, then cuts the link from upstream. Any thread; carried to the fast
    // thread.
    virtual ~root_t();

    // Callbacks from the controller upstream: a wire opens for source (the root's wire for it, or
    // null), the controller disconnects, its clock or latency changes, it connects. Fast thread.
    virtual wire_t* root_wire(const event_data_source_t& source) = 0;
    virtual void root_closed() = 0;
    virtual void root_clock() = 0;
    virtual void root_opened() = 0;
    virtual void root_latency() = 0;

    // The clock of the controller connected upstream, or null. Fast thread.
    bct_clocksink_s* get_clock() const;
    // The latency the controller upstream declared, in microseconds. Fast thread.
    unsigned long long get_latency() const;
    // The flags given at construction. Any thread.
    unsigned flags() const { return flags_; }
    // Cuts the link from the controller upstream: no root callback arrives after it. For a root
    // that begins its teardown while its upstream is still connected. Any thread; carried to the
    // fast thread.
    void detach_upstream();

private:
    friend class root_ctl_t;
    unsigned flags_;
    root_ctl_t* upstream_ = nullptr;
};

class root_ctl_t {
public:
    // Bound to no root. Any thread.
    root_ctl_t() = default;
    root_ctl_t(const root_ctl_t&) = delete;
    root_ctl_t& operator=(const root_ctl_t&) = delete;
    // Disconnects: the downstream root is closed. Any thread; carried to the fast thread.
    virtual ~root_ctl_t();

    // Unbinds as disconnect does, then binds to the root the cookie names and opens it
    // (root_opened); an empty cookie binds nothing. Any thread; carried to the fast thread.
    void connect(const cookie_t& cookie);
    // Closes the downstream root (root_closed) and unbinds. Any thread; carried to the fast thread.
    void disconnect();
    // Sets the clock or the latency (microseconds) of this output and tells the downstream root
    // (root_clock, root_latency). Any thread; carried to the fast thread.
    void set_clock(bct_clocksink_s* clock);
    void set_latency(unsigned long long latency);
    // Opens a wire on the downstream root for the source and binds it to control, which first
    // closes the wire it had. Any thread; carried to the fast thread.
    void connect_wire(wire_ctl_t& control, const event_data_source_t& source);
    // Whether a downstream root is bound. Fast thread.
    bool connected() const { return downstream_ != nullptr; }

private:
    friend class root_t;
    root_t* downstream_ = nullptr;
    bct_clocksink_s* clock_ = nullptr;
    unsigned long long latency_ = 0;
};

class wire_t {
public:
    // Bound to no control. Any thread.
    wire_t() = default;
    wire_t(const wire_t&) = delete;
    wire_t& operator=(const wire_t&) = delete;
    // Unbinds from its control, which then closes nothing. Any thread; carried to the fast thread.
    virtual ~wire_t();
    // The control closed this wire; the wire usually destroys itself. Fast thread.
    virtual void wire_closed() = 0;

private:
    friend class wire_ctl_t;
    friend class root_ctl_t;
    wire_ctl_t* control_ = nullptr;
};

class wire_ctl_t {
public:
    // Bound to no wire. Any thread.
    wire_ctl_t() = default;
    wire_ctl_t(const wire_ctl_t&) = delete;
    wire_ctl_t& operator=(const wire_ctl_t&) = delete;
    // Closes the wire. Any thread; carried to the fast thread.
    virtual ~wire_ctl_t();
    // Closes the bound wire (wire_closed) and unbinds. Any thread; carried to the fast thread.
    void disconnect();
    // Whether a wire is bound. Fast thread.
    bool connected() const { return wire_ != nullptr; }

private:
    friend class wire_t;
    friend class root_ctl_t;
    wire_t* wire_ = nullptr;
};

// The shared state of one source; sinks and handles hold it by count, so it outlives the source.
// The path is set once; the other fields belong to the fast thread.
class source_core_t : public tavc::atomic_counted_t, public virtual tavc::lckobject_t {
public:
    // The state of a new source under path. Any thread.
    explicit source_core_t(const data_t& path) : path_(path) {}
    data_t path_;
    event_data_source_real_t* owner_ = nullptr;
    tavc::element_t<30> sinks_;             // head of the subscribed sinks
    tavc::element_t<30>* cursor_ = nullptr; // next sink of a delivery in progress
    bool open_ = false;
    unsigned seq_ = 0;
    data_nb_t id_;
    xevent_data_buffer_t buffer_;
    unsigned pending_ = 0; // sinks whose end of the current or last event is still outstanding
    bool shut_ = false;
};

class event_data_source_t {
public:
    // Identifies no source. Any thread.
    event_data_source_t() = default;
    // The source's path; an empty handle for no source. Any thread.
    const data_t& path() const;
    // The source's shared state, whose fields belong to the fast thread; null for no source. Any
    // thread.
    source_core_t* core() const { return core_.get(); }

protected:
    tavc::ref_t<source_core_t> core_;
};

class evtsource_data_t {
public:
    // Opens an event for every subscribed sink (nothing once the source is shut down). Any thread;
    // carried to the fast thread.
    void event_start(unsigned seq, const data_nb_t& id, const xevent_data_buffer_t& buffer);
    // Ends the event at time; true when every sink ended it at once, otherwise source_ended
    // follows once the others report it. Any thread; carried to the fast thread.
    bool event_end(unsigned long long time);
    // Replaces the queue of one signal of the open event and tells the sinks. Any thread; carried
    // to the fast thread.
    void event_buffer_reset(unsigned signal, unsigned long long time, const dataqueue_t& queue);
    // Whether an event is open. Fast thread.
    bool event_open() const TAVC_REALTIME;

protected:
    explicit evtsource_data_t(event_data_source_real_t* self) : self_(self) {}
    ~evtsource_data_t() = default;

private:
    event_data_source_real_t* self_;
};

class event_data_source_real_t : public event_data_source_t, public evtsource_data_t {
public:
    // A source with no sinks, under path. Any thread.
    explicit event_data_source_real_t(const data_t& path);
    event_data_source_real_t(const event_data_source_real_t&) = delete;
    event_data_source_real_t& operator=(const event_data_source_real_t&) = delete;
    // Ends an open event at tsd_time() and shuts down. Any thread; carried to the fast thread.
    virtual ~event_data_source_real_t();

    // Ends an open event at tsd_time() and releases every sink; nothing is delivered after it.
    // Any thread; carried to the fast thread.
    void source_shutdown();
    // An event ended by sinks after event_end returned false has now ended everywhere. Fast thread.
    virtual void source_ended(unsigned seq);
};

class event_data_sink_t {
public:
    // Subscribed to nothing. Any thread.
    event_data_sink_t();
    event_data_sink_t(const event_data_sink_t&) = delete;
    event_data_sink_t& operator=(const event_data_sink_t&) = delete;
    // Unsubscribes. Any thread; carried to the fast thread.
    virtual ~event_data_sink_t();

    // Leaves any source it had and subscribes to this one (not to one shut down); an event in
    // progress at the source is delivered at once (event_start). Any thread; carried to the fast
    // thread.
    void subscribe_and_ping(const event_data_source_t& source);
    // Leaves the source, reporting first an event end it still owed. Any thread; carried to the
    // fast thread.
    void unsubscribe();
    // Reports an event whose event_end returned false as ended. Any thread; carried to the fast
    // thread.
    void event_ended(unsigned seq);
    // The sink a source's subscription link belongs to (the links are the fast thread's). Any
    // thread.
    static event_data_sink_t* from_link(tavc::element_t<30>* l) {
        return static_cast<link_t*>(l)->sink;
    }

    // Callbacks from the source: an event starts, with its id and buffer; it ends at time, and
    // false means the sink reports the end later (event_ended); one signal's queue is replaced.
    // Fast thread.
    virtual void event_start(unsigned seq, const data_nb_t& id,
                             const xevent_data_buffer_t& buffer) = 0;
    virtual bool event_end(unsigned long long time) = 0;
    virtual void event_buffer_reset(unsigned signal, unsigned long long time,
                                    const dataqueue_t& old_queue, const dataqueue_t& new_queue) = 0;

private:
    friend class evtsource_data_t;
    friend class event_data_source_real_t;
    struct link_t : tavc::element_t<30> {
        event_data_sink_t* sink = nullptr;
    };
    void detach();

    link_t link_;
    tavc::ref_t<source_core_t> source_;
    bool in_event_ = false;
    bool end_pending_ = false;
    unsigned seq_ = 0;
};

} // namespace tavw

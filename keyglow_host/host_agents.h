#pragma once
// The host's own agents around the lighting agent.
//   message_feed_t     scheduled messages in time order, read one at a time
//   host_source_t      the upstream: opens input wires, keeps one event per wire, writes MIDI
//   host_controller_t  the downstream: receives each wire's LED matrices and hands them on
// Both live on the runtime like any agent. Their callbacks and the sending calls run on the fast
// thread and allocate nothing from the system there; opening and closing are setup calls that the
// runtime carries to the fast thread.

#include "tavcross/tavc_fastalloc.h"
#include "tavcross/tavc_ilist.h"
#include "tavw/tavw_bundle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace keyglow_host {

class host_controller_t;

// Microseconds from a double, saturating: a time at or past the 64-bit range stays at its last
// microsecond instead of wrapping (a song that ends near the end of time, a slow speed).
inline uint64_t saturating_us(double us) {
    return us >= 18446744073709551616.0 ? UINT64_MAX : us <= 0 ? 0 : uint64_t(us);
}

// The longest dotted wire path with its terminating 0: every part of 10 digits, a dot between.
inline constexpr size_t max_dotted_path = tavw::max_path_parts * 11;

// A message for the source to send at a time of the piece, on one of its wires.
struct scheduled_message_t {
    uint64_t time_us;
    uint16_t wire;
    uint8_t length;
    uint8_t bytes[3];
};

// Read on the fast thread; reading allocates nothing, so a feed may be as long as a song or
// endless.
class message_feed_t {
public:
    virtual ~message_feed_t() = default;
    // The next message, or null when there is none left.
    virtual const scheduled_message_t* peek() = 0;
    virtual void pop() = 0;
    // After peek found none: whether more may still come (a feed read ahead by another thread
    // that has fallen behind). The piece then waits where it is.
    virtual bool waiting() const { return false; }
};

class host_source_t : public tavw::root_ctl_t, public tavw::clocksink_t {
public:
    // Setup only: connects to the agent's cookie and clocks the agent's input.
    host_source_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& agent);
    ~host_source_t() override;

    // Opens a wire (replacing one of the same path); returns its index. Throws
    // std::invalid_argument for a path the runtime cannot hold, which would open a wire with no
    // path at all. Setup only.
    unsigned open(const std::string& path);
    // Setup only.
    void close(const std::string& path);
    // The index of an open wire's path, or -1. Setup only.
    int find(const std::string& path) const;

    // An event whose id carries time, with a queue for each signal of signals (a write on
    // another is dropped and counted; a wire that only sends channel messages needs signal 1
    // alone, which saves the memory of 63 queues a wire). Its renewals keep the signals. Fast
    // thread.
    static constexpr uint64_t all_signals = ~uint64_t(0);
    void start(unsigned wire, uint64_t time, uint64_t signals = all_signals);
    // Ends the wire's event at time. Fast thread.
    bool end(unsigned wire, uint64_t time);
    // Fast thread.
    bool event_open(unsigned wire) const TAVC_REALTIME;
    // One blob of bytes on a signal, exactly as given. Fast thread.
    void write(unsigned wire, unsigned signal, uint64_t time, const uint8_t* bytes,
               unsigned length);
    // A channel message on signal 1 of an open wire; note-ons and note-offs are counted, so
    // release_all can end every note left on. Fast thread.
    void send(unsigned wire, uint64_t time, const uint8_t* bytes, unsigned length) TAVC_REALTIME;
    // A note-off for every note still on, on every wire. Fast thread.
    void release_all(uint64_t time);
    // Notes on over every wire. Fast thread.
    unsigned notes_on() const;

    // How many more messages the piece may send now, so that what they bring about downstream
    // fits where the reader takes it; without one, no limit. Called on the fast thread: must not
    // block.
    using budget_fn = size_t (*)(void* context);
    // Setup only.
    void set_budget(budget_fn budget, void* context);

    // An event keeps every message written into it, so the source ends the wires' events and
    // starts the next once they hold this many messages together, or this many for every
    // renewal_wires wires open when there are more (0: never; every host path keeps the
    // default, so none holds its input without bound). A renewal costs every open wire, so it
    // comes after a number of messages in proportion to the wires: a message costs the same with
    // one wire open as with thousands, and what the events hold stays a few dozen messages a
    // wire. The renewal comes before the first message written in a later tick, when the agent
    // has read everything written so far, and takes every open wire in index order, so the
    // agent still reads the wires in the order their first events started (one wire renewed
    // alone would move to the end of that order, and the matrices of a tick with input on
    // several wires would change): no matrix changes time, order or bytes. Held notes live in
    // the agent and outlive events. Setup only.
    static constexpr uint64_t default_renewal = 4096;
    static constexpr uint64_t renewal_wires = 64;
    void renew_after(uint64_t messages);
    // The controller downstream of this source's agent: its ticks tell when the agent has read
    // what was written, so that writes made between ticks, after every one, still find a moment
    // to renew (without it only this source's own ticks tell, and such writes never do). It
    // outlives the source. Setup only.
    void read_through(const host_controller_t& downstream);
    // The domain's tick count by whose end the agent has read every message written so far,
    // and the controller given its matrices. Fast thread.
    uint64_t read_by_tick() const { return read_by_tick_; }
    // Events renewed so far. Fast thread.
    uint64_t renewals() const { return renewals_; }
    // Messages taken from the loaded piece so far. Fast thread.
    uint64_t taken() const { return taken_; }

    // The piece to play from the next tick on, its times divided by speed. Setup only.
    void load(std::vector<scheduled_message_t> schedule, double speed);
    // The same, read from a feed as it plays. Setup only.
    void load(std::unique_ptr<message_feed_t> feed, double speed);
    // Whether every scheduled message has been sent. Fast thread.
    bool finished() const { return !feed_ || (!feed_->peek() && !feed_->waiting()); }
    // The piece time reached; while the budget holds a message back, the piece waits at that
    // message's time. Fast thread.
    uint64_t position_us() const { return position_; }
    // The piece stops, and every note still on gets its note-off over the next ticks, within the
    // budget. Fast thread.
    void release_paced();
    // Until every note of release_paced has gone. Fast thread.
    bool releasing() const { return releasing_; }

    // Plays the piece. Fast thread.
    void clocksink_ticked(unsigned long long from, unsigned long long to) override;

private:
    struct wire_t {
        explicit wire_t(const std::string& p);
        std::string path;
        tavw::wire_ctl_t control;
        tavw::event_data_source_real_t source;
        tavw::xevent_data_buffer_t buffer;
        unsigned seq = 0;
        unsigned notes = 0; // bits of held that are set
        uint64_t signals = all_signals;
        // A bit a note and channel that is on: a note-off ends every note-on of its note, so
        // whether it is on is all there is to keep.
        uint64_t held[16][2] = {};
        bool is_held(unsigned ch, unsigned note) const {
            return held[ch][note / 64] >> (note % 64) & 1;
        }
        void set_held(unsigned ch, unsigned note, bool on) {
            const uint64_t bit = uint64_t(1) << (note % 64);
            held[ch][note / 64] = on ? held[ch][note / 64] | bit : held[ch][note / 64] & ~bit;
        }
    };
    void play(unsigned long long from, unsigned long long to);
    void renew_if_due(uint64_t time);
    void written(uint64_t time);
    // Note-offs for held notes from the release cursor on, at most budget; false when some are
    // left.
    bool release_some(uint64_t time, size_t& budget);

    std::vector<std::unique_ptr<wire_t>> wires_;
    // The open wires' indexes by path, so that opening n wires takes time linear in n. Changed
    // only by open and close, off the fast thread.
    std::unordered_map<std::string, unsigned> index_;
    std::unique_ptr<message_feed_t> feed_;
    uint64_t renew_after_ = default_renewal;
    uint64_t in_events_ = 0; // messages written into the events since they started
    uint64_t renewals_ = 0;
    bool renew_due_ = false;
    uint64_t last_write_ = 0; // the latest time written on any wire
    tavw::clockdomain_ctl_t* domain_;
    uint64_t taken_ = 0;
    uint64_t seen_tick_ = 0;    // the domain's tick count at this source's latest tick
    bool in_tick_ = false;      // within this source's own tick
    uint64_t read_by_tick_ = 0; // the agent has read every message once this tick has run
    const host_controller_t* downstream_ = nullptr;
    double speed_ = 1.0;
    budget_fn budget_ = nullptr;
    void* budget_context_ = nullptr;
    bool loaded_ = false;
    bool releasing_ = false;
    size_t release_wire_ = 0;
    bool playing_ = false;
    uint64_t origin_ = 0;
    uint64_t position_ = 0;
};

class host_controller_t : public tavw::root_t, public tavw::clocksink_t {
public:
    // Receives one LED matrix of a wire, at the time of the tick that brought it, with the
    // wire's whole dotted path (at most max_dotted_path bytes with its 0). Called on the fast
    // thread.
    using frame_fn = void (*)(void* context, uint64_t time, const char* path, const uint8_t* bytes,
                              unsigned length);

    // Setup only, both.
    host_controller_t(tavw::clockdomain_ctl_t* domain, frame_fn on_frame, void* context);
    ~host_controller_t() override;
    // Where the agent's output goes. Any thread.
    tavw::cookie_t cookie() { return tavw::cookie_t(this); }
    // Takes the memory of the wire for the next input now, so that running out of it fails here,
    // before the agent opens the output that would need it: out of memory inside the agent's
    // wire, half made, leaves the agent unable to close. Setup only, before opening an input.
    void reserve_wire();

    // The runtime's callbacks. Fast thread, all.
    tavw::wire_t* root_wire(const tavw::event_data_source_t& source) override;
    void root_closed() override {}
    void root_opened() override { root_clock(); }
    void root_clock() override;
    void root_latency() override {}
    void clocksink_ticked(unsigned long long from, unsigned long long to) override;
    // The domain's tick count at this controller's latest tick: the agent upstream of it has
    // read every message written before its turn in that tick. Fast thread.
    uint64_t read_in_tick() const { return read_in_tick_; }
    // Wires read by ticks so far, one count a wire a tick: what the ticks cost. Fast thread.
    uint64_t wires_read() const { return wires_read_; }

private:
    class wire_t;
    void drain(unsigned long long to);
    // A wire whose input may have a matrix to read: the next tick reads it. Fast thread.
    void mark_pending(wire_t* wire) TAVC_REALTIME;

    frame_fn on_frame_;
    void* context_;
    tavc::ilist_t<wire_t, 40> wires_;
    // Wires that may have a matrix to read, in no order; a tick reads them in the order of
    // wires_, which is the order they were made in (their places). During a tick: those it still
    // reads, and those it keeps for a later tick.
    tavc::ilist_t<wire_t, 41> pending_;
    tavc::ilist_t<wire_t, 41> tick_todo_;
    tavc::ilist_t<wire_t, 41> tick_kept_;
    uint64_t places_ = 0;
    uint64_t wires_read_ = 0;
    std::atomic<void*> spare_wire_{nullptr}; // reserve_wire's block, for root_wire
    bct_clocksink_s* upstream_ = nullptr;
    uint64_t read_in_tick_ = 0;
};

} // namespace keyglow_host

#pragma once
// Event data: one append-only queue of values per signal.
//   dataqueue_t            a counted handle to one signal's queue; write_fast appends (fast thread)
//   event_data_t           a queue for each of the 64 signals (signal s is mask bit s-1)
//   xevent_data_buffer_t   a counted handle to the event data of one event
//   evtiterator_t          reads event data in time order across a mask's signals (fast thread);
//                          watched, it tells a queue_watcher_t of every value its queues get
//   queue_watcher_t        told that a queue it watches got a value (fast thread)
//   released_queues_t      queues whose last handle went on a fast thread, released a share a turn
//   queue_stats()          values dropped, written to a handle without a queue (any thread)
// A queue keeps every value until the last handle to it goes, so no reader ever misses one.
// Handles count atomically, and new queues and buffers may be made on any thread; what they hold
// (the values, with their plain counts, and which queue serves which signal) belongs to the fast
// thread. Appending and reading are TAVC_REALTIME: a queue grows by chunks of non-blocking memory.

#include "tavw_data.h"

#include "../tavcross/tavc_fastalloc.h"
#include "../tavcross/tavc_realtime.h"
#include "../tavcross/tavc_ref.h"

#include <cstdint>

namespace tavw {

constexpr unsigned signal_count = 64;
// The mask bit of a signal, 1 to signal_count; 0 for any other number. Any thread.
inline uint64_t signal_bit(unsigned signal) {
    return signal >= 1 && signal <= signal_count ? uint64_t(1) << (signal - 1) : 0;
}

// What a reader implements to hear of new values instead of looking for them.
class queue_watcher_t {
public:
    // A value was appended to a queue this watcher watches. It may not change which queues are
    // watched. Fast thread.
    virtual void queue_written() TAVC_REALTIME = 0;

protected:
    ~queue_watcher_t() = default;
};

class dataqueue_t {
public:
    class rep_t;
    // One watcher's link in one queue's list of watchers. A linked watch holds the queue by
    // count, so that the queue outlives it wherever its other handles go.
    struct watch_t {
        queue_watcher_t* watcher = nullptr;
        rep_t* queue = nullptr; // null: unlinked
        watch_t* next = nullptr;
        watch_t** prev_next = nullptr;
        // Fast thread.
        void unlink() TAVC_REALTIME;
    };
    // One chunk of a queue; chunks are linked in writing order.
    struct chunk_t {
        chunk_t* next;
        uint32_t count;
        uint32_t capacity;
        // The chunk's values, count of them written. Fast thread.
        data_nb_t* items() { return reinterpret_cast<data_nb_t*>(this + 1); }
    };
    class rep_t : public tavc::atomic_counted_t, public virtual tavc::lckobject_t {
    public:
        // An empty queue growing by chunks of chunk_items values (at least one). Any thread.
        explicit rep_t(unsigned chunk_items) : chunk_items_(chunk_items ? chunk_items : 1) {}
        // Releases every value, whose counts are plain, when the last handle goes. Fast thread.
        ~rep_t() override;
        // On a runtime's fast thread the values wait for the runtime to release them a share at
        // a time; elsewhere they go at once.
        void counted_deallocate() override;
        // Releases whole chunks from the front until about budget values went; true once none
        // is left. Fast thread.
        bool release_front(uint64_t& budget) TAVC_REALTIME;
        // Appends a copy of value and tells the watchers. Fast thread.
        void append(const data_nb_t& value) TAVC_REALTIME;
        // Links an unlinked watch into this queue's watchers. Fast thread.
        void watch(watch_t& w) TAVC_REALTIME;
        // The first chunk, or null before the first value; the number of values. Fast thread.
        chunk_t* first() const { return first_; }
        uint64_t size() const { return size_; }

    private:
        unsigned chunk_items_;
        chunk_t* first_ = nullptr;
        chunk_t* last_ = nullptr;
        uint64_t size_ = 0;
        watch_t* watchers_ = nullptr;
        rep_t* next_released_ = nullptr; // in a runtime's released_queues_t
        friend class released_queues_t;
    };

    // A handle that holds no queue. Any thread.
    dataqueue_t() = default;
    // A new empty queue that grows in chunks of chunk_items values. Any thread.
    explicit dataqueue_t(unsigned chunk_items);
    // Appends a value; on a handle that holds no queue the value is dropped and counted. Fast
    // thread.
    void write_fast(const data_nb_t& value) const TAVC_REALTIME;
    // Whether the handle holds a queue. Any thread.
    bool isvalid() const { return rep_.isvalid(); }
    // Values written so far; 0 without a queue. Fast thread.
    uint64_t size() const { return rep_ ? rep_->size() : 0; }
    // The queue itself, or null, for readers that walk its chunks. Fast thread.
    rep_t* rep() const { return rep_.get(); }
    // Whether both handles hold the same queue (or none). Any thread.
    bool operator==(const dataqueue_t& o) const { return rep_.get() == o.rep_.get(); }

private:
    tavc::ref_t<rep_t> rep_;
};

class event_data_t {
public:
    // No queues. Any thread.
    event_data_t() = default;
    // Queues for the signals in mask, each growing in chunks of chunk_items. Any thread.
    event_data_t(uint64_t mask, unsigned chunk_items);
    // The queue of signal s; a handle without a queue when there is none for s. Fast thread.
    const dataqueue_t& signal(unsigned s) const TAVC_REALTIME;
    // Makes queue the one of signal s (none, for a handle without a queue). Fast thread.
    void set_signal(unsigned s, const dataqueue_t& queue);
    // The signals that have a queue. Fast thread.
    uint64_t mask() const { return mask_; }

private:
    uint64_t mask_ = 0;
    dataqueue_t queues_[signal_count];
};

class xevent_data_buffer_t {
public:
    class rep_t : public tavc::atomic_counted_t, public virtual tavc::lckobject_t {
    public:
        // Queues for the signals of mask, with chunks of size values. Any thread.
        rep_t(uint64_t mask, unsigned size) : data_(mask, size) {}
        event_data_t data_;
    };

    // A buffer that belongs to no event: it has no queues. Any thread.
    xevent_data_buffer_t() = default;
    // A new buffer with an empty queue for each signal of mask; size is each queue's chunk size.
    // Any thread.
    xevent_data_buffer_t(uint64_t mask, unsigned size);
    // Whether this buffer belongs to an event. Any thread.
    bool isvalid() const { return rep_.isvalid(); }
    // The queue of signal s; a handle without a queue when the buffer has none for s. Fast thread.
    dataqueue_t signal(unsigned s) const TAVC_REALTIME;
    // The buffer's queue table, or null for a buffer of no event. Fast thread.
    const event_data_t* event_data() const { return rep_ ? &rep_->data_ : nullptr; }
    event_data_t* event_data() { return rep_ ? &rep_->data_ : nullptr; }

private:
    tavc::ref_t<rep_t> rep_;
};

class evtiterator_t : public tavc::atomic_counted_t, public virtual tavc::lckobject_t {
public:
    // Reads a copy of the buffer's queue table; the queues themselves are shared. Fast thread.
    explicit evtiterator_t(const xevent_data_buffer_t& buffer);
    // A watched iterator goes on the fast thread, or is unwatched there first. Fast thread.
    ~evtiterator_t() override;
    // From now on tells watcher of every value appended to the queues this iterator reads for
    // the signals of mask, including a queue that replaces one (reset, or a replacement next
    // finds), until unwatch(). Fast thread.
    void watch(uint64_t mask, queue_watcher_t* watcher) TAVC_REALTIME;
    void unwatch() TAVC_REALTIME;
    // Whether the last next() that found nothing left a value of its mask unread, due after its
    // limit. Fast thread.
    bool left_for_later() const { return left_for_later_; }
    // The table this iterator reads; a signal's queue in it can be replaced. Fast thread.
    event_data_t& event_data() { return data_; }
    // Moves the signal's position to its first value at or after time. Fast thread.
    void reset(unsigned signal, unsigned long long time) TAVC_REALTIME;
    // The next value, in time order across the signals of mask, whose time is at most to. Fast
    // thread.
    bool next(uint64_t mask, unsigned& signal, data_nb_t& value,
              unsigned long long to) TAVC_REALTIME;

private:
    struct cursor_t {
        const dataqueue_t::rep_t* queue = nullptr;
        dataqueue_t::chunk_t* chunk = nullptr; // null: before the queue's first chunk
        uint32_t index = 0;
    };
    const data_nb_t* peek(unsigned signal);
    void advance(unsigned signal);
    // Watches the signal's queue now, if the signal is watched.
    void rewatch(unsigned signal) TAVC_REALTIME;

    event_data_t data_;
    cursor_t cursors_[signal_count];
    uint64_t watch_mask_ = 0;
    dataqueue_t::watch_t watches_[signal_count];
    bool left_for_later_ = false;
};

// The end of a long event would otherwise release all its values in one cycle. Queues wait here
// in the order they died and are released oldest first at the ends of the fast thread's turns: at
// least a share a turn and more while many wait, so what waits stays near what a few turns write.
class released_queues_t {
public:
    released_queues_t() = default;
    released_queues_t(const released_queues_t&) = delete;
    released_queues_t& operator=(const released_queues_t&) = delete;
    ~released_queues_t() { release_all(); }
    // Takes a queue no handle holds any more. Fast thread.
    void add(dataqueue_t::rep_t* queue) TAVC_REALTIME;
    // Releases this turn's share. Fast thread.
    void release_share() TAVC_REALTIME;
    // Releases everything waiting. Fast thread.
    void release_all() TAVC_REALTIME;

    // At least this many values a turn, and an eighth of what waits when that is more.
    static constexpr uint64_t share_values = 4096;

private:
    void release(uint64_t budget) TAVC_REALTIME;
    dataqueue_t::rep_t* first_ = nullptr;
    dataqueue_t::rep_t* last_ = nullptr;
    uint64_t waiting_ = 0;
};

namespace detail {
// The calling fast thread's runtime's queues to release, or null off every fast thread.
released_queues_t* fast_thread_released_queues();
} // namespace detail

struct queue_stats_t {
    uint64_t dropped; // writes to a handle without a queue
};
// Counters of all queues together. Any thread.
queue_stats_t queue_stats();

} // namespace tavw

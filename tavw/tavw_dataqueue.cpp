#include "tavw_dataqueue.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

namespace tavw {

namespace {
std::atomic<uint64_t> dropped_writes{0};
const dataqueue_t no_queue;
} // namespace

queue_stats_t queue_stats() {
    return {dropped_writes.load(std::memory_order_relaxed)};
}

void dataqueue_t::watch_t::unlink() TAVC_REALTIME {
    rep_t* q = std::exchange(queue, nullptr);
    if (!q)
        return;
    *prev_next = next;
    if (next)
        next->prev_next = prev_next;
    next = nullptr;
    prev_next = nullptr;
    // A queue whose last handle this was waits on the fast thread to be released; the release
    // is a virtual call the check cannot follow.
    TAVC_ALLOWED_BLOCKING(q->decref();)
}

dataqueue_t::rep_t::~rep_t() {
    uint64_t all = ~uint64_t(0);
    release_front(all);
}

void dataqueue_t::rep_t::watch(watch_t& w) TAVC_REALTIME {
    incref();
    w.queue = this;
    w.next = watchers_;
    if (watchers_)
        watchers_->prev_next = &w.next;
    w.prev_next = &watchers_;
    watchers_ = &w;
}

void dataqueue_t::rep_t::counted_deallocate() {
    if (released_queues_t* released = detail::fast_thread_released_queues())
        released->add(this);
    else
        delete this;
}

bool dataqueue_t::rep_t::release_front(uint64_t& budget) TAVC_REALTIME {
    while (first_ && budget) {
        chunk_t* c = first_;
        for (uint32_t i = 0; i < c->count; ++i)
            c->items()[i].~data_nb_t();
        budget -= std::min<uint64_t>(budget, std::max<uint32_t>(c->count, 1));
        size_ -= c->count;
        first_ = c->next;
        tavc::nb_free(c);
    }
    if (!first_)
        last_ = nullptr;
    return !first_;
}

void released_queues_t::add(dataqueue_t::rep_t* queue) TAVC_REALTIME {
    queue->next_released_ = nullptr;
    (last_ ? last_->next_released_ : first_) = queue;
    last_ = queue;
    waiting_ += queue->size();
}

void released_queues_t::release_share() TAVC_REALTIME {
    if (first_)
        release(std::max(share_values, waiting_ / 8));
}

void released_queues_t::release_all() TAVC_REALTIME {
    release(~uint64_t(0));
}

void released_queues_t::release(uint64_t budget) TAVC_REALTIME {
    while (first_ && budget) {
        dataqueue_t::rep_t* q = first_;
        const uint64_t before = q->size();
        const bool emptied = q->release_front(budget);
        waiting_ -= before - q->size();
        if (!emptied)
            return;
        first_ = q->next_released_;
        if (!first_)
            last_ = nullptr;
        // The queue's own memory is a block of the non-blocking allocator.
        TAVC_ALLOWED_BLOCKING(delete q;)
    }
}

void dataqueue_t::rep_t::append(const data_nb_t& value) TAVC_REALTIME {
    if (!last_ || last_->count == last_->capacity) {
        void* block = tavc::nb_malloc(2, sizeof(chunk_t) + sizeof(data_nb_t) * chunk_items_);
        auto* c = new (block) chunk_t{nullptr, 0, chunk_items_};
        (last_ ? last_->next : first_) = c;
        last_ = c;
    }
    new (&last_->items()[last_->count]) data_nb_t(value);
    ++last_->count;
    ++size_;
    for (watch_t* w = watchers_; w; w = w->next)
        w->watcher->queue_written();
}

dataqueue_t::dataqueue_t(unsigned chunk_items)
    : rep_(tavc::ref_t<rep_t>::from_given(new rep_t(chunk_items))) {}

void dataqueue_t::write_fast(const data_nb_t& value) const TAVC_REALTIME {
    if (!rep_) {
        dropped_writes.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    rep_->append(value);
}

event_data_t::event_data_t(uint64_t mask, unsigned chunk_items) : mask_(mask) {
    for (unsigned s = 1; s <= signal_count; ++s)
        if (mask & signal_bit(s))
            queues_[s - 1] = dataqueue_t(chunk_items);
}

const dataqueue_t& event_data_t::signal(unsigned s) const TAVC_REALTIME {
    return s >= 1 && s <= signal_count ? queues_[s - 1] : no_queue;
}

void event_data_t::set_signal(unsigned s, const dataqueue_t& queue) {
    if (s < 1 || s > signal_count)
        return;
    queues_[s - 1] = queue;
    if (queue.isvalid())
        mask_ |= signal_bit(s);
    else
        mask_ &= ~signal_bit(s);
}

xevent_data_buffer_t::xevent_data_buffer_t(uint64_t mask, unsigned size)
    : rep_(tavc::ref_t<rep_t>::from_given(new rep_t(mask, size))) {}

dataqueue_t xevent_data_buffer_t::signal(unsigned s) const TAVC_REALTIME {
    return rep_ ? rep_->data_.signal(s) : no_queue;
}

evtiterator_t::evtiterator_t(const xevent_data_buffer_t& buffer) {
    if (const event_data_t* d = buffer.event_data())
        data_ = *d;
    for (unsigned s = 1; s <= signal_count; ++s)
        cursors_[s - 1].queue = data_.signal(s).rep();
}

evtiterator_t::~evtiterator_t() {
    unwatch();
}

void evtiterator_t::watch(uint64_t mask, queue_watcher_t* watcher) TAVC_REALTIME {
    unwatch();
    watch_mask_ = mask;
    for (uint64_t bits = mask; bits; bits &= bits - 1) {
        const unsigned s = unsigned(__builtin_ctzll(bits)) + 1;
        watches_[s - 1].watcher = watcher;
        rewatch(s);
    }
}

void evtiterator_t::unwatch() TAVC_REALTIME {
    for (uint64_t bits = watch_mask_; bits; bits &= bits - 1)
        watches_[__builtin_ctzll(bits)].unlink();
    watch_mask_ = 0;
}

void evtiterator_t::rewatch(unsigned signal) TAVC_REALTIME {
    dataqueue_t::watch_t& w = watches_[signal - 1];
    w.unlink();
    if (!(watch_mask_ & signal_bit(signal)))
        return;
    if (dataqueue_t::rep_t* q = data_.signal(signal).rep())
        q->watch(w);
}

const data_nb_t* evtiterator_t::peek(unsigned signal) {
    cursor_t& c = cursors_[signal - 1];
    if (c.queue != data_.signal(signal).rep()) {
        // The queue was replaced without a reset: read the new one from its start.
        c = cursor_t{data_.signal(signal).rep(), nullptr, 0};
        rewatch(signal);
    }
    if (!c.queue)
        return nullptr;
    if (!c.chunk) {
        if (!c.queue->first())
            return nullptr;
        c.chunk = c.queue->first();
        c.index = 0;
    }
    while (c.index == c.chunk->count) {
        if (c.index < c.chunk->capacity || !c.chunk->next)
            return nullptr;
        c.chunk = c.chunk->next;
        c.index = 0;
    }
    return &c.chunk->items()[c.index];
}

void evtiterator_t::advance(unsigned signal) {
    ++cursors_[signal - 1].index;
}

void evtiterator_t::reset(unsigned signal, unsigned long long time) TAVC_REALTIME {
    if (signal < 1 || signal > signal_count)
        return;
    cursors_[signal - 1] = cursor_t{data_.signal(signal).rep(), nullptr, 0};
    rewatch(signal);
    while (const data_nb_t* v = peek(signal)) {
        if (v->time() >= time)
            break;
        advance(signal);
    }
}

bool evtiterator_t::next(uint64_t mask, unsigned& signal, data_nb_t& value,
                         unsigned long long to) TAVC_REALTIME {
    uint64_t bits = mask & data_.mask();
    unsigned best = 0;
    const data_nb_t* best_value = nullptr;
    bool later = false;
    while (bits) {
        unsigned s = unsigned(__builtin_ctzll(bits)) + 1;
        bits &= bits - 1;
        const data_nb_t* v = peek(s);
        if (!v)
            continue;
        if (v->time() > to) {
            later = true;
            continue;
        }
        if (!best || v->time() < best_value->time()) {
            best = s;
            best_value = v;
        }
    }
    if (!best) {
        left_for_later_ = later;
        return false;
    }
    signal = best;
    value = *best_value;
    advance(best);
    return true;
}

} // namespace tavw

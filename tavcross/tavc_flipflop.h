#pragma once
// Two-slot publication of one value to readers on other threads.
//   flipflop_t<T>::set    publishes a value (writers may race; each finishes its own publish)
//   flipflop_t<T>::get    the value last published (any thread, wait-free)
// The writer fills the slot at the index, flips the index so readers move to that slot, then
// brings the other slot up to date; the flags hand the slots from writer to writer.

#include "tavc_atomic.h"

#include <atomic>
#include <sched.h>

namespace tavc {

template <class T> class flipflop_t {
public:
    flipflop_t() = default;
    explicit flipflop_t(T initial) {
        slots_[0].store(initial);
        slots_[1].store(initial);
    }

    void set(T value) {
        int32_t i = OSAtomicLoad32(&index_);
        slots_[i].store(value, std::memory_order_seq_cst);
        while (!OSAtomicCompareAndSwap32Barrier(0, 1, &flags_[i])) {
            i = OSAtomicLoad32(&index_);
            slots_[i].store(value, std::memory_order_seq_cst);
        }
        int32_t now = 1 - i;
        __atomic_store_n(&index_, now, __ATOMIC_SEQ_CST);
        while (!OSAtomicCompareAndSwap32Barrier(1, 0, &flags_[now]))
            sched_yield();
        slots_[now].store(value, std::memory_order_seq_cst);
    }

    T get() const { return slots_[1 - OSAtomicLoad32(&index_)].load(std::memory_order_seq_cst); }

private:
    std::atomic<T> slots_[2] = {};
    volatile int32_t index_ = 1;
    volatile int32_t flags_[2] = {1, 0};
};

} // namespace tavc

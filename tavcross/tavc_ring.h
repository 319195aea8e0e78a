#pragma once
// A bounded multi-producer multi-consumer ring in one array (sequence-numbered cells).
//   try_push   false when full, never blocks or allocates (any thread)
//   try_push_with  the same, writing the value in its cell (any thread)
//   try_pop    false when empty (any thread)
// It keeps one total order of pushes across all producers, which trace lines need. The capacity
// is rounded up to a power of two of at least 2; capacity() says what it holds. Both calls are
// TAVC_REALTIME, so T must copy without blocking.

#include "tavc_realtime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavc {

template <class T> class ring_t {
public:
    // Holds at least capacity items. The cells' sequence numbers need a power of two, and at
    // least two cells: with one, a full cell reads as free to the next push, which overwrites it.
    explicit ring_t(size_t capacity)
        : mask_(cells_for(capacity) - 1), cells_(new cell_t[mask_ + 1]) {
        for (size_t i = 0; i <= mask_; ++i)
            cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    ring_t(const ring_t&) = delete;
    ring_t& operator=(const ring_t&) = delete;

    bool try_push(const T& value) TAVC_REALTIME {
        return try_push_with([&value](T& cell) { cell = value; });
    }

    // Writes the pushed value in its cell with fill(T&), instead of copying one in.
    template <class Fill> bool try_push_with(Fill&& fill) TAVC_REALTIME {
        size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            cell_t& c = cells_[pos & mask_];
            size_t seq = c.seq.load(std::memory_order_acquire);
            intptr_t diff = intptr_t(seq) - intptr_t(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    fill(c.value);
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    bool try_pop(T& out) TAVC_REALTIME {
        size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            cell_t& c = cells_[pos & mask_];
            size_t seq = c.seq.load(std::memory_order_acquire);
            intptr_t diff = intptr_t(seq) - intptr_t(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    out = c.value;
                    c.seq.store(pos + mask_ + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

    size_t capacity() const { return mask_ + 1; }

private:
    static size_t cells_for(size_t capacity) {
        size_t n = 2;
        while (n < capacity)
            n <<= 1;
        return n;
    }
    struct cell_t {
        std::atomic<size_t> seq;
        T value;
    };
    size_t mask_;
    std::unique_ptr<cell_t[]> cells_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
};

} // namespace tavc

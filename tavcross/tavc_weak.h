#pragma once
// Weak references.
//   tracked_t                  base of objects that may be referred to weakly
//   tracked_t::tinterlock_t    shared record publishing the target's address (counted)
//   tracked_t::tracked_invalidate  publishes null; from then on every weak reference is empty
//   weak_t<T>                  a weak reference; lock() yields the target or nothing
// A most-derived destructor calls tracked_invalidate first, so that no reader reaches a part
// already torn down; ~tracked_t does it at the latest. A reader that holds a guard keeps the
// target alive across threads: invalidation waits until such guards are gone, so a thread must
// not destroy a target while it holds a guard on it.

#include "tavc_fastalloc.h"
#include "tavc_flipflop.h"
#include "tavc_ref.h"

#include <atomic>

namespace tavc {

class tracked_t {
public:
    class tinterlock_t : public atomic_counted_t, public virtual lckobject_t {
    public:
        explicit tinterlock_t(tracked_t* target) { publish(target); }
        void publish(tracked_t* target) { slots_.set(target); }
        tracked_t* current() const { return slots_.get(); }
        std::atomic<int32_t> readers_{0};

    private:
        flipflop_t<tracked_t*> slots_;
    };

    tracked_t() = default;
    tracked_t(const tracked_t&) : tracked_t() {}
    tracked_t& operator=(const tracked_t&) { return *this; }
    virtual ~tracked_t() { tracked_invalidate(); }

    // The interlock for this object, made on first use (any thread).
    ref_t<tinterlock_t> tracked_interlock();
    // Ends tracking for good: weak references read null from here on (any thread).
    void tracked_invalidate();
    bool tracked_alive() const { return !dead_.load(std::memory_order_acquire); }

private:
    std::atomic<tinterlock_t*> interlock_{nullptr};
    std::atomic<bool> dead_{false};
};

template <class T> class weak_t {
public:
    // Holds the target for as long as it lives; empty when the target was gone.
    class guard_t {
    public:
        guard_t() = default;
        guard_t(guard_t&& o) noexcept : lock_(std::move(o.lock_)), target_(o.target_) {
            o.target_ = nullptr;
        }
        guard_t(const guard_t&) = delete;
        guard_t& operator=(const guard_t&) = delete;
        ~guard_t() {
            if (target_)
                lock_->readers_.fetch_sub(1, std::memory_order_seq_cst);
        }
        T* get() const { return target_; }
        T* operator->() const { return target_; }
        explicit operator bool() const { return target_ != nullptr; }

    private:
        friend class weak_t;
        ref_t<tracked_t::tinterlock_t> lock_;
        T* target_ = nullptr;
    };

    weak_t() = default;
    explicit weak_t(T* target) { assign(target); }
    weak_t& operator=(T* target) {
        assign(target);
        return *this;
    }

    void assign(T* target) {
        if (!target) {
            lock_.clear();
            return;
        }
        lock_ = static_cast<tracked_t*>(target)->tracked_interlock();
    }
    void clear() { lock_.clear(); }
    bool isvalid() const { return lock_.isvalid(); }

    // Any thread.
    guard_t lock() const {
        guard_t g;
        if (!lock_)
            return g;
        g.lock_ = lock_;
        g.lock_->readers_.fetch_add(1, std::memory_order_seq_cst);
        if (tracked_t* t = g.lock_->current())
            g.target_ = dynamic_cast<T*>(t);
        if (!g.target_)
            g.lock_->readers_.fetch_sub(1, std::memory_order_seq_cst);
        return g;
    }

private:
    ref_t<tracked_t::tinterlock_t> lock_;
};

} // namespace tavc

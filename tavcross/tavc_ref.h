#pragma once
// Counted objects and the handle that holds one reference to them.
//   maybe_abort         reports a broken invariant and aborts; never returns (any thread)
//   counted_t           count with plain arithmetic (one thread only)
//   atomic_counted_t    count with atomic arithmetic (any thread)
//   ref_t<T>            holds one reference; copying adds one, release drops one

#include "tavc_atomic.h"

#include <cstdint>
#include <utility>

namespace tavc {

[[noreturn]] void maybe_abort(const char* text, const char* file, unsigned line) noexcept;

// A counted object; its count starts at 1 and belongs to whoever created it.
class counted_t {
public:
    counted_t() = default;
    counted_t(const counted_t&) : count_(1) {}
    counted_t& operator=(const counted_t&) { return *this; }
    virtual ~counted_t() = default;
    // What happens when the last reference goes; the default deletes through the destructor.
    virtual void counted_deallocate() { delete this; }
    void incref() const { ++count_; }
    void decref() const {
        if (--count_ == 0)
            const_cast<counted_t*>(this)->counted_deallocate();
    }
    int32_t refcount() const { return count_; }

private:
    mutable int32_t count_ = 1;
};

template <class T> class ref_t {
public:
    ref_t() = default;
    // clang-format off
    ref_t(const ref_t& o) : ptr_(o.ptr_) { if (ptr_) ptr_->incref(); }
    ref_t(ref_t&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    ~ref_t() { clear(); }
    // An access through an empty handle aborts naming the accessor by its line, so these three
    // stay on the lines they report.
    T* operator->() const { if (!ptr_) maybe_abort("assertion failure: ptr_", "./tavcross/tavc_ref.h", 46); return ptr_; }
    T& operator*() const { if (!ptr_) maybe_abort("assertion failure: ptr_", "./tavcross/tavc_ref.h", 47); return *ptr_; }
    T* ptr() const { if (!ptr_) maybe_abort("assertion failure: ptr_", "./tavcross/tavc_ref.h", 48); return ptr_; }
    // clang-format on
    // Takes over the creator's reference of a new object.
    static ref_t from_given(T* p) {
        ref_t r;
        r.ptr_ = p;
        return r;
    }
    // Adds a reference to an object someone else holds.
    static ref_t from_lent(T* p) {
        if (p)
            p->incref();
        ref_t r;
        r.ptr_ = p;
        return r;
    }
    ref_t& operator=(const ref_t& o) {
        ref_t(o).swap(*this);
        return *this;
    }
    ref_t& operator=(ref_t&& o) noexcept {
        ref_t(std::move(o)).swap(*this);
        return *this;
    }
    void swap(ref_t& o) noexcept { std::swap(ptr_, o.ptr_); }
    void clear() {
        if (T* p = std::exchange(ptr_, nullptr))
            p->decref();
    }
    T* get() const { return ptr_; }
    bool isvalid() const { return ptr_ != nullptr; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

// A counted object shared between threads.
class atomic_counted_t {
public:
    atomic_counted_t() = default;
    atomic_counted_t(const atomic_counted_t&) : count_(1) {}
    atomic_counted_t& operator=(const atomic_counted_t&) { return *this; }
    virtual ~atomic_counted_t() = default;
    virtual void counted_deallocate() { delete this; }
    void incref() const { OSAtomicAdd32(1, &count_); }
    void decref() const {
        if (OSAtomicAdd32(-1, &count_) == 0)
            const_cast<atomic_counted_t*>(this)->counted_deallocate();
    }
    int32_t refcount() const { return OSAtomicLoad32(&count_); }

private:
    mutable volatile int32_t count_ = 1;
};

} // namespace tavc

#pragma once
// Non-blocking memory for the fast thread.
//   nb_malloc(cls, size)   memory from size-class pools; lock-free, bounded time (any thread)
//   nb_free(p)             returns memory from nb_malloc (any thread)
//   nb_maintain()          tops up pools that ran low; the runtime's helper thread calls it
//   nb_stats()             counters: allocations, frees, refills, system-allocator fallbacks
//   set_thread_realtime    marks the calling thread as one that must never refill inline
//   lckobject_t            virtual base: objects of such classes live in nb_malloc class 2
//   stlnballocator_t       standard allocator over nb_malloc class 2 (text of trace messages)
//   stllckallocator_t      standard allocator over nb_malloc class 2 (nodes of registries)
// A pool that runs dry on a real-time thread falls back to the system allocator; every such
// fallback is counted, so a steady-state run can show there are none. Built with
// TAVC_NB_POOLS=0 every block comes from the system allocator, so the sanitizers see each one.
// nb_malloc, nb_free and every allocation call below are TAVC_REALTIME: on a real-time thread that
// counted fallback is their only blocking step.

#include "tavc_realtime.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace tavc {

void* nb_malloc(unsigned cls, size_t size) TAVC_REALTIME;
void nb_free(void* p) TAVC_REALTIME;
void nb_maintain();

struct nb_stats_t {
    uint64_t allocations;
    uint64_t frees;
    uint64_t refills;   // chunks added to a pool
    uint64_t fallbacks; // blocks taken from the system allocator on a real-time thread
    uint64_t oversize;  // blocks above the largest class
};
nb_stats_t nb_stats();
bool nb_pools_enabled();

// Marks the calling thread real-time: its nb_malloc never grows a pool inline.
void set_thread_realtime(bool on);
bool thread_is_realtime();

class lckobject_t {
public:
    virtual ~lckobject_t() = default;
    static void* operator new(size_t size) TAVC_REALTIME { return nb_malloc(2, size); }
    static void operator delete(void* p) TAVC_REALTIME { nb_free(p); }
    static void* operator new(size_t, void* where) { return where; }
    static void operator delete(void*, void*) {}
};

template <class T> struct stlnballocator_t {
    using value_type = T;
    stlnballocator_t() = default;
    template <class U> stlnballocator_t(const stlnballocator_t<U>&) {}
    T* allocate(size_t n) TAVC_REALTIME { return static_cast<T*>(nb_malloc(2, n * sizeof(T))); }
    void deallocate(T* p, size_t) TAVC_REALTIME { nb_free(p); }
    template <class U> bool operator==(const stlnballocator_t<U>&) const { return true; }
};

template <class T> struct stllckallocator_t {
    using value_type = T;
    stllckallocator_t() = default;
    template <class U> stllckallocator_t(const stllckallocator_t<U>&) {}
    T* allocate(size_t n) TAVC_REALTIME { return static_cast<T*>(nb_malloc(2, n * sizeof(T))); }
    void deallocate(T* p, size_t) TAVC_REALTIME { nb_free(p); }
    template <class U> bool operator==(const stllckallocator_t<U>&) const { return true; }
};

} // namespace tavc

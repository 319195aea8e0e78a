#pragma once
// The runtime: one clock domain, its fast thread and the log pipeline.
//   runtime_t              owns the domain, the fast thread (real mode) and the log queue
//   runtime_t::context_t   puts a host thread inside a runtime, so it may make fast calls
//   tsd_fastcall(fn, a, b) runs fn(a, b) on the fast thread and returns its result after it ran
//   tsd_time()             the runtime's time now, in microseconds
//   on_fast_thread()       whether the calling thread is its runtime's fast thread
// Real mode: a dedicated thread ticks the domain every period with times from the monotonic
// clock. Manual mode: the thread that made the runtime is the fast thread, time advances only
// by tick(to), fast calls from it run inline and those from other threads wait for its next
// tick or run_pending(). Every agent callback arrives on the fast thread in both modes.

#include "tavw_clock.h"

#include "../tavcross/tavc_log.h"
#include "../tavcross/tavc_nocopy.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

namespace tavw {

using fastcall_fn = int (*)(void*, void*);
int tsd_fastcall(fastcall_fn fn, void* a, void* b);
unsigned long long tsd_time();
bool on_fast_thread();
// Whether the calling thread is inside a runtime (its fast thread, or a context).
bool in_runtime_context();

class runtime_t : public tavc::nocopy_t {
public:
    enum class mode_t { manual, real };
    // Where trace lines go once they leave the log queue.
    enum class log_target_t { stderr_prefixed, callback, discard };

    struct options_t {
        mode_t mode = mode_t::manual;
        unsigned long long period_us = 1000;
        log_target_t log_target = log_target_t::stderr_prefixed;
        std::function<void(std::string_view)> log_callback; // log thread (real), fast (manual)
        size_t log_capacity = 1u << 16; // lines the queue holds; beyond, lines are dropped
        bool realtime_priority = false; // ask for SCHED_FIFO; ignored where not permitted
    };

    struct stats_t {
        uint64_t fastcalls;   // calls run on the fast thread for other threads
        uint64_t log_lines;   // lines that reached the target
        uint64_t log_dropped; // lines lost because the queue was full
        uint64_t ticks;       // ticks of the domain
        uint64_t late_ticks;  // real mode: ticks that started a period or more late
    };

    struct impl_t;

    class context_t : public tavc::nocopy_t {
    public:
        explicit context_t(runtime_t& rt);
        ~context_t();

    private:
        impl_t* previous_;
        bool previous_fast_;
        tavc::logger_t* previous_logger_;
    };

    // The constructing thread is inside the runtime's context until the runtime is destroyed.
    runtime_t();
    explicit runtime_t(options_t options);
    // Stops the fast thread, runs calls still queued, closes the domain's sinks, drains the log.
    ~runtime_t();

    clockdomain_ctl_t* domain();
    mode_t mode() const;
    unsigned long long period_us() const;

    // Manual mode, fast thread: runs queued calls, then ticks the domain from the last time to to.
    void tick(unsigned long long to);
    // Manual mode, fast thread: runs calls queued by other threads.
    void run_pending();
    // Any thread: returns once every line written before the call has reached the target.
    void flush_log();

    stats_t stats() const;
    // Whether the fast thread got the real-time scheduling it asked for.
    bool realtime_priority_granted() const;

private:
    std::unique_ptr<impl_t> impl_;
};

// Any thread; carried to the fast thread: runs f there and returns after it (inline on the fast
// thread, and outside every runtime, where there is no fast thread to defer to).
template <class F> void run_on_fast_thread(F&& f) {
    if (on_fast_thread() || !in_runtime_context()) {
        f();
        return;
    }
    using fn_t = std::remove_reference_t<F>;
    tsd_fastcall(
        [](void* fp, void*) -> int {
            (*static_cast<fn_t*>(fp))();
            return 0;
        },
        const_cast<void*>(static_cast<const void*>(&f)), nullptr);
}

} // namespace tavw

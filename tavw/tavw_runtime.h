#pragma once
// The runtime: one clock domain, its fast thread and the log pipeline.
//   runtime_t              owns the domain, the log queue and, in real mode, the fast thread
//   runtime_t::context_t   puts a host thread inside a runtime, so it may make fast calls
//   tsd_fastcall(fn, a, b) runs fn(a, b) on the fast thread and returns its result after it ran
//   tsd_time()             the runtime's time now, in microseconds
//   on_fast_thread()       whether the calling thread is its runtime's fast thread
// Driven mode: the runtime has no thread of its own; the host's real-time callback calls
// tick(to) every cycle and is the fast thread for that call. Real mode: driven mode with the
// runtime's own timer thread as the host, ticking every period with times from the monotonic
// clock and waking between periods for a fast call. In both, fast calls from other threads are
// queued for the next cycle and trace lines leave through a log thread. Manual mode: the thread
// that made the runtime is the fast thread, time advances only by tick(to), fast calls from it run
// inline and those from other threads wait for its next tick or run_pending(). Every agent callback
// arrives on the fast thread in every mode.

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
// Runs fn(a, b) on the fast thread and returns its result: inline on the fast thread, otherwise
// after the fast thread's next cycle ran it (in driven mode, the host's next tick). Outside every
// runtime context it aborts. Any thread; carried to the fast thread.
int tsd_fastcall(fastcall_fn fn, void* a, void* b);
// Microseconds: the monotonic clock since the runtime began in real mode; the time of the
// current or last tick in manual and driven mode; the monotonic clock outside every runtime.
// Any thread.
unsigned long long tsd_time();
// True on a manual runtime's thread, on the thread running a real or driven cycle while it runs
// it, and on a thread standing in for the fast thread during teardown. Any thread.
bool on_fast_thread();
// Whether the calling thread is inside a runtime (its fast thread, or a context). Any thread.
bool in_runtime_context();
// The ABI version this library was built as ("MAJOR.MINOR"), which may differ from the headers'
// when an installed library is swapped. Any thread.
const char* library_version();

class runtime_t : public tavc::nocopy_t {
public:
    enum class mode_t { manual, real, driven };
    // Where trace lines go once they leave the log queue. Nowhere unless asked: an agent writes
    // dozens of lines a note, which a program using the runtime rarely wants on its stderr.
    enum class log_target_t { stderr_prefixed, callback, discard };

    struct options_t {
        mode_t mode = mode_t::manual;
        unsigned long long period_us = 1000; // real mode's tick period
        log_target_t log_target = log_target_t::discard;
        // Called on the log thread (real, driven) or on the fast thread (manual).
        std::function<void(std::string_view)> log_callback;
        size_t log_capacity = 1u << 16; // lines the queue holds; beyond, lines are dropped
        // Real mode: ask for SCHED_FIFO for the timer thread; ignored where not permitted.
        bool realtime_priority = false;
    };

    struct stats_t {
        uint64_t fastcalls;   // calls run on the fast thread for other threads
        uint64_t log_lines;   // lines that reached the target
        uint64_t log_dropped; // lines lost because the queue was full
        uint64_t ticks;       // ticks of the domain
        uint64_t late_ticks;  // real mode: ticks that started a period or more late
        // Threads whose call from tsd_fastcall is queued and has not returned; in driven mode,
        // what waits for the host's next tick.
        uint64_t fastcalls_waiting;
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

    // The constructing thread is inside the runtime's context until the runtime is destroyed; in
    // manual mode it is the fast thread. Setup only.
    runtime_t();
    explicit runtime_t(options_t options);
    // Stops real mode's timer thread and ends the ticks; then this thread is the fast thread for
    // good: it runs every call still queued or still to come from a thread waiting in
    // tsd_fastcall, closes the domain's sinks and drains the log. A driven host stops ticking
    // first; a tick still in progress is waited for. Setup only.
    ~runtime_t();

    clockdomain_ctl_t* domain();
    mode_t mode() const;
    unsigned long long period_us() const;

    // Manual and driven mode: moves the time from the last tick's to to (a time before it counts
    // as it), runs the queued calls, ticks the domain over that span, then runs the calls the
    // tick queued; tsd_time() is to throughout. In driven mode the host's real-time callback
    // calls it once a cycle and is the fast thread for the call, inside the real-time section;
    // the host never lets two ticks overlap, and a second tick arriving during one, a tick nested
    // in one, or a tick after end_ticks() aborts. A real runtime ticks itself; calling this on
    // one aborts. Fast thread.
    void tick(unsigned long long to);
    // Manual mode, or inside a driven tick: runs calls queued by other threads. Fast thread.
    void run_pending();
    // Driven mode, once the host's callback has made its last tick: for the rest of the runtime's
    // life a thread waiting in tsd_fastcall no longer waits for a tick but runs the queued calls
    // itself, one such thread at a time, as the fast thread for that while. A host that destroys
    // agents after stopping its callback calls this first, or their fast calls would wait for ever.
    // Setup only.
    void end_ticks();
    // Any thread: returns once every line written before the call has reached the target.
    void flush_log();

    stats_t stats() const;
    // Real mode: whether the fast thread got the real-time scheduling it asked for. Any thread.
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

#include "tavw_runtime.h"

#include "tavw_dataqueue.h"

#include "../tavcross/tavc_fastalloc.h"
#include "../tavcross/tavc_realtime.h"
#include "../tavcross/tavc_ring.h"
#include "../tavcross/tavc_thread_posix.h"

#include <concurrentqueue/concurrentqueue.h>

#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace tavw {

namespace {

struct call_t {
    fastcall_fn fn;
    void* a;
    void* b;
    int result;
    std::atomic<uint32_t> done;
};

// A trace line in the log ring. Short lines, nearly all of them, travel in the cell itself, so
// that the fast thread and the log thread do not pass allocator blocks to each other line by
// line; a longer line carries the address of its copy from the non-blocking allocator.
struct line_t {
    // Room for the longest line a note makes the agent write.
    static constexpr uint32_t inline_bytes = 60;
    uint32_t length = 0;
    char text[inline_bytes];

    bool copied() const { return length > inline_bytes; }
    char* copy() const {
        char* at;
        std::memcpy(&at, text, sizeof at);
        return at;
    }
    const char* data() const { return copied() ? copy() : text; }
};

TAVC_FAST_TLS thread_local runtime_t::impl_t* tls_runtime = nullptr;
TAVC_FAST_TLS thread_local bool tls_fast = false;

// A host's misuse may be caught inside a tick: the report leaves the real-time section so that
// it is the report, not the sanitizer's objection to writing it, that ends the process.
[[noreturn]] void misuse(const char* text, unsigned line) {
    tavc::nonrealtime_scope_t reporting;
    tavc::maybe_abort(text, "./tavw/tavw_runtime.cpp", line);
}

} // namespace

struct runtime_t::impl_t {
    // The loggers of the threads inside the runtime: one queue keeps one order for all threads.
    // The fast thread has a logger of its own, so that a line it discards costs a plain count:
    // one thread at a time is the fast thread, and its state passes to the next through
    // fast_taken. Host threads share the other one and count atomically.
    struct logger_t : tavc::logger_t {
        impl_t* rt;
        logger_t(impl_t* r, bool fast) : rt(r) {
            discards_lines = r->options.log_target == log_target_t::discard;
            if (fast)
                own_count = &r->fast_discarded;
        }
        void message(const char* text, unsigned length) override {
            if (discards_lines)
                lines_discarded(1);
            else
                rt->push_line(text, length);
        }
        void lines_discarded(uint64_t count) override {
            if (own_count)
                own_count->store(own_count->load(std::memory_order_relaxed) + count,
                                 std::memory_order_relaxed);
            else
                rt->discarded.fetch_add(count, std::memory_order_relaxed);
        }
    };

    // Makes the calling thread this runtime's fast thread while it lasts, then gives the thread
    // back what it was: a host's callback thread may belong to another runtime or to none.
    struct fast_role_t {
        runtime_t::impl_t* previous_runtime = tls_runtime;
        bool previous_fast = tls_fast;
        tavc::logger_t* previous_logger = tavc::logger_t::tsd_getlogger();
        explicit fast_role_t(impl_t* rt) {
            tls_runtime = rt;
            tls_fast = true;
            tavc::logger_t::tsd_setlogger(&rt->fast_logger);
        }
        ~fast_role_t() {
            tavc::logger_t::tsd_setlogger(previous_logger);
            tls_fast = previous_fast;
            tls_runtime = previous_runtime;
        }
        fast_role_t(const fast_role_t&) = delete;
        fast_role_t& operator=(const fast_role_t&) = delete;
    };

    // A real-time cycle: the pools never grow on this thread, and under rtsan it is checked.
    struct realtime_section_t {
        bool was_realtime = tavc::thread_is_realtime();
        tavc::realtime_scope_t checked;
        realtime_section_t() { tavc::set_thread_realtime(true); }
        ~realtime_section_t() { tavc::set_thread_realtime(was_realtime); }
        realtime_section_t(const realtime_section_t&) = delete;
        realtime_section_t& operator=(const realtime_section_t&) = delete;
    };

    options_t options;
    // Queues that died on the fast thread: released at the end of a manual cycle, and a share
    // of them at the end of each turn of a real or driven fast thread.
    released_queues_t released;
    clockdomain_ctl_t domain;
    logger_t logger{this, false};
    logger_t fast_logger{this, true};
    moodycamel::ConcurrentQueue<call_t*> calls;
    tavc::ring_t<line_t> lines;
    std::atomic<uint32_t> wake_word{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> log_stopping{false};
    std::atomic_flag draining = ATOMIC_FLAG_INIT;
    // The fast thread counts what it pushes and the log thread what it delivers, each on a cache
    // line of its own.
    alignas(64) std::atomic<uint64_t> pushed{0};
    alignas(64) std::atomic<uint64_t> delivered{0};
    alignas(64) std::atomic<uint64_t> dropped{0}, discarded{0}, fastcalls{0}, late{0};
    // Written by the fast thread alone (loads and stores, no shared read-modify-write), read by
    // stats().
    alignas(64) std::atomic<uint64_t> fast_discarded{0};
    // Held by whichever thread is the fast thread of a real or driven runtime: a cycle, a
    // stand-in after the ticks ended, or the destructor. It also hands the fast thread's state
    // from one thread to the next.
    std::atomic<bool> fast_taken{false};
    std::atomic<bool> ticks_ended{false};
    // Threads inside tsd_fastcall here; the destructor frees nothing while one is. The second
    // count, for stats, takes a thread only once its call is in the queue.
    std::atomic<uint32_t> callers{0};
    std::atomic<uint32_t> queued_callers{0};
    std::atomic<unsigned long long> cycle_time{0};
    unsigned long long last_to = 0;
    bool realtime_granted = false;
    uint64_t start_us = 0;
    tavc::thread_t timer_thread;
    tavc::thread_t log_thread;

    // A runtime that discards its lines never queues one: its ring is the smallest there is.
    explicit impl_t(options_t o)
        : options(std::move(o)),
          lines(options.log_target == log_target_t::discard ? 2 : options.log_capacity) {}

    bool manual() const { return options.mode == mode_t::manual; }

    // A discarding runtime's loggers count their lines instead (lines_discarded).
    void push_line(const char* text, unsigned length) {
        // A long line is copied before its cell is claimed: until a claimed cell is filled, the
        // reader gets no line after it.
        char* copy = nullptr;
        if (length > line_t::inline_bytes) {
            copy = static_cast<char*>(tavc::nb_malloc(2, length));
            std::memcpy(copy, text, length);
        }
        const bool queued = lines.try_push_with([&](line_t& line) {
            line.length = length;
            if (copy)
                std::memcpy(line.text, &copy, sizeof copy);
            else if (length)
                std::memcpy(line.text, text, length);
        });
        if (queued) {
            pushed.fetch_add(1, std::memory_order_release);
        } else {
            dropped.fetch_add(1, std::memory_order_relaxed);
            if (copy)
                tavc::nb_free(copy);
        }
        if (manual())
            drain();
    }

    void deliver(const line_t& l) {
        std::string_view text(l.data(), l.length);
        switch (options.log_target) {
        case log_target_t::stderr_prefixed: {
            iovec parts[3] = {{const_cast<char*>("log:"), 4},
                              {const_cast<char*>(text.data()), text.size()},
                              {const_cast<char*>("\n"), 1}};
            ssize_t ignored = writev(2, parts, 3);
            (void)ignored;
            break;
        }
        case log_target_t::callback:
            if (options.log_callback)
                options.log_callback(text);
            break;
        case log_target_t::discard:
            break;
        }
        if (l.copied())
            tavc::nb_free(l.copy());
        delivered.fetch_add(1, std::memory_order_release);
    }

    // One thread drains at a time; whoever holds the flag re-checks after letting it go, so a
    // line pushed meanwhile is never stranded.
    void drain() {
        for (;;) {
            if (draining.test_and_set(std::memory_order_acquire))
                return;
            line_t l;
            while (lines.try_pop(l))
                deliver(l);
            draining.clear(std::memory_order_release);
            if (pushed.load(std::memory_order_acquire) == delivered.load(std::memory_order_acquire))
                return;
        }
    }

    void run_calls() {
        call_t* c;
        while (calls.try_dequeue(c)) {
            c->result = c->fn(c->a, c->b);
            fastcalls.fetch_add(1, std::memory_order_relaxed);
            c->done.store(1, std::memory_order_release); // c may be gone right after this
        }
    }

    // What every mode's fast thread does once a cycle. The time moves first, so the calls
    // queued for the cycle see the cycle's time, as its ticks do.
    void cycle(unsigned long long to) {
        const unsigned long long from = last_to;
        if (to < from)
            to = from;
        last_to = to;
        cycle_time.store(to, std::memory_order_relaxed);
        run_calls();
        domain.tick(from, to);
        run_calls();
        // Without a period to keep, a manual runtime keeps no more than the cycle needs.
        if (manual())
            released.release_all();
    }

    // One cycle of a real or driven runtime on the calling thread; without a tick due, only the
    // queued calls run. Overlapping cycles would corrupt the graph, so they abort instead.
    void drive(bool tick_due, unsigned long long to) {
        if (ticks_ended.load(std::memory_order_acquire))
            misuse("assertion failure: driven tick after the ticks ended", __LINE__);
        if (fast_taken.exchange(true, std::memory_order_acquire))
            misuse("assertion failure: two driven ticks at once", __LINE__);
        {
            fast_role_t role(this);
            realtime_section_t realtime;
            const uint64_t started = tick_due ? tavc::monotonic_us() : 0;
            if (tick_due)
                cycle(to);
            else
                run_calls();
            released.release_share();
            if (tick_due)
                domain.set_last_cycle_us(tavc::monotonic_us() - started);
        }
        fast_taken.store(false, std::memory_order_release);
    }

    // After the ticks ended no cycle will run a waiting call, so its caller runs the queue; one
    // thread at a time, and none once the destructor holds the fast thread.
    void stand_in() {
        if (fast_taken.exchange(true, std::memory_order_acquire))
            return;
        {
            fast_role_t role(this);
            run_calls();
        }
        fast_taken.store(false, std::memory_order_release);
    }

    int call_and_wait(fastcall_fn fn, void* a, void* b) {
        callers.fetch_add(1, std::memory_order_acq_rel);
        call_t call{fn, a, b, 0, {0}};
        calls.enqueue(&call);
        queued_callers.fetch_add(1, std::memory_order_relaxed);
        if (options.mode == mode_t::real)
            wake();
        for (unsigned spin = 0; !call.done.load(std::memory_order_acquire); ++spin) {
            if (ticks_ended.load(std::memory_order_acquire))
                stand_in();
            if (spin < 64)
                sched_yield();
            else
                tavc::sleep_us(20);
        }
        const int result = call.result;
        queued_callers.fetch_sub(1, std::memory_order_relaxed);
        callers.fetch_sub(1, std::memory_order_acq_rel); // the runtime may be gone right after this
        return result;
    }

    void wake() {
        wake_word.fetch_add(1, std::memory_order_release);
        tavc::futex_wake_all(&wake_word);
    }

    unsigned long long now() const {
        return options.mode == mode_t::real ? tavc::monotonic_us() - start_us
                                            : cycle_time.load(std::memory_order_relaxed);
    }

    // Real mode's host: a driven tick every period, and the queued calls whenever woken.
    void timer_loop() {
        const unsigned long long period = options.period_us ? options.period_us : 1000;
        unsigned long long next = period;
        while (!stopping.load(std::memory_order_acquire)) {
            uint32_t word = wake_word.load(std::memory_order_acquire);
            unsigned long long t = now();
            const bool due = t >= next;
            if (due) {
                if (t - next >= period)
                    late.fetch_add(1, std::memory_order_relaxed);
                next += period;
                if (next <= t)
                    next = t + period;
            }
            drive(due, t);
            if (calls.size_approx() == 0 && !stopping.load(std::memory_order_acquire))
                tavc::futex_wait_until(&wake_word, word, start_us + next);
        }
    }

    void log_loop() {
        while (!log_stopping.load(std::memory_order_acquire)) {
            drain();
            tavc::nb_maintain();
            tavc::sleep_us(500);
        }
        drain();
    }
};

runtime_t::context_t::context_t(runtime_t& rt)
    : previous_(tls_runtime), previous_fast_(tls_fast),
      previous_logger_(tavc::logger_t::tsd_getlogger()) {
    tls_runtime = rt.impl_.get();
    tls_fast = false;
    tavc::logger_t::tsd_setlogger(&rt.impl_->logger);
}

runtime_t::context_t::~context_t() {
    tls_runtime = previous_;
    tls_fast = previous_fast_;
    tavc::logger_t::tsd_setlogger(previous_logger_);
}

runtime_t::runtime_t() : runtime_t(options_t{}) {}

runtime_t::runtime_t(options_t options) : impl_(std::make_unique<impl_t>(std::move(options))) {
    impl_t* rt = impl_.get();
    rt->start_us = tavc::monotonic_us();
    tls_runtime = rt;
    if (rt->manual()) {
        tls_fast = true;
        tavc::logger_t::tsd_setlogger(&rt->fast_logger);
        return;
    }
    tavc::logger_t::tsd_setlogger(&rt->logger);
    tls_fast = false;
    rt->log_thread.start("tav-log", [rt] { rt->log_loop(); });
    if (rt->options.mode != mode_t::real)
        return;
    rt->timer_thread.start("tav-fast", [rt] { rt->timer_loop(); });
    if (rt->options.realtime_priority)
        rt->realtime_granted = rt->timer_thread.request_realtime(80);
}

runtime_t::~runtime_t() {
    impl_t* rt = impl_.get();
    if (rt->options.mode == mode_t::real) {
        rt->stopping.store(true, std::memory_order_release);
        rt->wake();
        rt->timer_thread.join();
    }
    // This thread takes the fast thread's place for good, once a tick still running is done.
    rt->ticks_ended.store(true, std::memory_order_release);
    while (rt->fast_taken.exchange(true, std::memory_order_acquire))
        tavc::sleep_us(50);
    tls_runtime = rt;
    tls_fast = true;
    tavc::logger_t::tsd_setlogger(&rt->fast_logger);
    // A thread may be between counting itself in and queueing its call: wait for it too.
    for (;;) {
        rt->run_calls();
        if (rt->callers.load(std::memory_order_acquire) == 0)
            break;
        sched_yield();
    }
    rt->domain.close();
    rt->released.release_all();
    rt->log_stopping.store(true, std::memory_order_release);
    rt->log_thread.join();
    rt->drain();
    tavc::logger_t::tsd_setlogger(nullptr);
    tls_runtime = nullptr;
    tls_fast = false;
}

released_queues_t* detail::fast_thread_released_queues() {
    return tls_fast && tls_runtime ? &tls_runtime->released : nullptr;
}

clockdomain_ctl_t* runtime_t::domain() {
    return &impl_->domain;
}
runtime_t::mode_t runtime_t::mode() const {
    return impl_->options.mode;
}
unsigned long long runtime_t::period_us() const {
    return impl_->options.period_us;
}

void runtime_t::tick(unsigned long long to) {
    impl_t* rt = impl_.get();
    switch (rt->options.mode) {
    case mode_t::manual:
        if (tls_runtime != rt || !tls_fast)
            misuse("assertion failure: manual tick off the fast thread", __LINE__);
        rt->cycle(to);
        return;
    case mode_t::driven:
        rt->drive(true, to);
        return;
    case mode_t::real:
        break;
    }
    misuse("assertion failure: tick on a runtime that ticks itself", __LINE__);
}

void runtime_t::run_pending() {
    impl_t* rt = impl_.get();
    if (tls_runtime == rt && tls_fast)
        rt->run_calls();
}

void runtime_t::end_ticks() {
    impl_t* rt = impl_.get();
    if (rt->options.mode != mode_t::driven)
        misuse("assertion failure: end_ticks on a runtime that is not driven", __LINE__);
    rt->ticks_ended.store(true, std::memory_order_release);
}

void runtime_t::flush_log() {
    impl_t* rt = impl_.get();
    if (rt->manual() || rt->log_stopping.load()) {
        rt->drain();
        return;
    }
    uint64_t target = rt->pushed.load(std::memory_order_acquire);
    while (rt->delivered.load(std::memory_order_acquire) < target)
        tavc::sleep_us(100);
}

bool runtime_t::realtime_priority_granted() const {
    return impl_->realtime_granted;
}

runtime_t::stats_t runtime_t::stats() const {
    impl_t* rt = impl_.get();
    return {rt->fastcalls.load(),
            rt->delivered.load() + rt->discarded.load() + rt->fast_discarded.load(),
            rt->dropped.load(),
            rt->domain.ticks(),
            rt->late.load(),
            rt->queued_callers.load()};
}

int tsd_fastcall(fastcall_fn fn, void* a, void* b) {
    runtime_t::impl_t* rt = tls_runtime;
    if (!rt)
        tavc::maybe_abort("assertion failure: tsd_fastcall outside a runtime context",
                          "./tavw/tavw_runtime.cpp", __LINE__);
    if (tls_fast)
        return fn(a, b);
    return rt->call_and_wait(fn, a, b);
}

unsigned long long tsd_time() {
    runtime_t::impl_t* rt = tls_runtime;
    return rt ? rt->now() : tavc::monotonic_us();
}

bool on_fast_thread() {
    return tls_fast;
}

bool in_runtime_context() {
    return tls_runtime != nullptr;
}

const char* library_version() {
    return TAV_LIBRARY_VERSION;
}

} // namespace tavw

#pragma once
// Real-time markers.
//   TAVC_REALTIME             on a function's declarations (not a lambda's), after parameters,
//                             const and noexcept, before override: the function neither blocks,
//                             locks nor takes memory from the system, but for the steps it marks
//                             TAVC_ALLOWED_BLOCKING
//   TAVC_ALLOWED_BLOCKING(x)  x, inside such a function, is a step the design lets block
//   realtime_scope_t          the fast thread's real-time section, which rtsan checks at run time
//   nonrealtime_scope_t       leaves that section for a deliberate wait or an allowed blocking step
//   TAVC_FAST_TLS             on a thread-local that the fast thread reads on every trace line or
//                             allocation: one load from the thread pointer, where a shared
//                             library's default is a call (a few bytes of the static TLS block)
// Every clang build checks the body of each TAVC_REALTIME function at compile time (function
// effects: -Wfunction-effects, an error): it may call only functions that are marked too or that
// the compiler sees to be non-blocking, and it may not allocate, throw, or use static locals or
// thread-locals. g++ builds see none of this. A use of TAVC_ALLOWED_BLOCKING says why next to it,
// as rtsan.supp does for the run-time check.

// The compiler announces no macro for -fsanitize=realtime, so the rtsan build defines TAVC_RTSAN.
#if defined(TAVC_RTSAN)
#define TAVC_HAVE_RTSAN 1
#elif defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define TAVC_HAVE_RTSAN 1
#endif
#endif

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define TAVC_HAVE_FUNCTION_EFFECTS 1
#endif
#endif

#if defined(TAVC_HAVE_FUNCTION_EFFECTS) && defined(TAVC_HAVE_RTSAN)
// The sanitizer would make every marked function a real-time section of its own, on every thread.
// Its section stays the fast thread's (realtime_scope_t): off that thread a marked function may
// take its allowed blocking steps, such as nb_malloc growing a pool.
#define TAVC_REALTIME [[clang::nonblocking]] __attribute__((no_sanitize("realtime")))
#elif defined(TAVC_HAVE_FUNCTION_EFFECTS)
#define TAVC_REALTIME [[clang::nonblocking]]
#else
#define TAVC_REALTIME
#endif

#if defined(TAVC_HAVE_FUNCTION_EFFECTS)
#define TAVC_ALLOWED_BLOCKING(...)                                                                 \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"")    \
        __VA_ARGS__ _Pragma("clang diagnostic pop")

#include <cstddef>
// A fuzzing build makes memcmp a plain call that the fuzzer watches, so the compiler no longer
// knows it as a built-in. It never blocks.
extern "C" int memcmp(const void*, const void*, size_t) noexcept [[clang::nonblocking]];
#else
#define TAVC_ALLOWED_BLOCKING(...) __VA_ARGS__
#endif

#define TAVC_FAST_TLS __attribute__((tls_model("initial-exec")))

#if defined(TAVC_HAVE_RTSAN)
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();
extern "C" void __rtsan_disable();
extern "C" void __rtsan_enable();
#endif

namespace tavc {

// Marks the calling thread's real-time section, for the sanitizer; nests.
struct realtime_scope_t {
    realtime_scope_t() {
#if defined(TAVC_HAVE_RTSAN)
        __rtsan_realtime_enter();
#endif
    }
    ~realtime_scope_t() {
#if defined(TAVC_HAVE_RTSAN)
        __rtsan_realtime_exit();
#endif
    }
    realtime_scope_t(const realtime_scope_t&) = delete;
    realtime_scope_t& operator=(const realtime_scope_t&) = delete;
};

// Leaves the real-time section for a deliberate wait or an allowed blocking step.
struct nonrealtime_scope_t {
    nonrealtime_scope_t() {
#if defined(TAVC_HAVE_RTSAN)
        __rtsan_disable();
#endif
    }
    ~nonrealtime_scope_t() {
#if defined(TAVC_HAVE_RTSAN)
        __rtsan_enable();
#endif
    }
    nonrealtime_scope_t(const nonrealtime_scope_t&) = delete;
    nonrealtime_scope_t& operator=(const nonrealtime_scope_t&) = delete;
};

} // namespace tavc

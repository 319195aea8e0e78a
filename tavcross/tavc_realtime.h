#pragma once
// Real-time markers. TAVC_REALTIME marks fast-thread code: under the rtsan build the compiler
// checks it and the sanitizer reports any blocking call made from it.

// The compiler announces no macro for -fsanitize=realtime, so the rtsan build defines TAVC_RTSAN.
#if defined(TAVC_RTSAN)
#define TAVC_HAVE_RTSAN 1
#elif defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define TAVC_HAVE_RTSAN 1
#endif
#endif

#if defined(TAVC_HAVE_RTSAN)
#define TAVC_REALTIME [[clang::nonblocking]]
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();
extern "C" void __rtsan_disable();
extern "C" void __rtsan_enable();
#else
#define TAVC_REALTIME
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

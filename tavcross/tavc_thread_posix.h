#pragma once
// POSIX thread helpers for the runtime.
//   monotonic_us      microseconds of the monotonic clock (any thread)
//   futex_wait_until  sleeps while *word == expected, until woken or the deadline (not fast thread)
//   futex_wake_all    wakes the sleepers on a word (any thread but the fast one: a system call)
//   thread_t          a joinable thread with a name; request_realtime asks for SCHED_FIFO

#include <atomic>
#include <cstdint>
#include <functional>
#include <pthread.h>

namespace tavc {

uint64_t monotonic_us();
void futex_wait_until(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadline_us);
void futex_wake_all(std::atomic<uint32_t>* word);
void sleep_us(uint64_t us);

class thread_t {
public:
    thread_t() = default;
    thread_t(const thread_t&) = delete;
    thread_t& operator=(const thread_t&) = delete;
    ~thread_t() { join(); }

    // Setup only. The name shows in debuggers (15 characters at most).
    void start(const char* name, std::function<void()> body);
    void join();
    bool running() const { return started_; }
    // Best effort: real-time scheduling needs privileges the machine may not grant.
    bool request_realtime(int priority);

private:
    static void* trampoline(void* self);
    pthread_t thread_{};
    bool started_ = false;
    std::function<void()> body_;
};

} // namespace tavc

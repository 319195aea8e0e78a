#include "tavc_thread_posix.h"

#include "tavc_ref.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavc {

uint64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void futex_wait_until(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadline_us) {
    timespec deadline{time_t(deadline_us / 1000000u), long(deadline_us % 1000000u) * 1000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void sleep_us(uint64_t us) {
    timespec ts{time_t(us / 1000000u), long(us % 1000000u) * 1000};
    nanosleep(&ts, nullptr);
}

void thread_t::start(const char* name, std::function<void()> body) {
    join();
    body_ = std::move(body);
    if (pthread_create(&thread_, nullptr, &thread_t::trampoline, this) != 0)
        maybe_abort("assertion failure: pthread_create", "./tavcross/tavc_thread_posix.cpp",
                    __LINE__);
    pthread_setname_np(thread_, name);
    started_ = true;
}

void thread_t::join() {
    if (!started_)
        return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

bool thread_t::request_realtime(int priority) {
    sched_param p{};
    p.sched_priority = priority;
    return started_ && pthread_setschedparam(thread_, SCHED_FIFO, &p) == 0;
}

void* thread_t::trampoline(void* self) {
    static_cast<thread_t*>(self)->body_();
    return nullptr;
}

} // namespace tavc

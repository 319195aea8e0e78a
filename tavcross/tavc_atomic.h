#pragma once
// Atomic primitives under the names the runtime's clients expect, built on the compiler's atomics.
// Any thread; lock-free.

#include "tavc_realtime.h"

#include <cstdint>

// Adds amount to *value and returns the new value; full barrier.
inline int32_t OSAtomicAdd32(int32_t amount, volatile int32_t* value) TAVC_REALTIME {
    return __atomic_add_fetch(value, amount, __ATOMIC_SEQ_CST);
}

// Stores new_value in *value if it holds old_value; true if it did. Full barrier.
inline bool OSAtomicCompareAndSwap32Barrier(int32_t old_value, int32_t new_value,
                                            volatile int32_t* value) TAVC_REALTIME {
    return __atomic_compare_exchange_n(value, &old_value, new_value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// Reads *value with acquire ordering.
inline int32_t OSAtomicLoad32(const volatile int32_t* value) TAVC_REALTIME {
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

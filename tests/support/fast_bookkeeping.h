#pragma once
// Test bookkeeping on a running fast thread.

#include "tavcross/tavc_realtime.h"
#include "tavw/tavw_runtime.h"

#include <type_traits>

namespace flowtest {

// Runs f on the fast thread and returns after it ran there. The test's own bookkeeping allocates
// freely, so it runs outside the real-time section.
template <class F> void on_fast(F&& f) {
    using fn_t = std::remove_reference_t<F>;
    tavw::tsd_fastcall(
        [](void* p, void*) -> int {
            tavc::nonrealtime_scope_t bookkeeping;
            (*static_cast<fn_t*>(p))();
            return 0;
        },
        &f, nullptr);
}

} // namespace flowtest

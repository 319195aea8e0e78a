#include "tavc_weak.h"

#include <sched.h>

namespace tavc {

ref_t<tracked_t::tinterlock_t> tracked_t::tracked_interlock() {
    if (!tracked_alive())
        return ref_t<tinterlock_t>::from_given(new tinterlock_t(nullptr));
    tinterlock_t* il = interlock_.load(std::memory_order_acquire);
    if (!il) {
        auto* made = new tinterlock_t(this);
        if (interlock_.compare_exchange_strong(il, made, std::memory_order_acq_rel))
            il = made;
        else
            made->decref();
    }
    return ref_t<tinterlock_t>::from_lent(il);
}

void tracked_t::tracked_invalidate() {
    if (dead_.exchange(true, std::memory_order_acq_rel))
        return;
    tinterlock_t* il = interlock_.exchange(nullptr, std::memory_order_acq_rel);
    if (!il)
        return;
    il->publish(nullptr);
    while (il->readers_.load(std::memory_order_seq_cst) != 0)
        sched_yield();
    il->decref();
}

} // namespace tavc

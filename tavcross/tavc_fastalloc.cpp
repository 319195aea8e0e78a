#include "tavc_fastalloc.h"

#include "tavc_freelist.h"
#include "tavc_ref.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#ifndef TAVC_NB_POOLS
#define TAVC_NB_POOLS 1
#endif

namespace tavc {

namespace {

constexpr unsigned class_count = 13; // 16 bytes .. 64 KiB
constexpr uint16_t system_owner = 0xffff;
constexpr uint16_t magic = 0x7a5c;
constexpr size_t hdr = freelist_t::header_size;

TAVC_FAST_TLS thread_local bool realtime_thread = false;

std::atomic<uint64_t> allocations{0}, frees{0}, refills{0}, fallbacks{0}, oversize{0};

size_t class_bytes(unsigned c) {
    return size_t(16) << c;
}

uint32_t blocks_per_chunk(unsigned c) {
    size_t per = (size_t(64) * 1024) / (class_bytes(c) + hdr);
    return uint32_t(per < 8 ? 8 : per);
}

// Blocks kept free per class at the start; below half of it the maintainer adds a chunk.
int64_t reserve(unsigned c) {
    return int64_t(blocks_per_chunk(c)) * (c < 8 ? 4 : 2);
}

// A class the fast thread drains faster than the maintainer's turns refill it gets a larger
// reserve: doubled whenever its free blocks fall below a quarter of it, or it ran dry, up to
// this much memory a class; a raised reserve is kept full.
constexpr int64_t most_reserved_bytes = int64_t(64) << 20;
std::atomic<int64_t> targets[class_count];
std::atomic<bool> ran_dry[class_count];

struct pools_t {
    freelist_t* lists[class_count];
    pools_t() {
        for (unsigned c = 0; c < class_count; ++c) {
            lists[c] = new freelist_t(class_bytes(c) + hdr, blocks_per_chunk(c), uint16_t(c));
            targets[c].store(reserve(c), std::memory_order_relaxed);
            while (lists[c]->free_blocks() < reserve(c) && lists[c]->grow()) {
            }
        }
    }
};

// Built before main and never destroyed: blocks may be freed by late static destructors.
pools_t& pools() TAVC_REALTIME {
    // Built before main (pools_ready): from then on its guard is one load, never a lock.
    TAVC_ALLOWED_BLOCKING(static pools_t* p = new pools_t;)
    return *p;
}
[[maybe_unused]] const bool pools_ready = (pools(), true);

unsigned size_class(size_t size) TAVC_REALTIME {
    unsigned c = 0;
    while (c < class_count && class_bytes(c) < size)
        ++c;
    return c;
}

void* system_block(size_t size) {
    auto* h = static_cast<freelist_t::header_t*>(std::malloc(hdr + size));
    if (!h)
        throw std::bad_alloc();
    new (h) freelist_t::header_t{};
    h->owner = system_owner;
    h->magic = magic;
    return reinterpret_cast<char*>(h) + hdr;
}

// A block of class c (class_count: above the largest) with no pool block at hand: the pool grows
// off a real-time thread; on one the block comes from the system, and so does every block too big
// for a class or made with the pools off.
void* block_without_pool(unsigned c, size_t size) {
    if (!TAVC_NB_POOLS)
        return system_block(size);
    if (c == class_count) {
        oversize.fetch_add(1, std::memory_order_relaxed);
        if (realtime_thread)
            fallbacks.fetch_add(1, std::memory_order_relaxed);
        return system_block(size);
    }
    freelist_t& list = *pools().lists[c];
    for (;;) {
        if (realtime_thread || !list.grow()) {
            fallbacks.fetch_add(1, std::memory_order_relaxed);
            ran_dry[c].store(true, std::memory_order_relaxed);
            return system_block(size);
        }
        refills.fetch_add(1, std::memory_order_relaxed);
        if (freelist_t::header_t* h = list.pop())
            return reinterpret_cast<char*>(h) + hdr;
    }
}

} // namespace

void set_thread_realtime(bool on) {
    realtime_thread = on;
}
bool thread_is_realtime() {
    return realtime_thread;
}
bool nb_pools_enabled() {
    return TAVC_NB_POOLS != 0;
}

void* nb_malloc(unsigned, size_t size) TAVC_REALTIME {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const unsigned c = size_class(size);
    if (TAVC_NB_POOLS && c < class_count)
        if (freelist_t::header_t* h = pools().lists[c]->pop())
            return reinterpret_cast<char*>(h) + hdr;
    // The design's fallback: counted on a real-time thread, so a steady state shows there is none.
    return TAVC_ALLOWED_BLOCKING(block_without_pool(c, size));
}

void nb_free(void* p) TAVC_REALTIME {
    if (!p)
        return;
    frees.fetch_add(1, std::memory_order_relaxed);
    auto* h = reinterpret_cast<freelist_t::header_t*>(static_cast<char*>(p) - hdr);
    if (h->magic != magic)
        maybe_abort("assertion failure: nb_free of foreign memory", "./tavcross/tavc_fastalloc.cpp",
                    __LINE__);
    if (h->owner == system_owner) {
        // A block of the fallback goes back to the system that gave it.
        TAVC_ALLOWED_BLOCKING(std::free(h));
        return;
    }
    pools().lists[h->owner]->push(h);
}

void nb_maintain() {
    if (!TAVC_NB_POOLS)
        return;
    for (unsigned c = 0; c < class_count; ++c) {
        freelist_t& list = *pools().lists[c];
        int64_t target = targets[c].load(std::memory_order_relaxed);
        const int64_t most =
            std::max<int64_t>(reserve(c), most_reserved_bytes / int64_t(class_bytes(c) + hdr));
        if ((ran_dry[c].exchange(false, std::memory_order_relaxed) ||
             list.free_blocks() < target / 4) &&
            target < most) {
            target = std::min(target * 2, most);
            targets[c].store(target, std::memory_order_relaxed);
        }
        // A raised reserve is filled whole: the maintainer may not get its next turn on time.
        const int64_t fill = target > reserve(c) ? target : target / 2;
        while (list.free_blocks() < fill && list.grow())
            refills.fetch_add(1, std::memory_order_relaxed);
    }
}

nb_stats_t nb_stats() {
    return {allocations.load(), frees.load(), refills.load(), fallbacks.load(), oversize.load()};
}

} // namespace tavc

#include "tavc_freelist.h"

#include <cstdlib>
#include <new>

namespace tavc {

freelist_t::freelist_t(size_t block_bytes, uint32_t blocks_per_chunk, uint16_t owner)
    : block_bytes_((block_bytes + 15) & ~size_t(15)),
      per_chunk_(blocks_per_chunk ? blocks_per_chunk : 1), owner_(owner) {}

freelist_t::header_t* freelist_t::at(uint32_t index) const {
    char* chunk = chunks_[index / per_chunk_].load(std::memory_order_acquire);
    return reinterpret_cast<header_t*>(chunk + size_t(index % per_chunk_) * block_bytes_);
}

freelist_t::header_t* freelist_t::pop() TAVC_REALTIME {
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
        uint32_t top = uint32_t(head);
        if (top == 0)
            return nullptr;
        header_t* block = at(top - 1);
        uint32_t next = block->next.load(std::memory_order_relaxed);
        uint64_t replacement = ((head >> 32) + 1) << 32 | next;
        if (head_.compare_exchange_weak(head, replacement, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
            free_.fetch_sub(1, std::memory_order_relaxed);
            return block;
        }
    }
}

void freelist_t::push(header_t* block) TAVC_REALTIME {
    uint64_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        block->next.store(uint32_t(head), std::memory_order_relaxed);
        uint64_t replacement = ((head >> 32) + 1) << 32 | (block->index + 1);
        if (head_.compare_exchange_weak(head, replacement, std::memory_order_release,
                                        std::memory_order_relaxed))
            break;
    }
    free_.fetch_add(1, std::memory_order_relaxed);
}

bool freelist_t::grow(void (*init)(header_t*, void*), void* context) {
    uint32_t slot = chunk_count_.fetch_add(1, std::memory_order_relaxed);
    if (slot >= max_chunks) {
        chunk_count_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    char* chunk = static_cast<char*>(std::aligned_alloc(16, block_bytes_ * per_chunk_));
    if (!chunk) {
        chunk_count_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    uint32_t first = slot * per_chunk_;
    for (uint32_t i = 0; i < per_chunk_; ++i) {
        auto* h = new (chunk + size_t(i) * block_bytes_) header_t{};
        h->index = first + i;
        h->owner = owner_;
        h->magic = 0x7a5c;
        h->next.store(i + 1 < per_chunk_ ? first + i + 2 : 0, std::memory_order_relaxed);
        if (init)
            init(h, context);
    }
    chunks_[slot].store(chunk, std::memory_order_release);
    // Splice the whole chain in with one exchange of the head.
    header_t* last = reinterpret_cast<header_t*>(chunk + size_t(per_chunk_ - 1) * block_bytes_);
    uint64_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        last->next.store(uint32_t(head), std::memory_order_relaxed);
        uint64_t replacement = ((head >> 32) + 1) << 32 | (first + 1);
        if (head_.compare_exchange_weak(head, replacement, std::memory_order_release,
                                        std::memory_order_relaxed))
            break;
    }
    free_.fetch_add(per_chunk_, std::memory_order_relaxed);
    return true;
}

} // namespace tavc

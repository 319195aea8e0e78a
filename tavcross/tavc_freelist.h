#pragma once
// A lock-free free list of fixed-size blocks, grown in chunks that live until process exit.
//   freelist_t::pop       takes a block, or null when empty (any thread, lock-free, bounded)
//   freelist_t::push      returns a block (any thread, lock-free)
//   freelist_t::grow      adds a chunk of blocks, each passed to init first (not the fast thread)
// Blocks are addressed by index so the head can carry a tag against ABA in one 64-bit word.

#include "tavc_realtime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavc {

class freelist_t {
public:
    // Every block starts with this header; the user's bytes follow it.
    struct alignas(16) header_t {
        std::atomic<uint32_t> next; // index + 1 of the next free block, 0 for none
        uint32_t index;             // this block's index in its list
        uint16_t owner;             // who frees it: a size class, or a foreign mark
        uint16_t magic;
        uint32_t spare;
    };
    static constexpr size_t header_size = sizeof(header_t);

    freelist_t(size_t block_bytes, uint32_t blocks_per_chunk, uint16_t owner);
    freelist_t(const freelist_t&) = delete;
    freelist_t& operator=(const freelist_t&) = delete;

    header_t* pop() TAVC_REALTIME;
    void push(header_t* block) TAVC_REALTIME;
    // Adds one chunk; init runs on every new block before it becomes visible. False at capacity.
    bool grow(void (*init)(header_t*, void*) = nullptr, void* context = nullptr);

    int64_t free_blocks() const { return free_.load(std::memory_order_relaxed); }
    size_t block_bytes() const { return block_bytes_; }
    uint32_t blocks_per_chunk() const { return per_chunk_; }

private:
    static constexpr uint32_t max_chunks = 4096;
    header_t* at(uint32_t index) const;

    size_t block_bytes_; // header included
    uint32_t per_chunk_;
    uint16_t owner_;
    std::atomic<uint64_t> head_{0}; // tag << 32 | (index + 1)
    std::atomic<int64_t> free_{0};
    std::atomic<uint32_t> chunk_count_{0};
    std::atomic<char*> chunks_[max_chunks] = {};
};

} // namespace tavc

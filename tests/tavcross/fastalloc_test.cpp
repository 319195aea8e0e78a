#include "tavcross/tavc_fastalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

TEST(fastalloc, blocks_are_aligned_usable_and_distinct) {
    std::vector<void*> blocks;
    for (size_t size : {1u, 15u, 16u, 17u, 100u, 1000u, 4096u, 65536u, 70000u}) {
        void* p = tavc::nb_malloc(2, size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        std::memset(p, 0xab, size);
        blocks.push_back(p);
    }
    for (void* p : blocks)
        tavc::nb_free(p);
    tavc::nb_free(nullptr);
}

// A real-time thread that keeps more blocks in flight than a pool's first reserve, as the trace
// queue does under a flood of notes: the maintainer's turns raise the reserve until the thread
// no longer falls back to the system allocator.
TEST(fastalloc, the_reserve_grows_to_what_a_realtime_thread_keeps_in_flight) {
    if (!tavc::nb_pools_enabled())
        GTEST_SKIP() << "pools are switched off in this build";
    constexpr int in_flight = 40000; // 48-byte blocks: 2 MiB
    std::vector<uint64_t> fallbacks;
    std::thread rt([&] {
        std::vector<void*> previous, current;
        for (int round = 0; round < 12; ++round) {
            tavc::set_thread_realtime(true);
            const uint64_t before = tavc::nb_stats().fallbacks;
            for (int i = 0; i < in_flight; ++i)
                current.push_back(tavc::nb_malloc(2, 48));
            for (void* p : previous)
                tavc::nb_free(p);
            previous.swap(current);
            current.clear();
            fallbacks.push_back(tavc::nb_stats().fallbacks - before);
            // The maintainer's turn, off the real-time path.
            tavc::set_thread_realtime(false);
            tavc::nb_maintain();
        }
        for (void* p : previous)
            tavc::nb_free(p);
    });
    rt.join();
    EXPECT_GT(fallbacks.front(), 0u) << "the first reserve is smaller than the flight";
    for (size_t round = fallbacks.size() - 4; round < fallbacks.size(); ++round)
        EXPECT_EQ(fallbacks[round], 0u) << "round " << round;
}

TEST(fastalloc, steady_state_on_a_realtime_thread_never_falls_back) {
    if (!tavc::nb_pools_enabled())
        GTEST_SKIP() << "pools are switched off in this build";
    std::thread rt([] {
        tavc::set_thread_realtime(true);
        // Warm up, then repeat the same pattern: blocks come back to their pools.
        std::vector<void*> live;
        for (int round = 0; round < 3; ++round) {
            const uint64_t before = tavc::nb_stats().fallbacks;
            for (int i = 0; i < 200; ++i)
                live.push_back(tavc::nb_malloc(2, size_t(16 + (i % 9) * 200)));
            for (void* p : live)
                tavc::nb_free(p);
            live.clear();
            if (round > 0) {
                EXPECT_EQ(tavc::nb_stats().fallbacks, before);
            }
        }
    });
    rt.join();
}

TEST(fastalloc, a_dry_pool_on_a_realtime_thread_falls_back_and_counts_it) {
    if (!tavc::nb_pools_enabled())
        GTEST_SKIP() << "pools are switched off in this build";
    std::thread rt([] {
        tavc::set_thread_realtime(true);
        const uint64_t before = tavc::nb_stats().fallbacks;
        std::vector<void*> live;
        for (int i = 0; i < 4000; ++i)
            live.push_back(tavc::nb_malloc(2, 30000));
        EXPECT_GT(tavc::nb_stats().fallbacks, before);
        for (void* p : live)
            tavc::nb_free(p);
    });
    rt.join();
    tavc::nb_maintain();
}

TEST(fastalloc, many_threads_share_the_pools) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::vector<unsigned char*> mine;
            for (int i = 0; i < 20000; ++i) {
                auto* p = static_cast<unsigned char*>(tavc::nb_malloc(2, 24));
                std::memset(p, t, 24);
                mine.push_back(p);
                if (mine.size() > 64) {
                    for (auto* q : mine) {
                        for (int b = 0; b < 24; ++b)
                            ASSERT_EQ(q[b], t);
                        tavc::nb_free(q);
                    }
                    mine.clear();
                }
            }
            for (auto* q : mine)
                tavc::nb_free(q);
        });
    for (auto& th : threads)
        th.join();
}

struct pooled_t : virtual tavc::lckobject_t {
    int value = 3;
};

TEST(fastalloc, lckobject_and_allocators_use_the_pools) {
    const uint64_t before = tavc::nb_stats().allocations;
    auto* p = new pooled_t;
    EXPECT_EQ(p->value, 3);
    delete p;
    std::map<int, int, std::less<int>, tavc::stllckallocator_t<std::pair<const int, int>>> m;
    m[1] = 2;
    std::basic_string<char, std::char_traits<char>, tavc::stlnballocator_t<char>> s(100, 'x');
    EXPECT_GE(tavc::nb_stats().allocations, before + 3);
}

TEST(fastalloc_death, freeing_foreign_memory_aborts) {
    alignas(16) static unsigned char not_ours[64] = {};
    EXPECT_DEATH(tavc::nb_free(not_ours + 32), "nb_free of foreign memory");
}

} // namespace

// The ring that carries every trace line and LED frame: several producers at once, consumers at
// the other end, a full ring that refuses rather than overwrites, and many laps of the array.
#include "tavcross/tavc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct item_t {
    std::uint32_t producer = 0;
    std::uint32_t seq = 0;
};

using ring = tavc::ring_t<item_t>;

// A spin that gives up: a lost item must fail the test, not hang it.
struct deadline_t {
    std::chrono::steady_clock::time_point until =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool passed() const { return std::chrono::steady_clock::now() >= until; }
};

TEST(ring, one_thread_fills_refuses_and_wraps_many_times_in_order) {
    for (std::size_t capacity : {1u, 2u, 4u, 64u}) {
        SCOPED_TRACE(capacity);
        ring r(capacity);
        ASSERT_GE(r.capacity(), capacity);
        std::uint32_t pushed = 0, popped = 0;
        item_t out;
        EXPECT_FALSE(r.try_pop(out)) << "a new ring is empty";
        for (int lap = 0; lap < 1000; ++lap) {
            // Bounded: a ring that overwrote instead of refusing would take pushes forever.
            for (std::size_t i = 0; i <= r.capacity() && r.try_push({0, pushed}); ++i)
                ++pushed;
            ASSERT_EQ(pushed - popped, r.capacity()) << "lap " << lap;
            EXPECT_FALSE(r.try_push({0, pushed})) << "a full ring refuses";
            // Take a few, so that the next lap starts at another cell.
            for (int i = 0; i <= lap % 3 && r.try_pop(out); ++i)
                ASSERT_EQ(out.seq, popped++);
        }
        while (r.try_pop(out))
            ASSERT_EQ(out.seq, popped++);
        EXPECT_EQ(popped, pushed);
        EXPECT_GE(pushed / r.capacity(), 30u) << "the array went round many times";
    }
}

// A capacity that is not a power of two still holds that many items and refuses the next.
TEST(ring, any_capacity_holds_at_least_what_was_asked_and_refuses_beyond) {
    for (std::size_t capacity : {3u, 5u, 100u, 1000u}) {
        SCOPED_TRACE(capacity);
        ring r(capacity);
        ASSERT_GE(r.capacity(), capacity);
        std::uint32_t pushed = 0;
        while (pushed <= r.capacity() && r.try_push({0, pushed}))
            ++pushed;
        EXPECT_EQ(pushed, r.capacity());
        item_t out;
        for (std::uint32_t i = 0; i < pushed; ++i) {
            ASSERT_TRUE(r.try_pop(out));
            EXPECT_EQ(out.seq, i);
        }
        EXPECT_FALSE(r.try_pop(out));
    }
}

// Producers fill the ring together with no consumer: nothing is lost up to the capacity, each
// producer's items come out in its order, and the full ring refuses every producer.
TEST(ring, concurrent_producers_lose_nothing_below_capacity) {
    constexpr unsigned producers = 4, per_producer = 256;
    ring r(producers * per_producer);
    std::atomic<bool> go{false};
    std::atomic<unsigned> refused{0};
    std::vector<std::thread> threads;
    for (unsigned p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (std::uint32_t i = 0; i < per_producer; ++i)
                if (!r.try_push({p, i}))
                    refused.fetch_add(1);
        });
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0u);
    for (unsigned p = 0; p < producers; ++p)
        EXPECT_FALSE(r.try_push({p, per_producer})) << "full";

    std::vector<std::uint32_t> next(producers, 0);
    item_t out;
    for (unsigned n = 0; n < producers * per_producer; ++n) {
        ASSERT_TRUE(r.try_pop(out)) << n;
        ASSERT_LT(out.producer, producers);
        EXPECT_EQ(out.seq, next[out.producer]++) << "producer " << out.producer;
    }
    EXPECT_FALSE(r.try_pop(out));
    for (unsigned p = 0; p < producers; ++p)
        EXPECT_EQ(next[p], per_producer);
}

struct stream_case_t {
    const char* name;
    unsigned producers;
    unsigned consumers;
    std::size_t capacity;
    bool retry; // a refused producer tries again (true) or counts the item as dropped (false)
};

// Producers and consumers at once on a small ring, so that it runs full and laps thousands of
// times. Every item is seen exactly once or was refused to its producer, never both; each
// consumer sees each producer's items in the order they were pushed.
TEST(ring, producers_and_consumers_at_once_account_for_every_item) {
    const stream_case_t cases[] = {
        {"four producers, one consumer, retrying", 4, 1, 16, true},
        {"four producers, two consumers, retrying", 4, 2, 8, true},
        {"three producers, one consumer, dropping", 3, 1, 4, false},
        {"four producers, three consumers, dropping", 4, 3, 16, false},
    };
    constexpr std::uint32_t per_producer = 20000;
    for (const stream_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ring r(c.capacity);
        std::atomic<bool> go{false}, produced{false};
        std::atomic<bool> timed_out{false};
        // refused[p][i]: the producer's own record of what the ring turned down.
        std::vector<std::vector<char>> refused(c.producers, std::vector<char>(per_producer, 0));
        std::vector<unsigned> refusals(c.producers, 0);
        std::vector<std::vector<item_t>> seen(c.consumers);
        std::vector<std::thread> producers, consumers;
        for (unsigned p = 0; p < c.producers; ++p)
            producers.emplace_back([&, p] {
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                deadline_t deadline;
                for (std::uint32_t i = 0; i < per_producer; ++i) {
                    while (!r.try_push({p, i})) {
                        if (!c.retry) {
                            refused[p][i] = 1;
                            ++refusals[p];
                            break;
                        }
                        if (deadline.passed()) {
                            timed_out = true;
                            return;
                        }
                        std::this_thread::yield();
                    }
                }
            });
        for (unsigned k = 0; k < c.consumers; ++k)
            consumers.emplace_back([&, k] {
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                deadline_t deadline;
                item_t out;
                for (;;) {
                    if (r.try_pop(out)) {
                        seen[k].push_back(out);
                        continue;
                    }
                    // Every push finished before produced was set, so empty now means done.
                    if (produced.load(std::memory_order_acquire)) {
                        if (!r.try_pop(out))
                            return;
                        seen[k].push_back(out);
                    } else if (deadline.passed()) {
                        timed_out = true;
                        return;
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        go.store(true, std::memory_order_release);
        for (std::thread& t : producers)
            t.join();
        produced.store(true, std::memory_order_release);
        for (std::thread& t : consumers)
            t.join();
        ASSERT_FALSE(timed_out.load());

        std::vector<std::vector<unsigned>> count(c.producers,
                                                 std::vector<unsigned>(per_producer, 0));
        std::size_t total = 0;
        for (unsigned k = 0; k < c.consumers; ++k) {
            std::vector<std::int64_t> last(c.producers, -1);
            for (const item_t& it : seen[k]) {
                ASSERT_LT(it.producer, c.producers);
                ASSERT_LT(it.seq, per_producer);
                ASSERT_GT(std::int64_t(it.seq), last[it.producer])
                    << "consumer " << k << ", producer " << it.producer;
                last[it.producer] = it.seq;
                ++count[it.producer][it.seq];
            }
            total += seen[k].size();
        }
        unsigned all_refusals = 0;
        for (unsigned p = 0; p < c.producers; ++p) {
            all_refusals += refusals[p];
            for (std::uint32_t i = 0; i < per_producer; ++i)
                ASSERT_EQ(count[p][i], refused[p][i] ? 0u : 1u)
                    << "producer " << p << " item " << i;
        }
        EXPECT_EQ(total + all_refusals, std::size_t(c.producers) * per_producer);
        if (c.retry) {
            EXPECT_EQ(all_refusals, 0u);
            EXPECT_GT(total, 1000 * r.capacity()) << "the array went round many times";
        }
    }
}

} // namespace

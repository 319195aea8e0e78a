#include "tavcross/tavc_weak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct target_t : tavc::tracked_t {
    ~target_t() override {
        tracked_invalidate();
        alive = false;
    }
    std::atomic<bool> alive{true};
};

struct other_t : tavc::tracked_t {};

TEST(flipflop, publishes_through_both_slots) {
    tavc::flipflop_t<int> f(0);
    for (int v = 1; v < 10; ++v) {
        f.set(v);
        EXPECT_EQ(f.get(), v);
    }
}

TEST(weak, resolves_while_the_target_lives_and_empties_after) {
    auto* t = new target_t;
    tavc::weak_t<target_t> w(t);
    tavc::weak_t<target_t> copy = w;
    EXPECT_EQ(w.lock().get(), t);
    delete t;
    EXPECT_FALSE(w.lock());
    EXPECT_FALSE(copy.lock());
}

TEST(weak, resolves_with_a_dynamic_cast) {
    other_t o;
    tavc::weak_t<tavc::tracked_t> base(&o);
    tavc::weak_t<target_t> wrong;
    wrong.assign(static_cast<target_t*>(static_cast<tavc::tracked_t*>(&o)));
    EXPECT_EQ(base.lock().get(), &o);
    EXPECT_FALSE(wrong.lock());
}

TEST(weak, one_interlock_per_target) {
    target_t t;
    auto a = t.tracked_interlock();
    auto b = t.tracked_interlock();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_FALSE(tavc::weak_t<target_t>().lock());
}

TEST(weak, a_target_is_never_reached_after_its_tracked_part_is_gone) {
    // Readers on other threads hammer the reference while the target is destroyed; every
    // target a reader reaches must still be alive for as long as the reader holds it.
    for (int round = 0; round < 50; ++round) {
        auto* t = new target_t;
        tavc::weak_t<target_t> w(t);
        std::atomic<bool> go{false}, stop{false};
        std::atomic<int> dead_seen{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i)
            readers.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                while (!stop) {
                    if (auto g = w.lock()) {
                        if (!g->alive.load())
                            ++dead_seen;
                    }
                }
            });
        go = true;
        std::this_thread::yield();
        delete t;
        EXPECT_FALSE(w.lock());
        stop = true;
        for (auto& r : readers)
            r.join();
        EXPECT_EQ(dead_seen.load(), 0);
    }
}

} // namespace

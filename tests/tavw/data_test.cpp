#include "tavw/tavw_data.h"
#include "tavw/tavw_dataqueue.h"
#include "tavw/tavw_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<unsigned char> bytes_of(const tavw::data_base_t& d) {
    return {d.as_blob(), d.as_blob() + d.as_bloblen()};
}

TEST(data, blob_carries_bytes_length_and_time) {
    unsigned char* w = nullptr;
    tavw::data_nb_t b = tavw::makeblob_nb_ex(2, 42, 3, &w);
    w[0] = 0x90;
    w[1] = 0x3c;
    w[2] = 0x64;
    EXPECT_TRUE(b.is_blob());
    EXPECT_EQ(b.time(), 42u);
    EXPECT_EQ(bytes_of(b), (std::vector<unsigned char>{0x90, 0x3c, 0x64}));
    tavw::data_nb_t empty = tavw::makeblob_nb_ex(2, 0, 0, &w);
    EXPECT_TRUE(empty.is_blob());
    EXPECT_EQ(empty.as_bloblen(), 0u);
}

TEST(data, conversion_between_counts_copies_the_value) {
    unsigned char* w = nullptr;
    tavw::data_t shared = tavw::makeblob_ex(2, 9, 2, &w);
    w[0] = 1;
    w[1] = 2;
    tavw::data_nb_t local(shared);
    tavw::data_t back(local);
    EXPECT_EQ(bytes_of(local), bytes_of(shared));
    EXPECT_EQ(back.time(), 9u);
    EXPECT_EQ(back.compare(shared, false), 0);
    tavw::data_t path = tavw::makepath("1.2");
    EXPECT_EQ(tavw::data_nb_t(path).as_pathstr(), "1.2");
}

TEST(data, paths_parse_and_order_numerically) {
    struct path_case {
        const char* dotted;
        bool valid;
    };
    for (const path_case& c : {path_case{"1", true},
                               {"1.3", true},
                               {"10.0.2", true},
                               {"", false},
                               {"1.", false},
                               {".1", false},
                               {"a", false},
                               {"99999999999", false}}) {
        SCOPED_TRACE(c.dotted);
        tavw::data_t p = tavw::makepath(c.dotted);
        EXPECT_EQ(p.is_path(), c.valid);
        if (c.valid) {
            EXPECT_EQ(p.as_pathstr(), c.dotted);
        }
    }
    const char* ascending[] = {"1", "1.2", "1.10", "2", "10"};
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        tavw::data_t a = tavw::makepath(ascending[i]), b = tavw::makepath(ascending[i + 1]);
        EXPECT_LT(a.compare(b, true), 0) << ascending[i];
        EXPECT_GT(b.compare(a, true), 0) << ascending[i];
        EXPECT_TRUE(a < b);
    }
    EXPECT_EQ(tavw::makepath("1.2").compare(tavw::makepath("1.2"), true), 0);
}

TEST(data, compare_with_time_unless_ignored) {
    tavw::data_nb_t a = tavw::makenull_nb(1), b = tavw::makenull_nb(2);
    EXPECT_EQ(a.compare(b, true), 0);
    EXPECT_LT(a.compare(b, false), 0);
    EXPECT_LT(tavw::data_nb_t().compare(a, true), 0);
}

TEST(data_death, blob_bytes_of_a_non_blob_abort_with_the_header_line) {
    tavw::data_t p = tavw::makepath("1");
    EXPECT_DEATH((void)p.as_blob(), "assertion failure: is_blob\\(\\) ./tavw/tavw_data.h:220");
    tavw::data_nb_t none;
    EXPECT_DEATH((void)none.as_blob(), "assertion failure: is_blob\\(\\) ./tavw/tavw_data.h:220");
}

tavw::data_nb_t blob_at(unsigned long long time, unsigned char b) {
    return tavw::makeblob_nb(time, &b, 1);
}

TEST(queue, iterator_merges_signals_by_time_up_to_the_limit) {
    tavw::xevent_data_buffer_t buffer(0x7, 2); // signals 1..3, chunks of two to cross chunks
    buffer.signal(1).write_fast(blob_at(10, 1));
    buffer.signal(1).write_fast(blob_at(30, 2));
    buffer.signal(2).write_fast(blob_at(20, 3));
    buffer.signal(2).write_fast(blob_at(30, 4));
    buffer.signal(3).write_fast(blob_at(5, 5));
    buffer.signal(1).write_fast(blob_at(40, 6));
    tavw::evtiterator_t it(buffer);
    struct seen_t {
        unsigned signal;
        unsigned char byte;
    };
    std::vector<seen_t> seen;
    unsigned s;
    tavw::data_nb_t v;
    while (it.next(0x3, s, v, 30))
        seen.push_back({s, v.as_blob()[0]});
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].byte, 1);
    EXPECT_EQ(seen[1].byte, 3);
    EXPECT_EQ(seen[2].byte, 2); // equal times: lower signal first
    EXPECT_EQ(seen[3].byte, 4);
    EXPECT_FALSE(it.next(0x3, s, v, 39));
    buffer.signal(2).write_fast(blob_at(45, 7));
    ASSERT_TRUE(it.next(0x3, s, v, 100));
    EXPECT_EQ(v.as_blob()[0], 6);
    ASSERT_TRUE(it.next(0x3, s, v, 100));
    EXPECT_EQ(v.as_blob()[0], 7);
}

TEST(queue, replaced_queue_is_read_from_the_reset_time) {
    tavw::xevent_data_buffer_t buffer(0x1, 4);
    buffer.signal(1).write_fast(blob_at(10, 1));
    tavw::evtiterator_t it(buffer);
    tavw::dataqueue_t fresh(4);
    fresh.write_fast(blob_at(5, 2));
    fresh.write_fast(blob_at(15, 3));
    fresh.write_fast(blob_at(25, 4));
    it.event_data().set_signal(1, fresh);
    it.reset(1, 15);
    unsigned s;
    tavw::data_nb_t v;
    ASSERT_TRUE(it.next(0x1, s, v, 100));
    EXPECT_EQ(v.as_blob()[0], 3);
    ASSERT_TRUE(it.next(0x1, s, v, 100));
    EXPECT_EQ(v.as_blob()[0], 4);
    EXPECT_FALSE(it.next(0x1, s, v, 100));
}

struct watcher_t : tavw::queue_watcher_t {
    void queue_written() TAVC_REALTIME override { ++written; }
    unsigned written = 0;
};

TEST(queue, a_watched_iterator_hears_of_every_value_its_watched_signals_get) {
    tavw::xevent_data_buffer_t buffer(0x3, 4);
    buffer.signal(1).write_fast(blob_at(1, 1)); // before the watch: the reader looks itself
    tavw::evtiterator_t it(buffer);
    watcher_t w;
    it.watch(0x1, &w);
    EXPECT_EQ(w.written, 0u);
    for (unsigned i = 0; i < 5; ++i)
        buffer.signal(1).write_fast(blob_at(2 + i, 2));
    buffer.signal(2).write_fast(blob_at(3, 3));
    EXPECT_EQ(w.written, 5u) << "signal 2 is not watched";
    // A second reader of the same queue hears of it too.
    tavw::evtiterator_t other(buffer);
    watcher_t w2;
    other.watch(0x3, &w2);
    buffer.signal(2).write_fast(blob_at(4, 4));
    buffer.signal(1).write_fast(blob_at(4, 5));
    EXPECT_EQ(w.written, 6u);
    EXPECT_EQ(w2.written, 2u);
    it.unwatch();
    buffer.signal(1).write_fast(blob_at(5, 6));
    EXPECT_EQ(w.written, 6u) << "unwatched";
    EXPECT_EQ(w2.written, 3u);
}

TEST(queue, a_queue_put_in_by_a_reset_is_watched_and_the_old_one_no_longer) {
    tavw::xevent_data_buffer_t buffer(0x1, 4);
    tavw::dataqueue_t old_queue = buffer.signal(1);
    tavw::evtiterator_t it(buffer);
    watcher_t w;
    it.watch(0x1, &w);
    tavw::dataqueue_t fresh(4);
    it.event_data().set_signal(1, fresh);
    it.reset(1, 0);
    old_queue.write_fast(blob_at(1, 1));
    EXPECT_EQ(w.written, 0u);
    fresh.write_fast(blob_at(1, 2));
    EXPECT_EQ(w.written, 1u);
}

TEST(queue, a_read_that_finds_nothing_due_tells_whether_something_is_due_later) {
    tavw::xevent_data_buffer_t buffer(0x3, 4);
    tavw::evtiterator_t it(buffer);
    unsigned s;
    tavw::data_nb_t v;
    EXPECT_FALSE(it.next(0x3, s, v, 100));
    EXPECT_FALSE(it.left_for_later());
    buffer.signal(2).write_fast(blob_at(50, 1));
    EXPECT_FALSE(it.next(0x1, s, v, 40));
    EXPECT_FALSE(it.left_for_later()) << "only the signals read count";
    EXPECT_FALSE(it.next(0x3, s, v, 40));
    EXPECT_TRUE(it.left_for_later());
    EXPECT_TRUE(it.next(0x3, s, v, 50));
    EXPECT_FALSE(it.next(0x3, s, v, 50));
    EXPECT_FALSE(it.left_for_later());
}

TEST(queue, writes_without_a_queue_are_counted_not_lost_silently) {
    const uint64_t before = tavw::queue_stats().dropped;
    tavw::xevent_data_buffer_t none;
    none.signal(1).write_fast(blob_at(0, 1));
    tavw::xevent_data_buffer_t only_one(0x1, 8);
    only_one.signal(2).write_fast(blob_at(0, 1));
    EXPECT_EQ(tavw::queue_stats().dropped, before + 2);
    EXPECT_EQ(only_one.signal(1).size(), 0u);
}

// A value's count, read through the handle the way a derived class may name its member.
struct count_of_t : tavw::data_base_t {
    static int32_t of(const tavw::data_base_t& d) { return (d.*&count_of_t::rep_)->count; }
};

// A queue of n values whose first and last the caller also holds, so their counts show whether
// the queue still holds them.
struct held_queue_t {
    tavw::dataqueue_t queue{64};
    tavw::data_nb_t first = blob_at(0, 1), last;
    explicit held_queue_t(unsigned n) {
        queue.write_fast(first);
        for (unsigned i = 1; i + 1 < n; ++i)
            queue.write_fast(blob_at(i, 2));
        last = blob_at(n, 3);
        queue.write_fast(last);
    }
    bool holds(const tavw::data_nb_t& v) const { return count_of_t::of(v) > 1; }
};

// A watch holds its queue: a queue whose other handles all went stays whole for the watcher
// until the watch lets go.
TEST(queue, a_watch_keeps_its_queue_alive) {
    const tavw::data_nb_t value = blob_at(1, 1);
    watcher_t w;
    tavw::evtiterator_t* it = nullptr;
    {
        tavw::xevent_data_buffer_t buffer(0x1, 4);
        buffer.signal(1).write_fast(value);
        it = new tavw::evtiterator_t(buffer);
        it->watch(0x1, &w);
        it->event_data().set_signal(1, tavw::dataqueue_t()); // the table lets go of the queue
    }
    EXPECT_GT(count_of_t::of(value), 1) << "the watched queue still holds its value";
    delete it;
    EXPECT_EQ(count_of_t::of(value), 1) << "the watch let go, and the queue went";
}

TEST(queue, a_queue_dying_on_a_driven_fast_thread_is_released_over_several_cycles) {
    tavw::runtime_t::options_t o;
    o.mode = tavw::runtime_t::mode_t::driven;
    o.log_target = tavw::runtime_t::log_target_t::discard;
    tavw::runtime_t rt(o);
    const unsigned n = 10 * tavw::released_queues_t::share_values;
    held_queue_t q(n);
    struct drop_t {
        held_queue_t& q;
        bool held_after_drop = false;
    } drop{q};
    std::thread control([&] {
        tavw::runtime_t::context_t ctx(rt);
        tavw::tsd_fastcall(
            [](void* a, void*) {
                auto& d = *static_cast<drop_t*>(a);
                d.q.queue = tavw::dataqueue_t();
                d.held_after_drop = d.q.holds(d.q.first);
                return 0;
            },
            &drop, nullptr);
    });
    while (rt.stats().fastcalls_waiting == 0)
        std::this_thread::yield();
    unsigned cycles = 0;
    do
        rt.tick(++cycles * 1000);
    while (q.holds(q.last) && cycles < 100);
    control.join();
    EXPECT_TRUE(drop.held_after_drop) << "nothing is released before the cycle ends";
    EXPECT_FALSE(q.holds(q.first));
    EXPECT_FALSE(q.holds(q.last));
    // An eighth of what waits, and no less than the share, goes each cycle.
    EXPECT_GT(cycles, 1u);
    EXPECT_LE(cycles, n / tavw::released_queues_t::share_values);
}

TEST(queue, a_queue_dying_without_a_period_to_keep_is_released_in_one_go) {
    {
        held_queue_t q(100);
        q.queue = tavw::dataqueue_t(); // outside every runtime
        EXPECT_FALSE(q.holds(q.last));
    }
    {
        held_queue_t q(3 * tavw::released_queues_t::share_values);
        tavw::runtime_t rt; // manual: this thread is its fast thread, with no period to keep
        q.queue = tavw::dataqueue_t();
        EXPECT_TRUE(q.holds(q.last)) << "released when the cycle ends";
        rt.tick(1000);
        EXPECT_FALSE(q.holds(q.last));
    }
    held_queue_t q(3 * tavw::released_queues_t::share_values);
    {
        tavw::runtime_t rt;
        q.queue = tavw::dataqueue_t();
    } // the runtime's end releases what waits
    EXPECT_FALSE(q.holds(q.last));
}

} // namespace

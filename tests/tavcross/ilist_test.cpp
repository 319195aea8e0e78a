#include "tavcross/tavc_ilist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct item_t : tavc::element_t<0> {
    unsigned key = 0;
    unsigned id = 0;
};
using list_t = tavc::ilist_t<item_t, 0>;

// The members front to back, checked against the walk back to front.
std::vector<const item_t*> members(list_t& l) {
    std::vector<const item_t*> forward, backward;
    for (auto* x = l.head()->next(); !l.is_head(x); x = x->next())
        forward.push_back(list_t::item(x));
    for (auto* x = l.head()->prev(); !l.is_head(x); x = x->prev())
        backward.insert(backward.begin(), list_t::item(x));
    EXPECT_EQ(forward, backward) << "the links back agree with the links forward";
    return forward;
}

bool by_key(const item_t* a, const item_t* b) {
    return a->key < b->key;
}

TEST(ilist, splice_moves_every_member_to_the_end_in_order) {
    item_t items[5];
    list_t a, b;
    for (unsigned i = 0; i < 5; ++i)
        (i < 2 ? a : b).push_back(&items[i]);
    a.splice_back(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(members(a),
              (std::vector<const item_t*>{&items[0], &items[1], &items[2], &items[3], &items[4]}));
    b.splice_back(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(members(b).size(), 5u);
    a.splice_back(a); // an empty list into itself: nothing
    EXPECT_TRUE(a.empty());
}

// Sizes around the merge sort's halving and many equal keys, against a sort by key and then by
// the order of adding.
TEST(ilist, sort_orders_by_key_and_keeps_equal_ones_in_order) {
    std::mt19937 rng(7);
    for (unsigned n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<item_t> items(n);
        list_t l;
        for (unsigned i = 0; i < n; ++i) {
            items[i].key = unsigned(rng() % 10);
            items[i].id = i;
            l.push_back(&items[i]);
        }
        std::vector<const item_t*> want;
        for (const item_t& x : items)
            want.push_back(&x);
        // Stable: equal keys in the order they were added.
        std::sort(want.begin(), want.end(), [](const item_t* a, const item_t* b) {
            return a->key != b->key ? a->key < b->key : a->id < b->id;
        });
        l.sort(by_key);
        EXPECT_EQ(members(l), want);
    }
}

TEST(ilist, merge_of_two_ordered_lists_puts_this_lists_equal_members_first) {
    item_t items[6];
    const unsigned keys[6] = {1, 3, 3, 2, 3, 5};
    list_t a, b;
    for (unsigned i = 0; i < 6; ++i) {
        items[i].key = keys[i];
        (i < 3 ? a : b).push_back(&items[i]);
    }
    a.merge(b, by_key);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(members(a), (std::vector<const item_t*>{&items[0], &items[3], &items[1], &items[2],
                                                      &items[4], &items[5]}));
    list_t empty;
    empty.merge(a, by_key);
    EXPECT_EQ(members(empty).size(), 6u);
    EXPECT_TRUE(a.empty());
}

} // namespace

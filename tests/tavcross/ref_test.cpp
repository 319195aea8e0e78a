#include "tavcross/tavc_ref.h"

#include <gtest/gtest.h>

namespace {

struct probe_t : tavc::counted_t {
    explicit probe_t(int* gone) : gone_(gone) {}
    ~probe_t() override { ++*gone_; }
    int* gone_;
    int value = 7;
};

struct shared_probe_t : tavc::atomic_counted_t {
    explicit shared_probe_t(int* gone) : gone_(gone) {}
    ~shared_probe_t() override { ++*gone_; }
    int* gone_;
};

TEST(ref, last_holder_deallocates_once) {
    int gone = 0;
    {
        auto a = tavc::ref_t<probe_t>::from_given(new probe_t(&gone));
        EXPECT_EQ(a->refcount(), 1);
        tavc::ref_t<probe_t> b = a;
        EXPECT_EQ(a->refcount(), 2);
        a.clear();
        EXPECT_EQ(gone, 0);
        EXPECT_EQ(b->value, 7);
        tavc::ref_t<probe_t> c = std::move(b);
        EXPECT_FALSE(b.isvalid());
        EXPECT_EQ(c->refcount(), 1);
    }
    EXPECT_EQ(gone, 1);
}

TEST(ref, reassignment_drops_the_old_target) {
    int gone = 0;
    auto a = tavc::ref_t<shared_probe_t>::from_given(new shared_probe_t(&gone));
    auto b = tavc::ref_t<shared_probe_t>::from_given(new shared_probe_t(&gone));
    a = b;
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(b->refcount(), 2);
    auto& same = a;
    a = same;
    EXPECT_EQ(b->refcount(), 2);
}

TEST(ref, lent_pointer_adds_a_reference) {
    int gone = 0;
    auto* raw = new probe_t(&gone);
    {
        auto lent = tavc::ref_t<probe_t>::from_lent(raw);
        EXPECT_EQ(raw->refcount(), 2);
    }
    EXPECT_EQ(gone, 0);
    raw->decref();
    EXPECT_EQ(gone, 1);
}

struct empty_access_case {
    const char* name;
    void (*access)(const tavc::ref_t<probe_t>&);
    const char* report;
};

TEST(ref_death, empty_handle_access_reports_the_accessor_line) {
    const empty_access_case cases[] = {
        {"arrow", [](const tavc::ref_t<probe_t>& r) { (void)r->value; },
         "assertion failure: ptr_ ./tavcross/tavc_ref.h:46"},
        {"star", [](const tavc::ref_t<probe_t>& r) { (void)(*r).value; },
         "assertion failure: ptr_ ./tavcross/tavc_ref.h:47"},
        {"ptr", [](const tavc::ref_t<probe_t>& r) { (void)r.ptr(); },
         "assertion failure: ptr_ ./tavcross/tavc_ref.h:48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavc::ref_t<probe_t> empty;
        EXPECT_DEATH(c.access(empty), c.report);
    }
}

TEST(atomic, add_and_compare_and_swap_follow_the_platform_contract) {
    volatile int32_t v = 5;
    EXPECT_EQ(OSAtomicAdd32(3, &v), 8);
    EXPECT_EQ(OSAtomicAdd32(-8, &v), 0);
    EXPECT_TRUE(OSAtomicCompareAndSwap32Barrier(0, 1, &v));
    EXPECT_FALSE(OSAtomicCompareAndSwap32Barrier(0, 2, &v));
    EXPECT_EQ(v, 1);
}

} // namespace

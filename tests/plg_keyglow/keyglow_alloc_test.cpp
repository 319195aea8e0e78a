// What the lighting agent asks of the system on the fast thread, counted by interposing the
// global allocator and the mutex lock in this test program: per note in steady state, one
// allocation on a note-on (the held note's list node) and none otherwise, no pool fallback, no
// lock; and with no event in progress the agent's clock sink receives no tick.
#include "keyglow/keyglow.h"

#include "counting_sink.h"
#include "flow_fixture.h"
#include "running_runtime.h"
#include "tavcross/tavc_fastalloc.h"
#include "tavcross/tavc_thread_posix.h"
#include "tavw/tavw_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace {
std::atomic<uint64_t> fast_allocations{0}, fast_locks{0};
} // namespace

void* operator new(std::size_t size) {
    if (tavw::on_fast_thread())
        fast_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using lock_fn = int (*)(pthread_mutex_t*);
    static lock_fn real = reinterpret_cast<lock_fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (tavw::on_fast_thread())
        fast_locks.fetch_add(1, std::memory_order_relaxed);
    return real(m);
}

namespace {

using flowtest::counting_sink_t;

tavw::runtime_t::options_t discarding(tavw::runtime_t::mode_t mode) {
    tavw::runtime_t::options_t o;
    o.mode = mode;
    o.log_target = tavw::runtime_t::log_target_t::discard;
    return o;
}

struct counts_t {
    uint64_t allocations, locks, fallbacks;
};
counts_t now() {
    return {fast_allocations.load(), fast_locks.load(), tavc::nb_stats().fallbacks};
}

TEST(keyglow_fast_thread, per_note_one_allocation_on_note_on_and_nothing_else) {
    tavw::runtime_t rt(discarding(tavw::runtime_t::mode_t::manual));
    counting_sink_t down(rt.domain());
    keyglow_plg::keyglow_t agent(rt.domain(), tavw::cookie_t(&down), 88);
    for (unsigned k = 1; k <= 88; ++k)
        agent.set_note_for_key(k, k + 20, k == 88);
    agent.set_channel_color(1, 1);
    flowtest::upstream_t up(rt.domain(), agent.cookie());
    up.open("1");
    up.start("1", 1, 0);
    const std::vector<std::vector<unsigned char>> on = {{0x90, 60, 100}, {0x90, 64, 100}},
                                                  off = {{0x80, 60, 0}, {0x80, 64, 0}};
    unsigned long long t = 0;
    auto play = [&](const std::vector<unsigned char>& m) {
        up.write("1", 1, ++t, m);
        rt.tick(t);
    };
    for (int i = 0; i < 2; ++i) // first entries of the maps, first blocks of the pools
        for (size_t n = 0; n < on.size(); ++n) {
            play(on[n]);
            play(off[n]);
        }
    const uint64_t frames_before = down.items;
    for (int i = 0; i < 100; ++i)
        for (size_t n = 0; n < on.size(); ++n) {
            counts_t a = now();
            play(on[n]);
            counts_t b = now();
            play(off[n]);
            counts_t c = now();
            ASSERT_EQ(b.allocations - a.allocations, 1u) << "a note-on takes the held note's node";
            ASSERT_EQ(c.allocations - b.allocations, 0u) << "a note-off takes nothing";
            ASSERT_EQ(c.locks - a.locks, 0u);
            ASSERT_EQ(c.fallbacks - a.fallbacks, 0u);
        }
    EXPECT_EQ(down.items - frames_before, 400u) << "every note changed one key";
    up.end("1", ++t);
}

TEST(keyglow_fast_thread, idle_agent_receives_no_tick) {
    tavw::runtime_t rt(discarding(tavw::runtime_t::mode_t::manual));
    counting_sink_t down(rt.domain());
    keyglow_plg::keyglow_t agent(rt.domain(), tavw::cookie_t(&down), 8);
    flowtest::upstream_t up(rt.domain(), agent.cookie());
    up.open("1");
    // Three sinks: the upstream and the counter always tick, the agent only during an event.
    auto sink_ticks_over = [&](unsigned long long from_ms, unsigned long long to_ms) {
        const uint64_t before = rt.domain()->sink_ticks();
        for (unsigned long long ms = from_ms; ms < to_ms; ++ms)
            rt.tick(ms * 1000);
        return rt.domain()->sink_ticks() - before;
    };
    EXPECT_EQ(sink_ticks_over(1, 101), 200u) << "idle: the agent is not ticked";
    up.start("1", 1, 101000);
    EXPECT_EQ(sink_ticks_over(101, 201), 300u) << "an event in progress: the agent ticks";
    up.end("1", 201000);
    EXPECT_EQ(sink_ticks_over(201, 301), 200u) << "idle again";
}

class keyglow_fast_thread_running : public flowtest::real_and_driven_test {};
INSTANTIATE_TEST_SUITE_P(modes, keyglow_fast_thread_running,
                         ::testing::ValuesIn(flowtest::running_modes), flowtest::mode_case_name);

TEST_P(keyglow_fast_thread_running, stream_allocates_only_held_note_nodes) {
    if (!tavc::nb_pools_enabled())
        GTEST_SKIP() << "pools are switched off in this build";
    flowtest::running_runtime_t running(discarding(mode()));
    tavw::runtime_t& rt = running.rt;
    counting_sink_t down(rt.domain());
    keyglow_plg::keyglow_t agent(rt.domain(), tavw::cookie_t(&down), 88);
    for (unsigned k = 1; k <= 88; ++k)
        agent.set_note_for_key(k, k + 20, k == 88);
    agent.set_channel_color(1, 1);
    // Writes a pair of notes each tick from a fixed table, on the fast thread.
    struct player_t : tavw::clocksink_t {
        tavw::event_data_source_real_t source{tavw::makepath("1")};
        tavw::wire_ctl_t control;
        tavw::xevent_data_buffer_t buffer;
        unsigned pairs = 0;
        unsigned wanted = 0;
        void clocksink_ticked(unsigned long long, unsigned long long to) override {
            if (pairs >= wanted)
                return;
            const unsigned char on[3] = {0x90, 60, 100}, off[3] = {0x80, 60, 0};
            buffer.signal(1).write_fast(tavw::makeblob_nb(to, on, 3));
            buffer.signal(1).write_fast(tavw::makeblob_nb(to, off, 3));
            ++pairs;
        }
    } player;
    tavw::root_ctl_t ctl;
    ctl.connect(agent.cookie());
    ctl.connect_wire(player.control, player.source);
    rt.domain()->sink(&player, "player");
    player.tick_enable(false);
    ctl.set_clock(&player);
    tavw::run_on_fast_thread([&] {
        player.buffer = tavw::xevent_data_buffer_t(1, 128);
        player.source.event_start(1, tavw::makenull_nb(tavw::tsd_time()), player.buffer);
        player.wanted = 20; // warm up
    });
    // Counted in ticks rather than time, since a driven cycle is far shorter than a real period:
    // two more ticks carry the last pair through the agent to the counter.
    auto wait_for = [&](unsigned pairs) {
        for (unsigned done = 0; done < pairs;) {
            tavc::sleep_us(1000);
            tavw::run_on_fast_thread([&] { done = player.pairs; });
        }
        const uint64_t settled = rt.domain()->ticks() + 2;
        while (rt.domain()->ticks() < settled)
            tavc::sleep_us(1000);
    };
    wait_for(20);
    counts_t a = now();
    tavw::run_on_fast_thread([&] { player.wanted = 520; });
    wait_for(520);
    counts_t b = now();
    uint64_t frames = 0;
    tavw::run_on_fast_thread([&] {
        frames = down.items;
        player.tick_disable();
        player.source.event_end(tavw::tsd_time());
    });
    EXPECT_EQ(b.allocations - a.allocations, 500u) << "one node per note-on";
    EXPECT_EQ(b.locks - a.locks, 0u);
    EXPECT_EQ(b.fallbacks - a.fallbacks, 0u);
    EXPECT_EQ(frames, 1040u);
}

} // namespace

// The live feeder between a port's thread and the agent, on a manual runtime: what the port
// delivers is normalised into the channel messages the agent lights keys from.
#include "keyglow_host/live_feeder.h"
#include "keyglow_host/session.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace keyglow_host {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// Piano layout: note 60 is key 40. Channel 1 lights green (1), channel 2 red (3).
constexpr unsigned key_of_60 = 39, key_of_62 = 41, key_of_64 = 43;

class live_feeder : public ::testing::Test {
protected:
    void make(size_t ring_records = 8192, unsigned per_tick = 128,
              unsigned long long budget_us = 0) {
        session_.begin(keyglow_core::lighting_settings_t{}, 1);
        feeder_ = &session_.feed_from<live_feeder_t>("live midi", session_.source(), 0u,
                                                     ring_records, per_tick, budget_us);
    }

    void push(const bytes_t& message) { feeder_->push(message.data(), message.size()); }
    void tick() { session_.runtime().tick(now_ += 1000); }
    // The keys as the latest matrix shows them.
    bytes_t keys() const { return frames_.empty() ? bytes_t(88, 0) : frames_.back(); }
    static bytes_t lit(std::initializer_list<std::pair<unsigned, std::uint8_t>> keys) {
        bytes_t m(88, 0);
        for (auto [k, c] : keys)
            m[k] = c;
        return m;
    }

    std::vector<bytes_t> frames_;
    session_t session_{tavw::runtime_t::mode_t::manual,
                       [this](const keyglow_core::led_frame_t& f) { frames_.push_back(f.bytes); },
                       nullptr};
    live_feeder_t* feeder_ = nullptr; // the session's
    uint64_t now_ = 0;
};

TEST_F(live_feeder, normalises_what_the_port_delivers) {
    bytes_t long_sysex = {0xF0, 0x7D};
    for (int i = 0; i < 20; ++i) // note-like data bytes, over several records
        long_sysex.insert(long_sysex.end(), {0x3C, 0x64});
    long_sysex.push_back(0xF7);
    struct row_t {
        const char* what;
        std::vector<bytes_t> messages;
        bytes_t shown;
        uint64_t sent;
    };
    const row_t rows[] = {
        {"a note-on", {{0x90, 0x3C, 0x64}}, lit({{key_of_60, 1}}), 1},
        {"channel 2", {{0x91, 0x3C, 0x64}}, lit({{key_of_60, 3}}), 1},
        {"running status over messages",
         {{0x90, 0x3C, 0x64}, {0x3E, 0x64}},
         lit({{key_of_60, 1}, {key_of_62, 1}}),
         2},
        {"a note-on of velocity 0 ends the note", {{0x90, 0x3C, 0x64}, {0x3C, 0x00}}, lit({}), 2},
        {"real-time bytes alone and inside a message",
         {{0xF8}, {0xFE}, {0x90, 0xF8, 0x3C, 0xFA, 0x64}},
         lit({{key_of_60, 1}}),
         1},
        {"SysEx is skipped and stray data after it dropped",
         {{0xF0, 0x7D, 0x3C, 0x64, 0xF7}, {0x3E, 0x64}},
         lit({}),
         0},
        {"SysEx across records cancels running status",
         {{0x90, 0x3C, 0x64}, long_sysex, {0x3E, 0x64}, {0x90, 0x40, 0x64}},
         lit({{key_of_60, 1}, {key_of_64, 1}}),
         2},
        {"two-byte messages keep their running status",
         {{0xC0, 0x05}, {0x06}, {0x90, 0x40, 0x64}},
         lit({{key_of_64, 1}}),
         3},
        {"a message split over two deliveries", {{0x90}, {0x3C}, {0x64}}, lit({{key_of_60, 1}}), 1},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        frames_.clear();
        make();
        for (const bytes_t& m : r.messages)
            push(m);
        tick();
        EXPECT_EQ(keys(), r.shown);
        EXPECT_EQ(feeder_->sent(), r.sent);
        EXPECT_EQ(feeder_->dropped(), 0u);
        session_.destroy_agent();
    }
}

// Messages carry their own times (a JACK cycle's frames); a time outside the tick, or before the
// message ahead of it, is kept inside the tick and in order, so every message still lights.
TEST_F(live_feeder, with_the_sustain_pedal_counted_a_released_key_stays_lit_until_it_comes_up) {
    make();
    feeder_->set_sustain(true);
    push({0xB0, 64, 127});
    push({0x90, 0x3C, 0x64});
    tick();
    push({0x80, 0x3C, 0x00});
    tick();
    EXPECT_EQ(keys(), lit({{key_of_60, 1}})) << "the pedal holds the note";
    push({0xB0, 64, 0});
    tick();
    EXPECT_EQ(keys(), bytes_t(88, 0));

    feeder_->set_sustain(false);
    push({0xB0, 64, 127});
    push({0x90, 0x3C, 0x64});
    push({0x80, 0x3C, 0x00});
    tick();
    EXPECT_EQ(keys(), bytes_t(88, 0)) << "without --sustain the pedal changes nothing";
}

TEST_F(live_feeder, messages_at_their_own_times_stay_within_the_tick_and_in_order) {
    make();
    tick(); // the tick below spans 1000..2000
    const std::pair<std::uint8_t, uint64_t> at[] = {
        {60, 1500}, {62, 1200}, {64, 10}, {65, 99999}, {67, live_feeder_t::at_tick}};
    for (auto [note, time] : at) {
        const bytes_t on = {0x90, note, 0x64};
        feeder_->push(on.data(), on.size(), time);
    }
    tick();
    EXPECT_EQ(feeder_->sent(), 5u);
    EXPECT_EQ(keys(), lit({{key_of_60, 1}, {key_of_62, 1}, {key_of_64, 1}, {44, 1}, {46, 1}}));
}

TEST_F(live_feeder, full_ring_drops_messages_and_counts_them) {
    make(4);
    for (std::uint8_t note : bytes_t{60, 62, 64, 65, 67, 69})
        push({0x90, note, 0x64});
    // A long message whose first record finds no room leaves nothing of itself behind.
    push(bytes_t(40, 0x3C));
    EXPECT_EQ(feeder_->dropped(), 3u);
    tick();
    EXPECT_EQ(feeder_->sent(), 4u);
    EXPECT_EQ(keys(), lit({{key_of_60, 1}, {key_of_62, 1}, {key_of_64, 1}, {44, 1}}));
    // Room again once the fast thread has taken what was queued.
    push({0x80, 60, 0});
    tick();
    EXPECT_EQ(keys(), lit({{key_of_62, 1}, {key_of_64, 1}, {44, 1}}));
}

// The source renews the feeder's event as it does every host path's: before the first message
// of a later tick once the event holds its share, here 4.
TEST_F(live_feeder, renews_the_event_while_notes_are_held) {
    make();
    session_.source().renew_after(4);
    const auto renewals = [this] { return session_.source().renewals(); };
    for (int i = 0; i < 3; ++i) {
        push({0x90, 60, 0x64});
        push({0x80, 60, 0});
    }
    tick();
    tick();
    EXPECT_EQ(renewals(), 0u) << "renewed before a later tick's first message, not in between";
    EXPECT_EQ(keys(), lit({}));
    // Five notes held across two renewals: the keys stay lit and the agent still holds them.
    for (std::uint8_t note : bytes_t{60, 62, 64, 65, 67})
        push({0x90, note, 0x64});
    tick();
    EXPECT_EQ(renewals(), 1u);
    const bytes_t held = lit({{key_of_60, 1}, {key_of_62, 1}, {key_of_64, 1}, {44, 1}, {46, 1}});
    EXPECT_EQ(keys(), held);
    const size_t frames = frames_.size();
    push({0xB0, 7, 100}); // lights nothing
    tick();
    EXPECT_EQ(renewals(), 2u);
    EXPECT_EQ(frames_.size(), frames) << "a renewal shows nothing new";
    EXPECT_EQ(session_.source().notes_on(), 5u);
    // A new channel colour re-applies every note the agent holds.
    session_.agent().set_channel_color(1, 3);
    tick();
    EXPECT_EQ(keys(), lit({{key_of_60, 3}, {key_of_62, 3}, {key_of_64, 3}, {44, 3}, {46, 3}}));
    for (std::uint8_t note : bytes_t{60, 62, 64})
        push({0x80, note, 0});
    tick();
    push({0x80, 70, 0}); // a note that is not on: the next message, after a renewal
    tick();
    EXPECT_EQ(renewals(), 3u);
    EXPECT_EQ(keys(), lit({{44, 3}, {46, 3}}));
    // The end lets go of the notes still held, on the newest event.
    session_.source().release_all(now_);
    tick();
    EXPECT_EQ(keys(), lit({}));
    EXPECT_EQ(session_.source().notes_on(), 0u);
}

// A port sending faster than the fast thread may take: each tick takes its share, the rest waits
// in the ring, and what overflows the ring is counted, never lost unseen.
TEST_F(live_feeder, a_tick_takes_its_share_and_the_rest_waits) {
    make(16, 5);
    for (int i = 0; i < 20; ++i)
        push({uint8_t(i % 2 ? 0x80 : 0x90), 60, 0x64});
    EXPECT_EQ(feeder_->dropped(), 4u);
    const uint64_t expected_sent[] = {5, 10, 15, 16, 16};
    for (uint64_t sent : expected_sent) {
        tick();
        EXPECT_EQ(feeder_->sent(), sent);
    }
    EXPECT_EQ(feeder_->held_back(), 3u);
    EXPECT_EQ(feeder_->sent() + feeder_->dropped(), 20u);
    EXPECT_EQ(keys(), lit({}));
}

// With a budget, a tick takes what fits in it at the cost a record had in the last timed cycle:
// the cycle's time is set here as a real runtime sets it after each cycle.
TEST_F(live_feeder, a_budget_fits_each_tick_to_the_last_cycles_cost) {
    make(4096, 0, 500);
    auto push_notes = [this](int count) {
        for (int i = 0; i < count; ++i)
            push({uint8_t(i % 2 ? 0x80 : 0x90), 60, 0x64});
    };
    auto taken_after = [this](unsigned long long last_cycle_us) {
        session_.runtime().domain()->set_last_cycle_us(last_cycle_us);
        const uint64_t before = feeder_->sent();
        tick();
        return feeder_->sent() - before;
    };
    push_notes(2000);
    EXPECT_EQ(taken_after(0), 2000u) << "no cost known yet: no limit but the share (none here)";
    push_notes(2000);
    const struct {
        const char* what;
        unsigned long long last_cycle_us;
        uint64_t taken;
    } rows[] = {
        {"2000 records took 4000 us: 250 fit in 500 us", 4000, 250},
        {"250 took 2500 us: a slower cycle takes fewer", 2500, 50},
        {"50 took 50000 us: never fewer than the floor, so input still moves", 50000,
         live_feeder_t::budget_floor},
        {"16 took 16 us: a fast cycle takes more again", 16, 500},
        {"an untimed cycle keeps the cost it knew", 0, 500},
    };
    for (const auto& row : rows)
        EXPECT_EQ(taken_after(row.last_cycle_us), row.taken) << row.what;
    EXPECT_EQ(feeder_->dropped(), 0u);
    EXPECT_EQ(feeder_->held_back(), 5u);
}

// A host whose cycle changes sets the budget as it runs: the next tick fits to it, and no
// budget leaves the share alone (none here) to limit a tick.
TEST_F(live_feeder, a_budget_set_while_running_holds_from_the_next_tick) {
    make(8192, 0, 0);
    auto taken_after = [this](unsigned long long last_cycle_us) {
        for (int i = 0; i < 2000; ++i)
            push({uint8_t(i % 2 ? 0x80 : 0x90), 60, 0x64});
        session_.runtime().domain()->set_last_cycle_us(last_cycle_us);
        const uint64_t before = feeder_->sent();
        tick();
        return feeder_->sent() - before;
    };
    EXPECT_EQ(taken_after(4000), 2000u) << "no budget: every record there is";
    const struct {
        const char* what;
        unsigned long long budget_us, last_cycle_us;
        uint64_t taken;
    } rows[] = {
        {"a budget of 500 us: 2000 records took 4000 us, 250 fit", 500, 4000, 250},
        {"twice the budget at the same cost, twice the records", 1000, 500, 500},
        {"the budget gone: all that waits, the two ticks' rest and 2000 more", 0, 1000, 5250},
    };
    for (const auto& row : rows) {
        feeder_->set_budget_us(row.budget_us);
        EXPECT_EQ(taken_after(row.last_cycle_us), row.taken) << row.what;
    }
    EXPECT_EQ(feeder_->dropped(), 0u);
}

TEST_F(live_feeder, held_notes_are_released_at_the_end) {
    make();
    push({0x90, 60, 0x64});
    push({0x91, 64, 0x64});
    tick();
    EXPECT_EQ(session_.source().notes_on(), 2u);
    session_.source().release_all(now_);
    tick();
    EXPECT_EQ(keys(), lit({}));
    EXPECT_EQ(session_.source().notes_on(), 0u);
}

// The port's thread pushes while the fast thread ticks; every message arrives, in order.
TEST_F(live_feeder, another_thread_pushes_while_the_fast_thread_ticks) {
    make();
    constexpr int rounds = 500;
    std::atomic<bool> done{false};
    std::thread port([this, &done] {
        for (int i = 0; i < rounds; ++i) {
            const std::uint8_t note = std::uint8_t(21 + i % 88);
            const bytes_t on = {0x90, note, 0x64}, off = {0x80, note, 0};
            feeder_->push(on.data(), on.size());
            feeder_->push(off.data(), off.size());
        }
        done.store(true);
    });
    while (!done.load())
        tick();
    port.join();
    // A tick takes at most its share: a few more take what is left.
    for (int i = 0; i < 2 * rounds / 128 + 1; ++i)
        tick();
    EXPECT_EQ(feeder_->dropped(), 0u);
    EXPECT_EQ(feeder_->sent(), 2u * rounds);
    EXPECT_EQ(keys(), lit({}));
    EXPECT_EQ(session_.source().notes_on(), 0u);
}

} // namespace
} // namespace keyglow_host

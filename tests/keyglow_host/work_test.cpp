// What a run costs, counted instead of timed: a tick reads only the wires with a matrix to read,
// and renewing events costs in proportion to the messages, however many wires are open.
#include "keyglow_core/output/led_output.h"
#include "keyglow_host/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keyglow_host {
namespace {

namespace kc = keyglow_core;

struct run_t {
    std::string lines; // every matrix, as JSON lines
    uint64_t frames = 0;
    uint64_t wires_read = 0;
    uint64_t renewals = 0;
};

// The schedule through a session of wires wires in manual mode, a tick at each new time, then
// the end; renew as the source is told (none: as it does unasked).
run_t run(unsigned wires, const std::vector<scheduled_message_t>& schedule,
          std::optional<uint64_t> renew = std::nullopt) {
    run_t r;
    session_t session(
        tavw::runtime_t::mode_t::manual,
        [&r](const kc::led_frame_t& f) {
            r.lines += kc::jsonl_line(f);
            ++r.frames;
        },
        nullptr);
    session.begin(kc::lighting_settings_t{}, wires);
    if (renew)
        session.source().renew_after(*renew);
    session.source().load(schedule, 1.0);
    session.runtime().tick(0);
    uint64_t last = 0;
    for (const scheduled_message_t& m : schedule)
        if (m.time_us > last)
            session.runtime().tick(last = m.time_us);
    session.runtime().tick(last + 1000);
    r.wires_read = session.controller().wires_read();
    r.renewals = session.source().renewals();
    session.finish();
    session.runtime().tick(last + 2000);
    return r;
}

scheduled_message_t note(uint64_t time, unsigned wire, bool on, unsigned key) {
    return {time, uint16_t(wire), 3, {uint8_t(on ? 0x90 : 0x80), uint8_t(21 + key % 88), 100}};
}

// The file that once took minutes: a track per note, each on its own wire, a note every half
// millisecond. Visiting every wire every tick read 3,000 wires in each of 3,040 ticks.
TEST(work, a_tick_reads_only_the_wires_with_a_matrix_to_read) {
    constexpr unsigned wires = 3000;
    constexpr unsigned held = 40; // half-millisecond steps a note lasts
    std::vector<scheduled_message_t> schedule;
    for (unsigned i = 0; i < wires + held; ++i) {
        if (i >= held)
            schedule.push_back(note(500 * uint64_t(i), i - held, false, i - held));
        if (i < wires)
            schedule.push_back(note(500 * uint64_t(i), i, true, i));
    }
    const run_t r = run(wires, schedule);
    EXPECT_EQ(r.frames, 2u * wires) << "each note lights its key and lets it go";
    // A wire is read when its event starts and when a matrix comes, no more.
    EXPECT_LE(r.wires_read, r.frames + wires);
}

// Many wires open, most messages on the first, chords across wires in a tick (the order in which
// the agent reads the wires shows in their matrices).
std::vector<scheduled_message_t> busy_first_wire(unsigned wires, unsigned messages) {
    std::vector<scheduled_message_t> schedule;
    for (uint64_t tick = 1; schedule.size() < messages; ++tick) {
        const uint64_t t = tick * 100;
        schedule.push_back(note(t, 0, tick % 2, unsigned(tick / 2 % 40)));
        const unsigned chord = unsigned(tick / 8 % 40) + 40;
        if (tick % 8 == 0 || tick % 8 == 4) {
            schedule.push_back(note(t, wires - 1, tick % 8 == 0, chord));
            schedule.push_back(note(t, wires / 2, tick % 8 == 0, chord + 1));
        }
    }
    return schedule;
}

TEST(work, renewals_cost_in_proportion_to_the_messages_and_change_no_matrix) {
    constexpr unsigned wires = 512, messages = 40000;
    const std::vector<scheduled_message_t> schedule = busy_first_wire(wires, messages);
    const run_t unasked = run(wires, schedule);
    const run_t never = run(wires, schedule, 0);
    const run_t often = run(wires, schedule, 16);
    EXPECT_EQ(never.renewals, 0u);
    EXPECT_GE(unasked.renewals, 1u) << "the events are still renewed";
    // Renewing every open wire each time one wire's event was full cost 512 wires every 4,096
    // messages on the busy one.
    EXPECT_LE(unasked.renewals * wires, messages / 32);
    EXPECT_GT(often.renewals, 100u);
    EXPECT_EQ(unasked.lines, never.lines);
    EXPECT_EQ(often.lines, never.lines);
    EXPECT_GT(never.frames, uint64_t(messages) / 2);
}

} // namespace
} // namespace keyglow_host

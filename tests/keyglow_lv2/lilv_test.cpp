// The plug-in in a host inside the test's process: the output for notes and controls, frames,
// the SysEx protocol, the state through lilv, and instances side by side.
#include "lilv_host.h"
#include "scratch_dir.h"

#include "keyglow_core/output/led_protocol.h"
#include "tavcross/tavc_fastalloc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace lv2test {
namespace {

using keyglow_core::decode_sysex_leds;

bytes_t on(unsigned channel, unsigned note) {
    return {std::uint8_t(0x90 | (channel - 1)), std::uint8_t(note), 100};
}
bytes_t off(unsigned channel, unsigned note) {
    return {std::uint8_t(0x80 | (channel - 1)), std::uint8_t(note), 0};
}
bytes_t led(unsigned note, unsigned color) {
    return {0x90, std::uint8_t(note), std::uint8_t(color)};
}

std::vector<bytes_t> bytes_of(const std::vector<event_t>& events) {
    std::vector<bytes_t> out;
    for (const event_t& e : events)
        out.push_back(e.bytes);
    return out;
}

class lv2_plugin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(world.plugin(), nullptr) << "bundle " KEYGLOW_LV2_BUNDLE; }
    world_t world;
};

struct lighting_case_t {
    const char* name;
    std::vector<std::pair<const char*, float>> controls;
    std::vector<bytes_t> input;
    std::vector<bytes_t> leds;
};

class lighting_cases : public lv2_plugin, public ::testing::WithParamInterface<lighting_case_t> {};

TEST_P(lighting_cases, notes_light_the_keys_of_their_layout_in_their_channels_colours) {
    const lighting_case_t& c = GetParam();
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    for (const auto& [symbol, value] : c.controls)
        p.set(symbol, value);
    EXPECT_EQ(bytes_of(p.run({})), std::vector<bytes_t>{}) << "a fresh instance is dark";
    std::vector<event_t> input;
    for (const bytes_t& b : c.input)
        input.push_back({0, b});
    EXPECT_EQ(bytes_of(p.run(input)), c.leds);
}

INSTANTIATE_TEST_SUITE_P(
    cases, lighting_cases,
    ::testing::Values(
        lighting_case_t{"piano_channel_1_green", {}, {on(1, 60)}, {led(60, 1)}},
        lighting_case_t{"channel_2_red", {}, {on(2, 64)}, {led(64, 3)}},
        lighting_case_t{"channel_colour_control", {{"channel_3", 3}}, {on(3, 62)}, {led(62, 3)}},
        lighting_case_t{"piano_has_no_key_below_a0", {}, {on(1, 20), on(1, 21)}, {led(21, 1)}},
        lighting_case_t{"first_note_layout_and_key_count",
                        {{"layout", 1}, {"first_note", 36}, {"keys", 25}},
                        {on(1, 35), on(1, 36), on(1, 60), on(1, 61)},
                        {led(36, 1), led(60, 1)}},
        lighting_case_t{
            "transpose_moves_the_light", {{"transpose", 12}}, {on(1, 48)}, {led(60, 1)}},
        lighting_case_t{"disabled_shows_nothing", {{"enable", 0}}, {on(1, 60)}, {}},
        lighting_case_t{"midi_silenced_by_priority", {{"midi_prio", 4}}, {on(1, 60)}, {}},
        lighting_case_t{"non_note_messages_are_ignored",
                        {},
                        {{0xB0, 64, 127}, {0xF0, 0x7E, 0xF7}, {0xFE}, on(1, 60)},
                        {led(60, 1)}}),
    [](const ::testing::TestParamInfo<lighting_case_t>& info) { return info.param.name; });

TEST_F(lv2_plugin, the_leds_of_an_event_leave_at_its_frame) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    const std::vector<event_t> got = p.run({{0, on(1, 60)}, {17, on(2, 62)}, {200, off(1, 60)}});
    const std::vector<event_t> want = {{0, led(60, 1)}, {17, led(62, 3)}, {200, led(60, 0)}};
    EXPECT_EQ(got, want);
}

TEST_F(lv2_plugin, a_control_change_reaches_the_output_in_the_cycle_it_is_seen) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(bytes_of(p.run({{0, on(1, 60)}})), (std::vector<bytes_t>{led(60, 1)}));
    p.set("transpose", 2);
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(60, 0), led(62, 1)}));
    p.set("channel_1", 2);
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(62, 2)}));
}

TEST_F(lv2_plugin, a_scale_lights_its_notes_and_priorities_decide_over_a_held_note) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    p.set("scale_root", 2);
    p.set("scale_mode", 4); // D dorian: D E F G A B C
    p.set("scale_color", 3);
    std::vector<bytes_t> want;
    for (unsigned note = 21; note <= 108; ++note) {
        const unsigned pc = note % 12;
        if (pc == 2 || pc == 4 || pc == 5 || pc == 7 || pc == 9 || pc == 11 || pc == 0)
            want.push_back(led(note, 3));
    }
    EXPECT_EQ(bytes_of(p.run({})), want);
    // MIDI behind direct notes: C keeps the scale's red, C# (not in the scale) shows green.
    p.set("midi_prio", 3);
    EXPECT_EQ(bytes_of(p.run({{0, on(1, 60)}, {0, on(1, 61)}})),
              (std::vector<bytes_t>{led(61, 1)}));
    p.set("midi_prio", 1);
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(60, 1)}));
}

TEST_F(lv2_plugin, the_sysex_protocol_sends_the_whole_matrix_and_a_switch_darkens_first) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    p.set("led_protocol", 1);
    p.set("keys", 61);
    p.set("layout", 1);
    p.set("first_note", 36);
    const std::vector<event_t> got = p.run({{5, on(2, 40)}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, 5);
    const auto matrix = decode_sysex_leds(got[0].bytes);
    ASSERT_TRUE(matrix);
    std::vector<std::uint8_t> want(61, 0);
    want[40 - 36] = 3;
    EXPECT_EQ(*matrix, want);
    // To notes: the SysEx way dark, then the held key as a note message.
    p.set("led_protocol", 0);
    const std::vector<event_t> back = p.run({});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(decode_sysex_leds(back[0].bytes), std::vector<std::uint8_t>(61, 0));
    EXPECT_EQ(back[1].bytes, led(40, 3));
}

TEST_F(lv2_plugin, messages_that_do_not_fit_the_output_go_out_in_later_cycles) {
    // Room for two note messages a cycle.
    plugin_t p(world, 48000, sizeof(LV2_Atom) + sizeof(LV2_Atom_Sequence_Body) + 2 * 24);
    ASSERT_TRUE(p.ok());
    std::vector<event_t> chord;
    for (unsigned n = 60; n < 65; ++n)
        chord.push_back({0, on(1, n)});
    std::vector<bytes_t> all;
    for (const event_t& e : p.run(chord))
        all.push_back(e.bytes);
    EXPECT_EQ(all.size(), 2u);
    for (int cycle = 0; cycle < 3; ++cycle)
        for (const event_t& e : p.run({}))
            all.push_back(e.bytes);
    EXPECT_EQ(all,
              (std::vector<bytes_t>{led(60, 1), led(61, 1), led(62, 1), led(63, 1), led(64, 1)}));
}

// Settings that are not controls: a layout of their own, direct keys and notes, a channel past 4.
constexpr const char* settings_json = R"({
    "layout": [60, 62, null, 64],
    "direct_keys": {"3": "red"},
    "direct_notes": {"64": "orange"},
    "channel_colors": {"5": "red"}
})";

TEST_F(lv2_plugin, settings_in_the_state_light_keys_and_survive_a_save_and_restore) {
    auto check = [](plugin_t& p) {
        // Key 3 (no note) red, key 4 (note 64) orange; note 60 on channel 5 red, on key 1.
        std::vector<event_t> got = p.run({{0, on(5, 62)}});
        return bytes_of(got);
    };
    plugin_t first(world);
    ASSERT_TRUE(first.ok());
    first.set("layout", 2);
    first.set("keys", 4);
    first.run({});
    ASSERT_EQ(first.restore_settings(settings_json), LV2_STATE_SUCCESS);
    const std::vector<bytes_t> want = {led(64, 2), led(62, 3)};
    EXPECT_EQ(check(first), want);

    LilvState* state = first.save_state();
    ASSERT_NE(state, nullptr);
    plugin_t second(world);
    ASSERT_TRUE(second.ok());
    second.restore_state(state);
    EXPECT_EQ(second.get("layout"), 2.f);
    EXPECT_EQ(check(second), want);

    // The same through a state directory, as a host's session keeps it.
    const auto dir = scratchtest::scratch() / "state";
    ASSERT_EQ(lilv_state_save(world.get(), &first.urids().map_feature, &first.urids().unmap_feature,
                              state, nullptr, dir.c_str(), "state.ttl"),
              0);
    lilv_state_free(state);
    LilvState* loaded = lilv_state_new_from_file(world.get(), &first.urids().map_feature, nullptr,
                                                 (dir / "state.ttl").c_str());
    ASSERT_NE(loaded, nullptr);
    plugin_t third(world);
    ASSERT_TRUE(third.ok());
    third.restore_state(loaded);
    EXPECT_EQ(check(third), want);
    lilv_state_free(loaded);
}

TEST_F(lv2_plugin, bad_settings_are_refused_and_change_nothing) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.restore_settings(R"({"direct_notes": {"60": "red"}})"), LV2_STATE_SUCCESS);
    for (const char* bad :
         {"{", R"({"direct_keys": {"2000": "red"}})", R"({"channel_colors": {"5": "purple"}})"})
        EXPECT_NE(p.restore_settings(bad), LV2_STATE_SUCCESS) << bad;
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(60, 3)}));
}

TEST_F(lv2_plugin, instances_side_by_side_keep_their_own_lighting) {
    plugin_t a(world), b(world);
    ASSERT_TRUE(a.ok() && b.ok());
    b.set("transpose", 1);
    b.set("channel_1", 3);
    std::vector<bytes_t> from_a, from_b;
    // Each on a thread of its own, as two hosts' audio threads would run them.
    std::thread ta([&] {
        for (int i = 0; i < 200; ++i)
            for (const event_t& e : a.run({{0, on(1, 60)}, {100, off(1, 60)}}))
                from_a.push_back(e.bytes);
    });
    std::thread tb([&] {
        for (int i = 0; i < 200; ++i)
            for (const event_t& e : b.run({{0, on(1, 60)}, {100, off(1, 60)}}))
                from_b.push_back(e.bytes);
    });
    ta.join();
    tb.join();
    ASSERT_EQ(from_a.size(), 400u);
    ASSERT_EQ(from_b.size(), 400u);
    for (size_t i = 0; i < 400; i += 2) {
        EXPECT_EQ(from_a[i], led(60, 1));
        EXPECT_EQ(from_a[i + 1], led(60, 0));
        EXPECT_EQ(from_b[i], led(61, 3));
        EXPECT_EQ(from_b[i + 1], led(61, 0));
    }
}

TEST_F(lv2_plugin, a_held_note_is_let_go_when_the_host_activates_again) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(bytes_of(p.run({{0, on(1, 60)}})), (std::vector<bytes_t>{led(60, 1)}));
    p.reactivate();
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(60, 0)}));
}

// The plug-in once kept every note it was given, and every matrix, for as long as it ran: its input
// event is renewed now, and what leaves it stays the same across each renewal.
TEST_F(lv2_plugin, a_long_run_holds_only_its_newest_notes) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    const auto in_use = [] {
        const tavc::nb_stats_t s = tavc::nb_stats();
        return int64_t(s.allocations - s.frees);
    };
    EXPECT_EQ(bytes_of(p.run({{0, on(2, 40)}})), (std::vector<bytes_t>{led(40, 3)}));
    std::vector<event_t> cycle, lit;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned note = 60 + i / 2 % 12;
        const std::int64_t frame = std::int64_t(i) * 4;
        cycle.push_back({frame, i % 2 ? off(1, note) : on(1, note)});
        lit.push_back({frame, led(note, i % 2 ? 0 : 1)});
    }
    constexpr int cycles = 1000; // 64,000 notes
    int64_t warm = 0;
    for (int c = 0; c < cycles; ++c) {
        ASSERT_EQ(p.run(cycle), lit) << "cycle " << c;
        if (c == cycles / 10)
            warm = in_use();
    }
    // Kept, 57,600 notes would hold a blob and a matrix each.
    EXPECT_LT(in_use() - warm, 20000);
    EXPECT_EQ(bytes_of(p.run({{0, off(2, 40)}})), (std::vector<bytes_t>{led(40, 0)}))
        << "the held note outlived every renewal";
}

} // namespace
} // namespace lv2test

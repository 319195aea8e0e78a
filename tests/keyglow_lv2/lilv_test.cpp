// The plug-in in a host inside the test's process: the output for notes and controls, frames,
// the SysEx protocol, the whole picture sent again, the state and a settings file through lilv,
// bad rates and cycles, memory over long runs, and instances side by side.
#include "lilv_host.h"
#include "scratch_dir.h"

#include "keyglow_core/output/led_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sys/stat.h>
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
bytes_t cc(unsigned channel, unsigned controller, unsigned value) {
    return {std::uint8_t(0xB0 | (channel - 1)), std::uint8_t(controller), std::uint8_t(value)};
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

// The notes an output sent a message for, once each.
std::set<unsigned> notes_of(const std::vector<event_t>& events) {
    std::set<unsigned> notes;
    for (const event_t& e : events)
        notes.insert(e.bytes.at(1));
    return notes;
}

std::set<unsigned> piano_notes() {
    std::set<unsigned> notes;
    for (unsigned n = 21; n <= 108; ++n)
        notes.insert(n);
    return notes;
}

// What a controller on the LED output shows after every message it was sent.
struct controller_t {
    std::map<unsigned, unsigned> velocity;
    void take(const std::vector<event_t>& events) {
        for (const event_t& e : events) {
            ASSERT_EQ(e.bytes.size(), 3u);
            ASSERT_EQ(e.bytes[0], 0x90) << "only LED messages leave";
            velocity[e.bytes[1]] = e.bytes[2];
        }
    }
    std::map<unsigned, unsigned> lit() const {
        std::map<unsigned, unsigned> out;
        for (const auto& [note, v] : velocity)
            if (v)
                out[note] = v;
        return out;
    }
};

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
    EXPECT_EQ(bytes_of(p.run({})), std::vector<bytes_t>{}) << "the controls alone light nothing";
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
        lighting_case_t{"a_colour_above_red_from_its_control",
                        {{"channel_1", 5}, {"channel_4", 100}},
                        {on(1, 60), on(4, 62)},
                        {led(60, 5), led(62, 100)}},
        lighting_case_t{"a_colour_byte_above_127_is_sent_lit",
                        {{"channel_1", 200}},
                        {on(1, 60)},
                        {led(60, 127)}},
        lighting_case_t{
            "green_off_for_midi", {{"midi_green", 0}}, {on(1, 60), on(2, 62)}, {led(62, 3)}},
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
                        {cc(1, 64, 127), {0xF0, 0x7E, 0xF7}, {0xFE}, on(1, 60)},
                        {led(60, 1)}}),
    [](const ::testing::TestParamInfo<lighting_case_t>& case_info) {
        return case_info.param.name;
    });

TEST_F(lv2_plugin, the_first_cycle_tells_the_controller_the_whole_picture) {
    plugin_t dark(world);
    ASSERT_TRUE(dark.ok());
    std::vector<event_t> want;
    for (unsigned note = 21; note <= 108; ++note)
        want.push_back({0, led(note, 0)});
    EXPECT_EQ(dark.opening(), want) << "every key, dark ones too: what it showed before is unknown";

    // Controls the host sets before the first cycle are in that picture.
    plugin_t scale(world, 48000, 32768, false);
    ASSERT_TRUE(scale.ok());
    scale.set("scale_mode", 1); // C major
    scale.set("scale_color", 3);
    controller_t controller;
    const std::vector<event_t> first = scale.run({});
    controller.take(first);
    EXPECT_EQ(notes_of(first), piano_notes());
    std::map<unsigned, unsigned> white;
    for (unsigned note = 21; note <= 108; ++note)
        if (std::set<unsigned>{0, 2, 4, 5, 7, 9, 11}.count(note % 12))
            white[note] = 3;
    EXPECT_EQ(controller.lit(), white);
}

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
    // Green off for MIDI: the held note, now green, goes dark; on again, it lights.
    p.set("channel_1", 1);
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(62, 1)}));
    p.set("midi_green", 0);
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(62, 0)}));
    p.set("midi_green", 1);
    EXPECT_EQ(bytes_of(p.run({})), (std::vector<bytes_t>{led(62, 1)}));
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
    // A scale colour above red lights as chosen; with the scale's source off for a colour, its
    // keys are dark.
    controller_t controller;
    p.set("scale_color", 9);
    controller.take(p.run({{0, off(1, 60)}, {0, off(1, 61)}}));
    std::map<unsigned, unsigned> scale;
    for (const bytes_t& b : want)
        scale[b[1]] = 9;
    EXPECT_EQ(controller.lit(), scale);
    p.set("scale_color", 2);
    p.set("direct_notes_orange", 0);
    controller.take(p.run({}));
    EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{})) << "orange off for direct notes";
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

// Runs empty cycles until one sends nothing; returns what they sent.
std::vector<event_t> drain(plugin_t& p) {
    std::vector<event_t> all;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        const std::vector<event_t> got = p.run({});
        if (got.empty())
            break;
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

TEST_F(lv2_plugin, messages_that_do_not_fit_the_output_go_out_in_later_cycles) {
    // Room for two note messages a cycle: the opening picture takes 44 cycles.
    plugin_t p(world, 48000, sizeof(LV2_Atom) + sizeof(LV2_Atom_Sequence_Body) + 2 * 24);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.opening().size(), 2u);
    EXPECT_EQ(drain(p).size(), 86u);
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

TEST_F(lv2_plugin, after_a_second_with_nothing_sent_the_picture_goes_again) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(bytes_of(p.run({{10, on(1, 60)}})), (std::vector<bytes_t>{led(60, 1)}));
    // A second is 48000 frames: the cycle that reaches it after the note's sends the picture.
    int64_t quiet = 0;
    std::vector<event_t> again;
    while ((again = p.run({})).empty() && quiet < 3 * 48000)
        quiet += 256;
    EXPECT_GE(quiet, 48000);
    EXPECT_LT(quiet, 48000 + 256);
    EXPECT_EQ(notes_of(again), piano_notes());
    controller_t controller;
    controller.take(again);
    EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{{60, 1}}));
    // And again a second later, for as long as nothing changes.
    quiet = 0;
    std::vector<event_t> third;
    while ((third = p.run({})).empty() && quiet < 3 * 48000)
        quiet += 256;
    EXPECT_EQ(third, again);
    EXPECT_GE(quiet, 48000);
    EXPECT_LT(quiet, 48000 + 256);
}

TEST_F(lv2_plugin, all_notes_off_ends_its_channels_notes_and_the_picture_follows) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    p.set("scale_mode", 15); // chromatic, orange: every key lit
    controller_t controller;
    controller.take(p.run({{0, on(1, 60)}, {0, on(2, 62)}}));
    // A host's stop: all-notes-off and the pedal up on every channel. Only channel 1 held a
    // note here, 2 as well.
    std::vector<event_t> stop;
    for (unsigned ch = 1; ch <= 16; ++ch) {
        stop.push_back({8, cc(ch, 64, 0)});
        stop.push_back({8, cc(ch, 123, 0)});
    }
    const std::vector<event_t> during = p.run(stop);
    EXPECT_EQ(during, (std::vector<event_t>{{8, led(60, 2)}, {8, led(62, 2)}}))
        << "the notes end, the scale shows; no controller message goes out";
    // The host may have cleared the controller after the plug-in in that cycle.
    const std::vector<event_t> after = p.run({});
    EXPECT_EQ(notes_of(after), piano_notes());
    controller.velocity.clear();
    controller.take(after);
    EXPECT_EQ(controller.lit().size(), 88u);
    EXPECT_TRUE(p.run({}).empty());
    // All-notes-off on one channel leaves the others' notes on.
    p.set("scale_mode", 0);
    p.run({{0, on(1, 60)}, {0, on(3, 64)}});
    EXPECT_EQ(bytes_of(p.run({{0, cc(3, 123, 0)}})), (std::vector<bytes_t>{led(64, 0)}));
    EXPECT_EQ(bytes_of(p.run({{0, off(1, 60)}})).front(), led(60, 0));
}

// Settings that are not controls: a layout of their own, direct keys and notes, a channel past 4.
constexpr const char* settings_json = R"({
    "layout": [60, 62, null, 64],
    "direct_keys": {"3": "red"},
    "direct_notes": {"64": "orange"},
    "channel_colors": {"5": "red"}
})";

TEST_F(lv2_plugin, settings_in_the_state_light_keys_and_survive_a_save_and_restore) {
    // Key 3 (no note) red, key 4 (note 64) orange; note 62 on channel 5 red, on key 2. A
    // restore is followed by the whole picture of the restored lighting.
    const std::vector<bytes_t> want = {led(64, 2), led(62, 3), led(60, 0), led(62, 3), led(64, 2)};
    const auto check = [&](plugin_t& p) { return bytes_of(p.run({{0, on(5, 62)}})); };
    plugin_t first(world);
    ASSERT_TRUE(first.ok());
    first.set("layout", 2);
    first.set("keys", 4);
    first.run({});
    ASSERT_EQ(first.restore_settings(settings_json), LV2_STATE_SUCCESS);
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

// The SysEx matrix of a cycle's last message, which shows every key however many.
std::vector<std::uint8_t> last_matrix(const std::vector<event_t>& events) {
    if (events.empty())
        return {};
    return decode_sysex_leds(events.back().bytes).value_or(std::vector<std::uint8_t>{});
}

TEST_F(lv2_plugin, a_state_saved_at_any_key_count_restores) {
    plugin_t first(world);
    ASSERT_TRUE(first.ok());
    first.set("keys", 1024);
    first.set("led_protocol", 1);
    ASSERT_EQ(first.restore_settings(R"({"keys": 1024, "direct_keys": {"1000": "red"}})"),
              LV2_STATE_SUCCESS);
    std::vector<std::uint8_t> want(1024, 0);
    want[999] = 3;
    EXPECT_EQ(last_matrix(first.run({})), want);
    LilvState* state = first.save_state();
    ASSERT_NE(state, nullptr);
    plugin_t second(world);
    ASSERT_TRUE(second.ok());
    second.restore_state(state);
    lilv_state_free(state);
    EXPECT_EQ(last_matrix(second.run({})), want);
    // What an earlier version saved: no key count beside a key past 88.
    plugin_t third(world);
    ASSERT_TRUE(third.ok());
    third.set("keys", 1024);
    third.set("led_protocol", 1);
    ASSERT_EQ(third.restore_settings(R"({"channel_colors": {"5": 2}, "direct_keys": {"1000": 3}})"),
              LV2_STATE_SUCCESS)
        << testing::PrintToString(third.log());
    EXPECT_EQ(last_matrix(third.run({})), want);
}

TEST_F(lv2_plugin, bad_settings_are_refused_and_change_nothing) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.restore_settings(R"({"direct_notes": {"60": "red"}})"), LV2_STATE_SUCCESS);
    controller_t controller;
    controller.take(p.run({}));
    for (const char* bad :
         {"{", R"({"direct_keys": {"2000": "red"}})", R"({"channel_colors": {"5": "purple"}})"})
        EXPECT_NE(p.restore_settings(bad), LV2_STATE_SUCCESS) << bad;
    EXPECT_EQ(p.log().size(), 3u) << "each refusal says why";
    EXPECT_EQ(p.run({}), std::vector<event_t>{});
    EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{{60, 3}}));
}

// A settings file chosen in a host's file chooser: the worker reads it, the next cycle lights
// what it says, and the host is told the file in use.
class settings_file : public lv2_plugin {
protected:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const std::filesystem::path path = scratchtest::scratch() / name;
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path fifo() {
        const std::filesystem::path path = scratchtest::scratch() / "settings.fifo";
        mkfifo(path.c_str(), 0600);
        return path;
    }
    // Cycles until the file chosen is read and taken up; what they sent.
    std::vector<event_t> settle(plugin_t& p) {
        std::vector<event_t> all;
        for (int i = 0; i < 8; ++i) {
            const std::vector<event_t> got = p.run({});
            all.insert(all.end(), got.begin(), got.end());
            p.work();
        }
        return all;
    }
};

TEST_F(settings_file, a_chosen_file_lights_what_it_says_and_the_host_is_told) {
    const auto path = write("lights.json", R"({
        // A settings file of the tool's, comments and all.
        "direct_notes": {"64": "orange", "65": 7},
        "enable_direct_notes_for_color": {"7": true},
        "channel_colors": {"9": "red"}
    })");
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    p.choose_settings_file(path.string());
    EXPECT_EQ(p.run({}), std::vector<event_t>{}) << "read off the audio thread: nothing yet";
    ASSERT_TRUE(p.work_pending());
    controller_t controller;
    controller.take(settle(p));
    EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{{64, 2}, {65, 7}}));
    EXPECT_EQ(p.notified(), path.string());
    EXPECT_EQ(bytes_of(p.run({{0, on(9, 60)}})), std::vector<bytes_t>{led(60, 3)});

    // Saved, the settings and the file's name go with the state.
    LilvState* state = p.save_state();
    ASSERT_NE(state, nullptr);
    plugin_t restored(world);
    ASSERT_TRUE(restored.ok());
    restored.restore_state(state);
    lilv_state_free(state);
    controller_t other;
    other.take(restored.run({}));
    EXPECT_EQ(other.lit(), (std::map<unsigned, unsigned>{{64, 2}, {65, 7}}));
    EXPECT_EQ(restored.notified(), path.string());
    restored.ask_settings_file();
    restored.run({});
    EXPECT_EQ(restored.notified(), path.string());
}

TEST_F(settings_file, a_file_that_cannot_be_used_changes_nothing_and_says_why) {
    const auto good = write("good.json", R"({"direct_notes": {"60": "red"}})");
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    p.choose_settings_file(good.string());
    controller_t controller;
    controller.take(settle(p));
    ASSERT_EQ(controller.lit(), (std::map<unsigned, unsigned>{{60, 3}}));
    struct bad_t {
        const char* what;
        std::filesystem::path path;
        const char* says;
    };
    const bad_t cases[] = {
        {"missing", scratchtest::scratch() / "none.json", "none.json"},
        {"not JSON", write("bad.json", "{"), "expected valid JSON"},
        {"a key past the file's count", write("keys.json", R"({"direct_keys": {"100": 3}})"),
         "direct_keys.100"},
        {"a folder", scratchtest::scratch(), "not a directory"},
        {"a FIFO, which no one writes", fifo(), "expected a regular file"},
    };
    for (const bad_t& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logged = p.log().size();
        p.choose_settings_file(c.path.string());
        controller.take(settle(p));
        EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{{60, 3}}));
        ASSERT_EQ(p.log().size(), logged + 1);
        EXPECT_NE(p.log().back().find(c.says), std::string::npos) << p.log().back();
        EXPECT_EQ(p.notified(), good.string());
    }
}

TEST_F(settings_file, a_file_chosen_while_another_is_read_follows_it) {
    const auto first = write("first.json", R"({"direct_notes": {"60": "red"}})");
    const auto second = write("second.json", R"({"direct_notes": {"62": "green"}})");
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    p.choose_settings_file(first.string());
    p.run({});
    p.choose_settings_file(second.string());
    p.run({});
    controller_t controller;
    controller.take(settle(p));
    EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{{62, 1}}));
    EXPECT_EQ(p.notified(), second.string());
    EXPECT_FALSE(p.work_pending());
}

TEST_F(settings_file, a_restore_while_a_file_is_read_keeps_the_restored_settings) {
    const auto path = write("late.json", R"({"direct_notes": {"60": "red"}})");
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    p.choose_settings_file(path.string());
    p.run({});
    ASSERT_EQ(p.restore_settings(R"({"direct_notes": {"62": "green"}})"), LV2_STATE_SUCCESS);
    controller_t controller;
    controller.take(settle(p));
    EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{{62, 1}}));
}

// A host may save while the audio thread runs: each save holds one file's settings whole.
TEST_F(settings_file, a_save_beside_the_audio_thread_holds_one_files_settings) {
    const auto red = write("red.json", R"({"direct_notes": {"60": "red"}})");
    const auto green = write("green.json", R"({"direct_notes": {"62": "green"}})");
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int i = 0; i < 300; ++i) {
            p.choose_settings_file((i % 2 ? red : green).string());
            p.run({});
            p.work();
            p.run({});
        }
        done = true;
    });
    std::vector<LilvState*> states;
    while (!done && states.size() < 300)
        states.push_back(p.save_state());
    audio.join();
    ASSERT_FALSE(states.empty());
    const std::set<std::map<unsigned, unsigned>> whole = {{}, {{60, 3}}, {{62, 1}}};
    for (LilvState* state : states) {
        plugin_t q(world);
        ASSERT_TRUE(q.ok());
        q.restore_state(state);
        lilv_state_free(state);
        controller_t controller;
        controller.take(q.run({}));
        EXPECT_EQ(whole.count(controller.lit()), 1u);
    }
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
    p.set("scale_mode", 1);
    p.set("scale_color", 3);
    controller_t controller;
    controller.take(p.run({{0, on(1, 61)}}));
    ASSERT_EQ(controller.lit().at(61), 1u);
    p.reactivate();
    const std::vector<event_t> got = p.run({});
    EXPECT_EQ(got.front().bytes, led(61, 0));
    EXPECT_EQ(notes_of(got), piano_notes()) << "and the whole picture, for a controller new to it";
    controller.velocity.clear();
    controller.take(got);
    EXPECT_EQ(controller.lit().size(), 52u) << "the scale's white keys";
}

TEST_F(lv2_plugin, rates_that_are_not_a_clock_are_refused) {
    for (double rate :
         {std::nan(""), 1e-300, 0.0, -48000.0, 0.5, std::numeric_limits<double>::infinity()}) {
        plugin_t p(world, rate, 32768, false);
        EXPECT_FALSE(p.ok()) << rate;
    }
    for (double rate : {1.0, 44100.0, 768000.0}) {
        plugin_t p(world, rate);
        EXPECT_TRUE(p.ok()) << rate;
    }
}

TEST_F(lv2_plugin, a_cycle_of_no_frames_sends_nothing_and_the_clock_holds) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    // An event past a cycle of no frames: its light waits for a cycle with a frame to put it at.
    EXPECT_EQ(p.run({{1000, on(1, 60)}}, 0), std::vector<event_t>{});
    EXPECT_EQ(p.run({{0, on(1, 62)}, {10, off(1, 62)}}),
              (std::vector<event_t>{{0, led(60, 1)}, {0, led(62, 1)}, {10, led(62, 0)}}));
    // Frames past a cycle's end land on its last frame, and the next cycle goes on from there.
    EXPECT_EQ(p.run({{5000, off(1, 60)}}, 64), (std::vector<event_t>{{63, led(60, 0)}}));
    EXPECT_EQ(p.run({{3, on(1, 64)}}, 64), (std::vector<event_t>{{3, led(64, 1)}}));
}

// The plug-in once kept every note it was given, and every matrix, for as long as it ran: its input
// event is renewed now, and what leaves it stays the same across each renewal.
TEST_F(lv2_plugin, a_long_run_holds_only_its_newest_notes) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(bytes_of(p.run({{0, on(2, 40)}})), (std::vector<bytes_t>{led(40, 3)}));
    std::vector<event_t> cycle, lit;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned note = 60 + i / 2 % 12;
        const std::int64_t frame = std::int64_t(i) * 4;
        cycle.push_back({frame, i % 2 ? off(1, note) : on(1, note)});
        lit.push_back({frame, led(note, i % 2 ? 0 : 1)});
    }
    // The plug-in's pools grow over the first hundred thousand notes or so, then stay.
    const int cycles = sanitized ? 1000 : 6000; // 64,000 or 384,000 notes
    int64_t warm = 0;
    for (int c = 0; c < cycles; ++c) {
        ASSERT_EQ(p.run(cycle), lit) << "cycle " << c;
        if (c == cycles / 2)
            warm = heap_in_use();
    }
    // Kept, every note would hold a blob and a matrix: megabytes. What an event holds until it
    // is renewed, and what waits to be released, come and go by a few hundred kilobytes.
    EXPECT_LT(heap_in_use() - warm, 1 << 20);
    EXPECT_EQ(bytes_of(p.run({{0, off(2, 40)}})), (std::vector<bytes_t>{led(40, 0)}))
        << "the held note outlived every renewal";
}

// Note-ons with no note-off, as a stuck or repeating source sends them: each used to keep a
// node for good, and the note-off then walked them all.
TEST_F(lv2_plugin, note_ons_without_note_offs_take_no_memory_for_good) {
    plugin_t p(world);
    ASSERT_TRUE(p.ok());
    // 32 a cycle, each changing its key's colour, as many as the audio thread's pools keep up
    // with when the cycles come far faster than a host's.
    const auto strikes = [](unsigned from) {
        std::vector<event_t> cycle;
        for (unsigned i = 0; i < 32; ++i) {
            const unsigned n = from + i;
            cycle.push_back({std::int64_t(i) * 8, on(1 + n / 88 % 16, 21 + n % 88)});
        }
        return cycle;
    };
    for (unsigned c = 0; c < 200; ++c) // every note on every channel held, the pools grown
        p.run(strikes(c * 32));
    const int cycles = sanitized ? 3000 : 4000; // 96,000 or 128,000 note-ons
    const int64_t warm = heap_in_use();
    for (int c = 0; c < cycles; ++c)
        p.run(strikes(unsigned(c) * 32));
    // Kept, the node of each would hold 24 bytes and more: 2 MB and more. What an event holds
    // until it is renewed comes and goes by a few hundred kilobytes.
    EXPECT_LT(heap_in_use() - warm, 1 << 20);
    std::vector<event_t> offs;
    for (unsigned ch = 1; ch <= 16; ++ch)
        offs.push_back({0, cc(ch, 123, 0)});
    controller_t controller;
    controller.take(p.run(offs));
    EXPECT_EQ(controller.lit(), (std::map<unsigned, unsigned>{}));
}

} // namespace
} // namespace lv2test

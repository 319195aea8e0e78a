// The strip output against a receiver on 127.0.0.1: pixels against the matrices of a played
// song, the E1.31 stream's layers and its end, the keep-alive, the frame rate cap, the fade sent
// out to its end, a receiver that is not there, and bad --strip input.
#include "keyglow_core/midi/midifile.h"
#include "keyglow_core/output/strip_protocol.h"
#include "keyglow_host/song_run.h"
#include "keyglow_host/strip_output.h"
#include "render_fixture.h"
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "song_fixture.h"
#include "strip_receiver.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace kc = keyglow_core;
using namespace std::chrono_literals;
using striptest::bytes_t;
using striptest::udp_receiver_t;

using scratchtest::scratch;

fs::path write_text(const std::string& name, const std::string& text) {
    fs::path p = scratch() / name;
    std::ofstream(p) << text;
    return p;
}

kc::strip_target_t loopback(kc::strip_protocol_t protocol, unsigned port) {
    kc::strip_target_t t;
    t.protocol = protocol;
    t.host = "127.0.0.1";
    t.port = static_cast<std::uint16_t>(port);
    return t;
}

kc::led_frame_t matrix(std::vector<std::uint8_t> bytes) {
    kc::led_frame_t f;
    f.wire_path = "1";
    f.bytes = std::move(bytes);
    return f;
}

std::vector<bytes_t> distinct(const std::vector<bytes_t>& frames) {
    std::vector<bytes_t> out;
    for (const bytes_t& f : frames)
        if (out.empty() || out.back() != f)
            out.push_back(f);
    return out;
}

bool dark(const bytes_t& pixels) {
    return std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t b) { return b == 0; });
}

// A note on channel 1 (green), a second on channel 2 (red) 125 ms later, then each let go.
kc::midi_song_t two_notes() {
    using namespace smftest;
    const auto events = var_length(0) + smftest::bytes_t{0x90, 60, 100} + var_length(24) +
                        smftest::bytes_t{0x91, 64, 100} + var_length(24) +
                        smftest::bytes_t{0x80, 60, 0} + var_length(24) +
                        smftest::bytes_t{0x81, 64, 0} + var_length(24) +
                        smftest::bytes_t{0xb0, 7, 100};
    return songtest::tracks_of(songtest::song_from(header(0, 1, 96) + track(events), "two.mid"));
}

TEST(strip_play, the_pixels_follow_the_songs_matrices_and_end_dark) {
    const std::string settings_text = R"({"strip": {"key_leds": {"per_key": 2, "offset": 1},
        "color_order": "GRB", "brightness": 128}})";
    const fs::path settings = write_text("strip.json", settings_text);
    const fs::path mid = scratch() / "two.mid";
    {
        const auto bytes = kc::write_midi(two_notes());
        std::ofstream(mid, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    udp_receiver_t receiver;
    std::vector<bytes_t> packets;
    std::atomic<bool> done{false};
    std::thread listen([&] {
        while (!done.load())
            if (auto p = receiver.next(50ms))
                packets.push_back(std::move(*p));
        for (auto& p : receiver.drain(100ms, 2s))
            packets.push_back(std::move(p));
    });
    const auto r =
        tooltest::run_tool({"play", mid.string(), "--settings", settings.string(), "--strip",
                            "ddp://127.0.0.1:" + std::to_string(receiver.port())});
    done = true;
    listen.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // What every matrix of the song should look like on the strip.
    const auto s = kc::parse_settings(settings_text, "strip.json");
    const kc::strip_plan_t plan = kc::make_strip_plan(s.strip, s.keys);
    ASSERT_EQ(plan.leds, 177u);
    keyglow_host::play_options_t options;
    options.settings = s;
    std::vector<bytes_t> expected{bytes_t(177 * 3, 0)};
    kc::strip_history_t history(s.keys);
    for (const kc::led_frame_t& f :
         songtest::rendered_frames(kc::streamed_song_t::from_song(two_notes()), options)) {
        history.update(f.bytes, 0);
        expected.push_back(kc::render_strip(plan, history, 0));
    }
    expected = distinct(expected);
    // Key 40 (MIDI 60) is LEDs 79 and 80, key 44 (MIDI 64) LEDs 87 and 88; half green in GRB
    // order is 128, 0, 0.
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(expected[1][79 * 3], 128);
    EXPECT_EQ(expected[2][88 * 3 + 1], 128) << "half red";

    const std::vector<bytes_t> frames = distinct(striptest::ddp_frames(packets));
    EXPECT_EQ(frames, expected) << "every picture of the song, in order, nothing else";
    const auto all = striptest::ddp_frames(packets);
    ASSERT_GE(all.size(), 3u);
    EXPECT_TRUE(dark(all.back()) && dark(all[all.size() - 2]) && dark(all[all.size() - 3]))
        << "the dark strip is sent three times at the end";
}

TEST(strip_output, an_e131_stream_carries_every_layer_and_ends_terminated) {
    udp_receiver_t receiver;
    kc::strip_target_t target = loopback(kc::strip_protocol_t::e131, receiver.port());
    target.universe = 9;
    kc::strip_settings_t settings;
    settings.leds = 200; // two universes
    settings.source_name = "stage left";
    settings.priority = 120;
    std::array<std::uint8_t, 16> cid{};
    for (std::uint8_t i = 0; i < 16; ++i)
        cid[i] = std::uint8_t(i * 17);
    std::vector<std::uint8_t> keys(176, 0);
    keys[0] = 1;   // LED 0 green
    keys[175] = 3; // LED 175, universe 10's sixth pixel, red
    {
        keyglow_host::strip_output_t strip(target, settings, 176, cid);
        EXPECT_EQ(strip.leds(), 200u);
        strip.show(matrix(keys));
        std::this_thread::sleep_for(100ms);
        const auto stats = strip.finish();
        EXPECT_EQ(stats.failed, 0u);
    }
    std::vector<striptest::e131_t> got;
    for (const bytes_t& raw : receiver.drain(200ms, 3s)) {
        auto p = striptest::decode_e131(raw);
        ASSERT_TRUE(p) << "a packet that is not E1.31";
        got.push_back(*p);
    }
    std::map<unsigned, std::vector<striptest::e131_t>> by_universe;
    for (const auto& p : got) {
        EXPECT_EQ(p.cid, bytes_t(cid.begin(), cid.end()));
        EXPECT_EQ(p.source, "stage left");
        EXPECT_EQ(p.priority, 120u);
        by_universe[p.universe].push_back(p);
    }
    ASSERT_EQ(by_universe.size(), 2u);
    for (auto& [universe, list] : by_universe) {
        SCOPED_TRACE(universe);
        EXPECT_TRUE(universe == 9 || universe == 10);
        // The matrix (the start's dark frame too, if it went out first), dark three times, the end.
        ASSERT_GE(list.size(), 1u + 3u + 3u);
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i].sequence, i % 256) << "one count a packet in each universe";
        for (std::size_t i = list.size() - 3; i < list.size(); ++i) {
            EXPECT_EQ(list[i].options, 0x40u) << "stream terminated";
            EXPECT_TRUE(dark(list[i].slots));
        }
        EXPECT_EQ(list[list.size() - 4].options, 0u);
        EXPECT_TRUE(dark(list[list.size() - 4].slots));
    }
    const auto lit_frame = [&](unsigned universe) {
        for (const auto& p : by_universe[universe])
            if (!dark(p.slots))
                return p.slots;
        return bytes_t{};
    };
    const bytes_t first = lit_frame(9), second = lit_frame(10);
    ASSERT_EQ(first.size(), 512u);
    ASSERT_EQ(second.size(), 512u);
    EXPECT_EQ(bytes_t(first.begin(), first.begin() + 3), (bytes_t{0, 255, 0}));
    EXPECT_EQ(bytes_t(second.begin() + 5 * 3, second.begin() + 6 * 3), (bytes_t{255, 0, 0}));
}

TEST(strip_output, a_quiet_strip_is_sent_again_every_second) {
    udp_receiver_t receiver;
    keyglow_host::strip_output_t strip(loopback(kc::strip_protocol_t::ddp, receiver.port()), {}, 4);
    strip.show(matrix({0, 2, 0, 0}));
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    bytes_t last;
    while (std::chrono::steady_clock::now() < end)
        if (auto p = receiver.next(100ms)) {
            arrivals.push_back(std::chrono::steady_clock::now());
            last = *p;
        }
    strip.finish();
    ASSERT_GE(arrivals.size(), 3u) << "the first frame, the matrix, at least two repeats";
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_LT(arrivals[i] - arrivals[i - 1], 1200ms);
    EXPECT_EQ(striptest::ddp_frames({last})[0], (bytes_t{0, 0, 0, 255, 96, 0, 0, 0, 0, 0, 0, 0}))
        << "the repeat shows the current picture";
}

TEST(strip_output, matrices_faster_than_the_frame_rate_are_merged_and_the_newest_shown) {
    udp_receiver_t receiver;
    kc::strip_settings_t settings;
    settings.fps = 10;
    keyglow_host::strip_output_t strip(loopback(kc::strip_protocol_t::ddp, receiver.port()),
                                       settings, 2);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < 100; ++i) {
        strip.show(matrix({std::uint8_t(i % 2 + 1), std::uint8_t(i)}));
        std::this_thread::sleep_for(5ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(250ms);
    const auto frames = striptest::ddp_frames(receiver.drain(50ms, 2s));
    strip.finish();
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
    EXPECT_LE(frames.size(), std::size_t(tenths + 3)) << "at most 10 a second";
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (bytes_t{255, 96, 0, 192, 192, 192})) << "the last matrix: 2, 99";
}

TEST(strip_output, a_fade_is_sent_through_to_its_end) {
    udp_receiver_t receiver;
    kc::strip_settings_t settings;
    settings.after_glow_ms = 200;
    keyglow_host::strip_output_t strip(loopback(kc::strip_protocol_t::ddp, receiver.port()),
                                       settings, 1);
    strip.show(matrix({3}));
    std::this_thread::sleep_for(50ms);
    strip.show(matrix({0}));
    const auto frames = distinct(striptest::ddp_frames(receiver.drain(400ms, 3s)));
    strip.finish();
    // Full red, then down step by step to dark, without waiting for the keep-alive.
    const auto red = std::find(frames.begin(), frames.end(), bytes_t{255, 0, 0});
    ASSERT_NE(red, frames.end());
    EXPECT_GE(frames.end() - red, 6) << "a fade of 200 ms at 60 frames a second";
    for (auto f = red + 1; f < frames.end(); ++f)
        EXPECT_LT((*f)[0], (*(f - 1))[0]);
    EXPECT_EQ(frames.back(), (bytes_t{0, 0, 0}));
}

TEST(strip_output, a_receiver_that_is_not_there_costs_nothing_and_is_reported) {
    unsigned port = 0;
    {
        udp_receiver_t gone; // a port that was free a moment ago and is closed now
        port = gone.port();
    }
    keyglow_host::strip_output_t strip(loopback(kc::strip_protocol_t::ddp, port), {}, 88);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < 50; ++i) {
        strip.show(matrix(std::vector<std::uint8_t>(88, std::uint8_t(i % 3))));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    const auto stats = strip.finish();
    EXPECT_GT(stats.packets, 3u);
    EXPECT_GT(stats.failed, 0u);
    EXPECT_EQ(stats.last_error, std::strerror(ECONNREFUSED));
    std::vector<std::string> said;
    keyglow_host::report_strip(strip, stats,
                               [&said](std::string_view what) { said.emplace_back(what); });
    EXPECT_EQ(said, std::vector<std::string>{"strip ddp://127.0.0.1:" + std::to_string(port) +
                                             ": " + std::to_string(stats.failed) + " of " +
                                             std::to_string(stats.packets) +
                                             " packets were not sent (last: Connection refused)"});
}

TEST(strip_command, bad_strip_input_stops_before_anything_runs) {
    const fs::path big = write_text("big.json", R"({"strip": {"leds": 400}})");
    const fs::path small = write_text("small.json", R"({"keys": 88, "strip": {"leds": 40}})");
    const fs::path exact = write_text("exact.json", R"({"keys": 88, "strip": {"leds": 88}})");
    const fs::path colour = write_text("colour.json", R"({"strip": {"palette": {"1": "green"}}})");
    const fs::path mid = scratch() / "bad_input.mid";
    {
        const auto bytes = kc::write_midi(two_notes());
        std::ofstream(mid, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    struct case_t {
        std::vector<std::string> args;
        std::string message;
    };
    const case_t cases[] = {
        {{"demo", "--strip", "artnet://127.0.0.1"},
         "keyglow: demo: command line: --strip: expected ddp://HOST[:PORT] or "
         "e131://HOST[:UNIVERSE], "
         "got 'artnet://127.0.0.1'"},
        {{"demo", "--strip", "ddp://no-such-host.invalid"},
         "keyglow: demo: command line: --strip: expected a host that resolves ("},
        {{"play", mid.string(), "--strip", "ddp://127.0.0.1:70000"},
         "keyglow: play: command line: --strip: expected a port 1..65535 after the host"},
        {{"demo", "--strip", "e131://127.0.0.1:0"},
         "keyglow: demo: command line: --strip: expected a universe 1..63999 after the host"},
        {{"demo", "--strip", "e131://127.0.0.1:64000"}, "expected a universe 1..63999"},
        {{"demo", "--strip", "e131://127.0.0.1:63999", "--settings", big.string()},
         "keyglow: demo: command line: --strip: expected a first universe that leaves room for the "
         "strip's 3 universes up to 63999 (it would end at 64001), got "
         "'e131://127.0.0.1:63999'"},
        {{"demo", "--strip", "ddp://127.0.0.1", "--settings", small.string()},
         "keyglow: demo: " + small.string() + ": strip.leds: expected at least the 88 LEDs"},
        {{"demo", "--strip", "ddp://127.0.0.1", "--settings", colour.string()},
         "keyglow: demo: " + colour.string() + ": strip.palette.1: expected a color \"#rrggbb\""},
        {{"demo", "--keys", "100", "--strip", "ddp://127.0.0.1", "--settings", exact.string()},
         "strip.leds: expected at least the 100 LEDs"},
    };
    for (const case_t& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const auto r = tooltest::run_tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "") << "nothing ran";
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace

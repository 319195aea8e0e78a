// The agent as a program that installed keyglow drives it: through the public chain, with the
// library's defaults (no key map, no channel colours, no trace lines).
#include "keyglow/chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using leds_t = keyglow_plg::chain_t::leds_t;
constexpr unsigned char green = 1, orange = 2, red = 3;

TEST(chain, lights_what_the_setup_and_the_notes_say) {
    struct case_t {
        const char* name;
        void (*setup)(keyglow_plg::chain_t&);
        std::vector<std::vector<unsigned char>> midi;
        leds_t expected;
    };
    const case_t cases[] = {
        {"a fresh agent has no key map and no colours",
         [](keyglow_plg::chain_t&) {},
         {{0x90, 61, 100}},
         {0, 0, 0, 0}},
        {"colours without a key map light nothing",
         [](keyglow_plg::chain_t& c) { c.agent().set_channel_color(1, green); },
         {{0x90, 61, 100}},
         {0, 0, 0, 0}},
        {"a key map without colours lights nothing",
         [](keyglow_plg::chain_t& c) { c.map_keys_from(60); },
         {{0x90, 61, 100}},
         {0, 0, 0, 0}},
        {"mapped and coloured, a held note shows",
         [](keyglow_plg::chain_t& c) {
             c.map_keys_from(60);
             c.agent().set_channel_color(2, red);
         },
         {{0x91, 61, 100}},
         {0, red, 0, 0}},
        {"a note-off darkens its key again",
         [](keyglow_plg::chain_t& c) {
             c.map_keys_from(60);
             c.agent().set_channel_color(1, green);
         },
         {{0x90, 62, 100}, {0x80, 62, 0}},
         {0, 0, 0, 0}},
        {"direct notes and keys show without MIDI",
         [](keyglow_plg::chain_t& c) {
             c.map_keys_from(60);
             c.agent().set_note(61, orange); // MIDI note 60
             c.agent().set_key(4, red);
         },
         {},
         {orange, 0, 0, red}},
        {"keys past note 127 stay unmapped",
         [](keyglow_plg::chain_t& c) {
             c.map_keys_from(125);
             c.agent().set_channel_color(1, green);
         },
         {{0x90, 125, 100}, {0x90, 126, 100}},
         {green, green, 0, 0}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        keyglow_plg::chain_t chain(4);
        c.setup(chain);
        unsigned long long t = 0;
        for (const auto& m : c.midi)
            chain.midi(t += 1000, m.data(), unsigned(m.size()));
        chain.tick(t + 1000);
        EXPECT_EQ(chain.leds(), c.expected);
    }
}

TEST(chain, hands_every_matrix_to_on_leds_as_it_arrives) {
    std::vector<std::pair<leds_t, unsigned long long>> seen;
    keyglow_plg::chain_t::options_t o;
    o.on_leds = [&seen](const leds_t& leds, unsigned long long t) { seen.emplace_back(leds, t); };
    keyglow_plg::chain_t chain(2, o);
    chain.map_keys_from(60);
    chain.agent().set_channel_color(1, green);
    chain.midi(1000, {0x90, 60, 100});
    chain.midi(2000, {0x90, 61, 100});
    chain.midi(3000, {0x80, 60, 0});
    const std::vector<std::pair<leds_t, unsigned long long>> expected = {
        {{green, 0}, 1000}, {{green, green}, 2000}, {{0, green}, 3000}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(chain.leds(), (leds_t{0, green}));
}

TEST(chain, writes_trace_lines_only_where_asked) {
    struct case_t {
        const char* name;
        bool to_stderr;
        bool to_callback;
    };
    for (const case_t& c : {case_t{"by default nowhere", false, false},
                            {"on stderr", true, false},
                            {"to a callback, and then not on stderr", true, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        keyglow_plg::chain_t::options_t o;
        o.trace_to_stderr = c.to_stderr;
        if (c.to_callback)
            o.on_trace = [&lines](std::string_view l) { lines.emplace_back(l); };
        testing::internal::CaptureStderr();
        {
            keyglow_plg::chain_t chain(4, o);
            chain.map_keys_from(60);
            chain.agent().set_channel_color(1, green);
            chain.midi(1000, {0x90, 60, 100});
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!err.empty(), c.to_stderr && !c.to_callback) << err;
        if (!err.empty()) {
            EXPECT_EQ(err.rfind("log:", 0), 0u) << err;
        }
        EXPECT_EQ(!lines.empty(), c.to_callback);
    }
}

// A program that drives the chain for hours: its input event is renewed, so memory stays flat,
// and a note held across renewals keeps its key and still counts as held.
TEST(chain, a_long_stream_renews_its_event_and_keeps_held_notes) {
    keyglow_plg::chain_t chain(8);
    chain.map_keys_from(60);
    chain.agent().set_channel_color(1, green);
    chain.agent().set_channel_color(2, red);
    chain.midi(1, {0x91, 67, 100}); // key 8 held on channel 2 throughout
    const auto blocks = [] {
        const tavc::nb_stats_t s = tavc::nb_stats();
        return int64_t(s.allocations - s.frees);
    };
    int64_t warm = 0;
    const unsigned long long notes = 200000;
    for (unsigned long long i = 0; i < notes; ++i) {
        const unsigned char note = static_cast<unsigned char>(60 + i / 2 % 7);
        chain.midi(2 + i, {static_cast<unsigned char>(i % 2 ? 0x80 : 0x90), note, 100});
        if (i == notes / 10)
            warm = blocks();
    }
    EXPECT_GE(chain.events(), notes / 4096);
    EXPECT_LE(blocks() - warm, 2000) << "blocks in use after warm-up";
    EXPECT_EQ(chain.leds()[7], red);
    // Its colour changes with the channel's: the agent still holds the note.
    chain.agent().set_channel_color(2, orange);
    chain.tick(notes + 10);
    EXPECT_EQ(chain.leds()[7], orange);
    chain.midi(notes + 20, {0x81, 67, 0});
    EXPECT_EQ(chain.leds(), leds_t(8, 0));
}

// A program that sets the runtime up itself gets the same quiet default.
TEST(runtime_defaults, trace_lines_are_dropped_unless_a_target_is_chosen) {
    const tavw::runtime_t::options_t defaults;
    EXPECT_EQ(defaults.log_target, tavw::runtime_t::log_target_t::discard);
    testing::internal::CaptureStderr();
    {
        tavw::runtime_t rt;
        keyglow_plg::keyglow_t agent(rt.domain(), tavw::cookie_t(), 4);
        agent.set_key(1, green);
        rt.tick(1000);
        rt.flush_log();
        EXPECT_GT(rt.stats().log_lines, 0u) << "the agent traced, and the lines were counted";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace

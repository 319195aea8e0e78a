// The plug-in's fixed-buffer LED writer sends what the tool's encoders send.
#include "led_writer.h"

#include "keyglow_core/output/led_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using keyglow_lv2::led_format_t;
using keyglow_lv2::led_writer_t;
using keyglow_lv2::protocol_t;
using matrix_t = std::vector<std::uint8_t>;

struct collect_t final : keyglow_lv2::message_sink_t {
    bool put(const std::uint8_t* bytes, unsigned length) TAVC_REALTIME override {
        if (room == 0)
            return false;
        --room;
        // The recorder keeps what it gets; it runs on the test's own thread.
        TAVC_ALLOWED_BLOCKING(messages.emplace_back(bytes, bytes + length));
        return true;
    }
    unsigned room = ~0u;
    std::vector<keyglow_core::midi_bytes_t> messages;
};

led_format_t format(protocol_t protocol, const keyglow_core::key_layout_t& layout) {
    led_format_t f;
    f.protocol = protocol;
    f.keys = unsigned(layout.size());
    for (unsigned k = 0; k < f.keys; ++k)
        f.note[k] = layout[k] ? std::int16_t(*layout[k]) : std::int16_t(-1);
    return f;
}

struct writer_case_t {
    const char* name;
    protocol_t protocol;
    keyglow_core::key_layout_t layout;
    std::vector<matrix_t> matrices;
};

class writer_cases : public ::testing::TestWithParam<writer_case_t> {};

TEST_P(writer_cases, sends_the_messages_of_the_tools_encoder) {
    const writer_case_t& c = GetParam();
    auto encoder = keyglow_core::make_led_encoder(c.protocol == protocol_t::sysex
                                                      ? keyglow_core::led_protocol_t::sysex
                                                      : keyglow_core::led_protocol_t::notes,
                                                  c.layout, unsigned(c.layout.size()));
    auto writer = std::make_unique<led_writer_t>();
    writer->set_format(format(c.protocol, c.layout));
    collect_t start;
    writer->flush(start);
    EXPECT_TRUE(start.messages.empty());
    for (const matrix_t& m : c.matrices) {
        collect_t out;
        writer->show(m.data(), unsigned(m.size()));
        EXPECT_FALSE(writer->flush(out));
        EXPECT_EQ(out.messages, encoder->encode(m));
    }
}

const keyglow_core::key_layout_t four = {60, 61, std::nullopt, 63};
keyglow_core::key_layout_t many(unsigned keys) {
    keyglow_core::key_layout_t l;
    for (unsigned k = 0; k < keys; ++k)
        l.push_back(std::uint8_t(k % 128));
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    cases, writer_cases,
    ::testing::Values(
        writer_case_t{
            "notes", protocol_t::notes, four, {{1, 0, 0, 0}, {1, 3, 2, 200}, {0, 0, 0, 0}}},
        writer_case_t{"notes_unchanged", protocol_t::notes, four, {{1, 1, 1, 1}, {1, 1, 1, 1}}},
        // The agent sends a matrix only when it changed, so an unchanged one is not compared here.
        writer_case_t{
            "sysex", protocol_t::sysex, four, {{1, 0, 0, 0}, {1, 3, 2, 200}, {0, 0, 0, 0}}},
        writer_case_t{"sysex_groups_of_seven",
                      protocol_t::sysex,
                      many(15),
                      {matrix_t(15, 129), matrix_t(15, 0)}},
        writer_case_t{"sysex_most_keys",
                      protocol_t::sysex,
                      many(keyglow_lv2::max_keys),
                      {matrix_t(keyglow_lv2::max_keys, 255)}}),
    [](const ::testing::TestParamInfo<writer_case_t>& info) { return info.param.name; });

TEST(led_writer, what_does_not_fit_is_owed_until_it_does) {
    auto writer = std::make_unique<led_writer_t>();
    writer->set_format(format(protocol_t::notes, four));
    const matrix_t lit = {1, 2, 3, 3};
    writer->show(lit.data(), 4);
    collect_t full;
    full.room = 1;
    EXPECT_TRUE(writer->flush(full));
    collect_t rest;
    EXPECT_FALSE(writer->flush(rest));
    ASSERT_EQ(full.messages.size(), 1u);
    EXPECT_EQ(rest.messages,
              (std::vector<keyglow_core::midi_bytes_t>{{0x90, 61, 2}, {0x90, 63, 3}}));
}

TEST(led_writer, a_new_layout_darkens_the_old_keys_before_lighting_the_new) {
    auto writer = std::make_unique<led_writer_t>();
    writer->set_format(format(protocol_t::notes, four));
    const matrix_t lit = {1, 0, 0, 0};
    writer->show(lit.data(), 4);
    collect_t first;
    writer->flush(first);
    writer->set_format(format(protocol_t::notes, {70, 71, 72, 73}));
    collect_t moved;
    writer->flush(moved);
    EXPECT_EQ(moved.messages,
              (std::vector<keyglow_core::midi_bytes_t>{{0x90, 60, 0}, {0x90, 70, 1}}));
}

} // namespace

#include "tavcross/tavc_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct capture_t : tavc::logger_t {
    std::vector<std::string> lines;
    void message(const char* text, unsigned length) override { lines.emplace_back(text, length); }
};

struct scoped_logger_t {
    explicit scoped_logger_t(tavc::logger_t* l) : previous(tavc::logger_t::tsd_getlogger()) {
        tavc::logger_t::tsd_setlogger(l);
    }
    ~scoped_logger_t() { tavc::logger_t::tsd_setlogger(previous); }
    tavc::logger_t* previous;
};

TEST(log, a_statement_flushes_once_to_the_thread_logger) {
    capture_t cap;
    scoped_logger_t scope(&cap);
    unsigned long long t = 1ull << 40;
    tavc::logmsg() << "event_start: seq=" << 3u << " time: " << t;
    tavc::logmsg() << "enter "
                   << "x y";
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0], "event_start: seq=3 time: 1099511627776");
    EXPECT_EQ(cap.lines[1], "enter x y");
}

TEST(log, the_logger_is_found_under_the_thread_key) {
    capture_t cap;
    scoped_logger_t scope(&cap);
    EXPECT_EQ(pthread_getspecific(tavc::logger_t::logger__), &cap);
}

// A value only a stream formats takes a stream from the pool.
TEST(log, streams_are_reused_and_start_empty) {
    capture_t cap;
    scoped_logger_t scope(&cap);
    for (int i = 0; i < 1000; ++i)
        tavc::logmsg() << i << 0.5;
    const auto fresh = tavc::msg_stats().fresh;
    for (int i = 0; i < 1000; ++i)
        tavc::logmsg() << "n" << i << 0.25;
    EXPECT_EQ(tavc::msg_stats().fresh, fresh);
    EXPECT_EQ(cap.lines[1000], "n00.25");
    EXPECT_EQ(cap.lines[1999], "n9990.25");
}

// Lines written without a stream, lines that outgrow the message's own room, and a line written
// while another is being written all come out whole and in the order they end.
TEST(log, long_and_nested_lines_come_out_whole) {
    capture_t cap;
    scoped_logger_t scope(&cap);
    std::string expected;
    {
        const tavc::msg_t& long_line = tavc::logmsg();
        for (int i = 0; i < 100; ++i) {
            long_line << "piece " << i << ";";
            expected += "piece " + std::to_string(i) + ";";
        }
    }
    const std::string wide(300, 'w');
    tavc::logmsg() << "a" << wide << 7;
    auto inner = [] {
        tavc::logmsg() << "inner " << 2;
        return 1;
    };
    tavc::logmsg() << "outer " << inner() << " done";
    ASSERT_EQ(cap.lines.size(), 4u);
    EXPECT_EQ(cap.lines[0], expected);
    EXPECT_EQ(cap.lines[1], "a" + wide + "7");
    EXPECT_EQ(cap.lines[2], "inner 2");
    EXPECT_EQ(cap.lines[3], "outer 1 done");
}

TEST(log, values_format_as_the_stream_formats_them) {
    capture_t cap;
    scoped_logger_t scope(&cap);
    const std::string owned = "str";
    tavc::logmsg() << "a" << 'b' << static_cast<unsigned char>('c') << true << -5
                   << 18446744073709551615ull << owned << std::string_view("sv") << 1.5;
    tavc::logmsg() << std::hex << 255 << " " << 16;
    tavc::logmsg() << 255 << " after a message that changed the format";
    ASSERT_EQ(cap.lines.size(), 3u);
    EXPECT_EQ(cap.lines[0], "abc1-518446744073709551615strsv1.5");
    EXPECT_EQ(cap.lines[1], "ff 10");
    EXPECT_EQ(cap.lines[2], "255 after a message that changed the format");
}

TEST(log, without_a_logger_lines_go_to_stderr_prefixed) {
    scoped_logger_t scope(nullptr);
    testing::internal::CaptureStderr();
    tavc::logmsg() << "enter "
                   << "keyglow_t constructor";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "log:enter keyglow_t constructor\n");
}

TEST(log, a_repeat_writes_its_lines_in_order_as_often_as_asked) {
    capture_t cap;
    scoped_logger_t scope(&cap);
    tavc::log_repeat({"enter a", "enter b"}, 3);
    tavc::log_repeat({"never"}, 0);
    EXPECT_EQ(cap.lines, (std::vector<std::string>{"enter a", "enter b", "enter a", "enter b",
                                                   "enter a", "enter b"}));
}

// A discarding logger writes nothing and is told how many lines there were: a message as one, a
// repeat as all of its lines at once.
TEST(log, a_discarding_logger_only_counts) {
    struct counting_t : tavc::logger_t {
        counting_t() { discards_lines = true; }
        void message(const char*, unsigned) override { ++messages; }
        void lines_discarded(uint64_t count) override {
            ++calls;
            lines += count;
        }
        uint64_t messages = 0, calls = 0, lines = 0;
    } counting;
    scoped_logger_t scope(&counting);
    tavc::logmsg() << "enter " << 5u << 0.5;
    tavc::log_repeat({"enter a", "enter b"}, 1000);
    EXPECT_EQ(counting.lines, 2001u);
    EXPECT_EQ(counting.calls, 2u);
    EXPECT_EQ(counting.messages, 0u);
    // One that counts through its message operation still gets each line as an empty one.
    struct empty_lines_t : capture_t {
        empty_lines_t() { discards_lines = true; }
    } empty_lines;
    scoped_logger_t inner(&empty_lines);
    tavc::logmsg() << "enter x";
    tavc::log_repeat({"enter a", "enter b"}, 2);
    EXPECT_EQ(empty_lines.lines, std::vector<std::string>(5, ""));
}

TEST(log_death, maybe_abort_prints_its_three_arguments) {
    EXPECT_DEATH(tavc::maybe_abort("assertion failure: x", "./f.h", 12),
                 "assertion failure: x ./f.h:12");
}

} // namespace

#pragma once
// Trace messages.
//   logmsg()            a new message; append with <<, it is flushed once when the statement ends
//                       (for a logger that discards lines, an empty one that writes nothing)
//   msg_t               a message being written, flushed to the thread's logger when it ends
//   msg_t::rep_t        a stream from the pool, for the values only a stream can format
//   log(msg)            hands the text to the calling thread's logger, or to stderr as "log:TEXT"
//   log_repeat(l, n)    the lines l, in order, n times over: what n rounds of messages write
//   logger_t            a thread's logger, found under the thread key logger_t::logger__
//   msg_stats()         counters of the stream pool
// Text and integers are written into the message itself; the first value that needs a stream's
// formatting moves the text into a stream taken from a pool, which is reused, so tracing on the
// fast thread allocates nothing in steady state.

#include "tavc_fastalloc.h"
#include "tavc_ref.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <pthread.h>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tavc {

class msg_t;
void log(const msg_t& msg);

class msg_t {
public:
    class rep_t;

    msg_t(msg_t&& o) noexcept;
    msg_t(const msg_t&) = delete;
    msg_t& operator=(const msg_t&) = delete;
    ~msg_t();

    template <class T> const msg_t& operator<<(const T& value) const;
    std::string_view text() const;

private:
    friend msg_t logmsg();
    msg_t(bool writes, bool flushes) : writes_(writes), flushes_(flushes) {}
    // The stream that holds the text from now on, with what was written so far.
    std::basic_ostream<char>& stream() const;
    template <class T> void streamed(const T& value) const;

    // Room for every line the agent writes, so that a line needs a stream only for a value
    // that only a stream formats.
    static constexpr unsigned inline_bytes = 192;
    mutable ref_t<rep_t> rep_;
    mutable unsigned length_ = 0;
    bool writes_;  // false for a logger that discards lines
    bool flushes_; // false once moved from, or already counted
    mutable char text_[inline_bytes];
};

class msg_t::rep_t
    : public counted_t,
      public std::basic_ostringstream<char, std::char_traits<char>, stlnballocator_t<char>> {
public:
    rep_t() = default;
    // Goes back to the pool with its storage kept, instead of being deleted.
    void counted_deallocate() override;
    // This message's text: what was written since the message began.
    std::string_view text() const { return view().substr(start_); }
    bool pooled_ = false;
    // Where this message's text begins. A reused text appends after the last message rather
    // than emptying its buffer each time; the buffer is emptied once it has grown large.
    size_t start_ = 0;
};

namespace detail {
// Copies into a stream buffer's put area directly while it has room, which is what the buffer's
// own sputn does, without its virtual call. The protected members are reached the way a derived
// class may name them.
struct put_area_t : std::basic_streambuf<char> {
    static void write(std::basic_streambuf<char>& buf, const char* text, std::streamsize length) {
        char* at = (buf.*&put_area_t::pptr)();
        if ((buf.*&put_area_t::epptr)() - at >= length && length <= INT_MAX) {
            if (length)
                std::char_traits<char>::copy(at, text, size_t(length));
            (buf.*&put_area_t::pbump)(int(length));
        } else {
            buf.sputn(text, length);
        }
    }
};

template <class T>
constexpr bool is_char_v =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;

template <class T>
constexpr bool is_char_array_v =
    std::conjunction_v<std::is_array<T>,
                       std::is_same<std::remove_cv_t<std::remove_extent_t<T>>, char>>;

template <class T>
constexpr bool is_plain_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !is_char_v<T>;
} // namespace detail

// Text and integers are written as a stream with its default format writes them, at a fraction
// of the cost: into the message while it has room and no stream, then straight into the stream's
// buffer while the stream keeps its default format.
template <class T> inline const msg_t& msg_t::operator<<(const T& value) const {
    if (!writes_)
        return *this; // a line for a logger that drops it: nothing to write
    if (!rep_) {
        if constexpr (detail::is_char_array_v<T>) {
            // A literal's length is known where the line is written.
            const size_t length = __builtin_strlen(value);
            if (length_ + length <= inline_bytes) {
                std::memcpy(text_ + length_, value, length);
                length_ += unsigned(length);
                return *this;
            }
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            const std::string_view text(value);
            if (length_ + text.size() <= inline_bytes) {
                std::memcpy(text_ + length_, text.data(), text.size());
                length_ += unsigned(text.size());
                return *this;
            }
        } else if constexpr (detail::is_plain_integer_v<T>) {
            const auto [end, error] = std::to_chars(text_ + length_, text_ + inline_bytes, value);
            if (error == std::errc()) {
                length_ = unsigned(end - text_);
                return *this;
            }
        }
    }
    streamed(value);
    return *this;
}

template <class T> void msg_t::streamed(const T& value) const {
    std::basic_ostream<char>& out = stream();
    const bool plain =
        out.flags() == (std::ios_base::skipws | std::ios_base::dec) && out.width() == 0;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        if (plain) {
            const std::string_view text(value);
            detail::put_area_t::write(*out.rdbuf(), text.data(), std::streamsize(text.size()));
            return;
        }
    } else if constexpr (detail::is_plain_integer_v<T>) {
        if (plain) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
            detail::put_area_t::write(*out.rdbuf(), digits, end - digits);
            return;
        }
    }
    out << value;
}

// Writes the lines, in order, times times over, as that many rounds of one message a line would;
// to a discarding logger, one count.
void log_repeat(std::initializer_list<std::string_view> lines, uint64_t times);

class logger_t {
public:
    virtual ~logger_t() = default;
    // Receives one complete trace line, without prefix or newline.
    virtual void message(const char* text, unsigned length) = 0;
    // Set by a logger that drops every line it receives: messages for it are not written at all,
    // and it is told only how many there were.
    bool discards_lines = false;
    // A discarding logger's count of lines dropped, one message or a run of them at once.
    virtual void lines_discarded(uint64_t count) {
        for (uint64_t i = 0; i < count; ++i)
            message("", 0);
    }
    // Set by a discarding logger that one thread uses at a time: its count, which a dropped
    // line then raises in place, with a plain load and store (no shared addition, no call);
    // lines_discarded is not called. Read from any thread.
    std::atomic<uint64_t>* own_count = nullptr;

    static pthread_key_t logger__;
    // Registers a logger for the calling thread (null removes it); any thread.
    static void tsd_setlogger(logger_t* logger);
    static logger_t* tsd_getlogger();
};

struct msg_stats_t {
    uint64_t fresh; // texts built because the pool was empty
};
msg_stats_t msg_stats();

namespace detail {
// The calling thread's logger, set with its thread key by logger_t::tsd_setlogger: read by
// every trace line, one load from the thread pointer.
extern __thread logger_t* thread_logger
    __attribute__((tls_model("initial-exec"), visibility("default")));
} // namespace detail

// A line for a logger that keeps its own count is counted as it begins, and neither written nor
// flushed: a plain load and store, no call.
inline msg_t logmsg() {
    logger_t* logger = detail::thread_logger;
    if (!logger)
        return msg_t(true, true);
    if (logger->discards_lines && logger->own_count) {
        logger->own_count->store(logger->own_count->load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
        return msg_t(false, false);
    }
    return msg_t(!logger->discards_lines, true);
}

inline msg_t::~msg_t() {
    if (flushes_)
        log(*this);
}

} // namespace tavc

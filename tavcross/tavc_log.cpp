#include "tavc_log.h"

#include "tavc_freelist.h"

#include <atomic>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace tavc {

namespace {

pthread_key_t make_key() {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0)
        maybe_abort("assertion failure: pthread_key_create", "./tavcross/tavc_log.cpp", __LINE__);
    return key;
}

std::atomic<uint64_t> fresh_count{0};

// Each thread keeps one text aside, so that the common case of one message at a time takes and
// returns it without touching the shared pool.
TAVC_FAST_TLS thread_local msg_t::rep_t* spare_rep = nullptr;

constexpr size_t hdr = freelist_t::header_size;

void construct_rep(freelist_t::header_t* h, void*) {
    auto* rep = new (reinterpret_cast<char*>(h) + hdr) msg_t::rep_t;
    rep->pooled_ = true;
}

// Texts in the pool stay constructed, so taking one costs a pop and nothing more.
freelist_t& rep_pool() {
    static freelist_t* pool = [] {
        auto* p = new freelist_t(sizeof(msg_t::rep_t) + hdr, 64, 0);
        for (int i = 0; i < 4; ++i)
            p->grow(construct_rep);
        return p;
    }();
    return *pool;
}
[[maybe_unused]] const bool pool_ready = (rep_pool(), true);

} // namespace

// Beside the thread key, which every line would otherwise look up through a library call.
TAVC_FAST_TLS __thread logger_t* detail::thread_logger = nullptr;

pthread_key_t logger_t::logger__ = make_key();

void logger_t::tsd_setlogger(logger_t* logger) {
    pthread_setspecific(logger__, logger);
    detail::thread_logger = logger;
}
logger_t* logger_t::tsd_getlogger() {
    return detail::thread_logger;
}

void msg_t::rep_t::counted_deallocate() {
    if (!pooled_) {
        delete this;
        return;
    }
    const size_t used = view().size();
    if (used > 2048) {
        str(std::basic_string<char, std::char_traits<char>, stlnballocator_t<char>>());
        start_ = 0;
    } else {
        start_ = used;
    }
    // The next message starts with a stream's default format, whatever this one changed.
    constexpr auto plain = std::ios_base::skipws | std::ios_base::dec;
    if (rdstate() != goodbit || flags() != plain || width() != 0 || precision() != 6 ||
        fill() != ' ') {
        clear();
        flags(plain);
        width(0);
        precision(6);
        fill(' ');
    }
    incref(); // a text rests in the pool holding the count the next message takes over
    if (!spare_rep) {
        spare_rep = this;
        return;
    }
    rep_pool().push(reinterpret_cast<freelist_t::header_t*>(reinterpret_cast<char*>(this) - hdr));
}

msg_t::msg_t(msg_t&& o) noexcept
    : rep_(std::move(o.rep_)), length_(o.length_), writes_(o.writes_),
      flushes_(std::exchange(o.flushes_, false)) {
    std::memcpy(text_, o.text_, length_);
}

std::string_view msg_t::text() const {
    return rep_ ? rep_->text() : std::string_view(text_, length_);
}

std::basic_ostream<char>& msg_t::stream() const {
    if (rep_)
        return *rep_;
    if (msg_t::rep_t* spare = std::exchange(spare_rep, nullptr)) {
        rep_ = ref_t<rep_t>::from_given(spare);
    } else {
        freelist_t& pool = rep_pool();
        freelist_t::header_t* h = pool.pop();
        if (!h && !thread_is_realtime() && pool.grow(construct_rep))
            h = pool.pop();
        if (h) {
            rep_ = ref_t<rep_t>::from_given(
                reinterpret_cast<rep_t*>(reinterpret_cast<char*>(h) + hdr));
        } else {
            fresh_count.fetch_add(1, std::memory_order_relaxed);
            rep_ = ref_t<rep_t>::from_given(new rep_t);
        }
    }
    detail::put_area_t::write(*rep_->rdbuf(), text_, length_);
    return *rep_;
}

void log(const msg_t& msg) {
    const std::string_view text = msg.text();
    if (logger_t* logger = detail::thread_logger) {
        if (logger->discards_lines)
            logger->lines_discarded(1);
        else
            logger->message(text.data(), unsigned(text.size()));
        return;
    }
    iovec parts[3] = {{const_cast<char*>("log:"), 4},
                      {const_cast<char*>(text.data()), text.size()},
                      {const_cast<char*>("\n"), 1}};
    ssize_t ignored = writev(2, parts, 3);
    (void)ignored;
}

void log_repeat(std::initializer_list<std::string_view> lines, uint64_t times) {
    if (logger_t* logger = detail::thread_logger; logger && logger->discards_lines) {
        if (logger->own_count)
            logger->own_count->store(logger->own_count->load(std::memory_order_relaxed) +
                                         times * lines.size(),
                                     std::memory_order_relaxed);
        else
            logger->lines_discarded(times * lines.size());
        return;
    }
    for (uint64_t i = 0; i < times; ++i)
        for (std::string_view line : lines)
            logmsg() << line;
}

msg_stats_t msg_stats() {
    return {fresh_count.load()};
}

void maybe_abort(const char* text, const char* file, unsigned line) noexcept {
    iovec parts[6];
    char number[16];
    int n = 0;
    unsigned v = line;
    char digits[16];
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i)
        number[i] = digits[n - 1 - i];
    auto part = [](const char* s, size_t len) { return iovec{const_cast<char*>(s), len}; };
    parts[0] = part(text, std::char_traits<char>::length(text));
    parts[1] = part(" ", 1);
    parts[2] = part(file, std::char_traits<char>::length(file));
    parts[3] = part(":", 1);
    parts[4] = part(number, size_t(n));
    parts[5] = part("\n", 1);
    ssize_t ignored = writev(2, parts, 6);
    (void)ignored;
    abort();
}

} // namespace tavc

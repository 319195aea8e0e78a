#include "strip_output.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace keyglow_host {

namespace kc = keyglow_core;

namespace {

constexpr std::uint64_t keep_alive_us = 1'000'000;
// Dark frames at the end: UDP may lose one, and a strip left lit is what the user sees.
constexpr int dark_repeats = 3;

[[noreturn]] void bad_host(const kc::strip_target_t& target, const std::string& why) {
    throw kc::strip_target_error("command line: --strip: expected " + why + ", got '" +
                                 kc::strip_target_text(target) + "'");
}

// A non-blocking UDP socket connected to the first address of the host that takes one; connected
// so that the kernel reports a receiver that is not there as a send error we count.
int open_socket(const kc::strip_target_t& target) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    if (int error = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); error != 0)
        bad_host(target, std::string("a host that resolves (") + gai_strerror(error) + ")");
    std::string problem = "no address";
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            problem = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            problem = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        bad_host(target, "a host we can send to (" + problem + ")");
    return fd;
}

} // namespace

std::array<std::uint8_t, 16> random_cid() {
    std::random_device random;
    std::array<std::uint8_t, 16> cid{};
    for (std::size_t i = 0; i < cid.size(); i += 4) {
        const std::uint32_t word = random();
        for (std::size_t j = 0; j < 4; ++j)
            cid[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0f) | 0x40); // version 4
    cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3f) | 0x80); // RFC 4122 variant
    return cid;
}

strip_output_t::strip_output_t(const kc::strip_target_t& target,
                               const kc::strip_settings_t& settings, unsigned keys,
                               const std::array<std::uint8_t, 16>& cid)
    : target_(target), plan_(kc::make_strip_plan(settings, keys)),
      frame_us_(1'000'000 / std::max(1u, settings.fps)), history_(keys) {
    if (target_.protocol == kc::strip_protocol_t::e131) {
        const unsigned last = target_.universe + kc::e131_universes(plan_.leds) - 1;
        if (last > kc::e131_max_universe)
            bad_host(target_, "a first universe that leaves room for the strip's " +
                                  std::to_string(kc::e131_universes(plan_.leds)) +
                                  " universes up to 63999 (it would end at " +
                                  std::to_string(last) + ")");
        kc::e131_source_t source;
        source.cid = cid;
        source.name = settings.source_name;
        source.priority = static_cast<std::uint8_t>(settings.priority);
        e131_ = std::make_unique<kc::e131_stream_t>(source, target_.universe, plan_.leds);
    }
    fd_ = open_socket(target_);
    start_ = std::chrono::steady_clock::now();
    sender_ = std::thread([this] { run(); });
}

strip_output_t::~strip_output_t() {
    finish();
    if (fd_ >= 0)
        ::close(fd_);
}

std::uint64_t strip_output_t::now_us() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count());
}

void strip_output_t::show(const kc::led_frame_t& frame) {
    {
        std::lock_guard lock(mutex_);
        history_.update(frame.bytes, now_us());
        dirty_ = true;
    }
    wake_.notify_one();
}

std::vector<kc::strip_packet_t> strip_output_t::packets_of(std::span<const std::uint8_t> pixels,
                                                           std::uint8_t options) {
    return e131_ ? e131_->frame(pixels, options) : ddp_.frame(pixels);
}

void strip_output_t::send(const std::vector<kc::strip_packet_t>& packets) {
    for (const kc::strip_packet_t& p : packets) {
        ++stats_.packets;
        if (::send(fd_, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            ++stats_.failed;
            stats_.last_error = std::strerror(errno);
        }
    }
}

void strip_output_t::run() {
    std::unique_lock lock(mutex_);
    std::uint64_t last_sent = 0;
    bool sent_once = false;
    bool was_fading = false; // the last frame sent was mid-fade: one more shows its end
    while (!stop_) {
        const std::uint64_t now = now_us();
        const bool changing = dirty_ || was_fading || kc::strip_fading(plan_, history_, now);
        const bool frame_due = !sent_once || now >= last_sent + frame_us_;
        if ((changing && frame_due) || now >= last_sent + keep_alive_us) {
            const std::vector<std::uint8_t> pixels = kc::render_strip(plan_, history_, now);
            dirty_ = false;
            was_fading = kc::strip_fading(plan_, history_, now);
            lock.unlock();
            send(packets_of(pixels));
            lock.lock();
            last_sent = now;
            sent_once = true;
            continue;
        }
        const std::uint64_t next = changing ? last_sent + frame_us_ : last_sent + keep_alive_us;
        wake_.wait_until(lock, start_ + std::chrono::microseconds(next));
    }
    sender_done_.store(true);
}

strip_stats_t strip_output_t::finish() {
    if (finished_)
        return stats_;
    finished_ = true;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    sender_.join();
    const std::vector<std::uint8_t> dark(std::size_t(plan_.leds) * 3, 0);
    for (int i = 0; i < dark_repeats; ++i)
        send(packets_of(dark));
    if (e131_)
        for (int i = 0; i < 3; ++i)
            send(packets_of(dark, kc::e131_stream_terminated));
    return stats_;
}

void strip_output_t::go_dark() {
    if (finished_)
        return;
    finished_ = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    bool locked = false;
    while (!(locked = mutex_.try_lock()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop_ = true;
    if (locked)
        mutex_.unlock();
    wake_.notify_one();
    const bool on_sender = std::this_thread::get_id() == sender_.get_id();
    while (!on_sender && !sender_done_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The packets' counters are the sender's until it has stopped.
    if (!on_sender && !sender_done_.load())
        return;
    const std::vector<std::uint8_t> dark(std::size_t(plan_.leds) * 3, 0);
    for (int i = 0; i < dark_repeats; ++i)
        send(packets_of(dark));
    if (e131_)
        for (int i = 0; i < 3; ++i)
            send(packets_of(dark, kc::e131_stream_terminated));
    // The process ends without joining the sender.
    sender_.detach();
}

std::unique_ptr<strip_output_t> open_strip(const std::string& url,
                                           const kc::lighting_settings_t& settings) {
    if (url.empty())
        return nullptr;
    return std::make_unique<strip_output_t>(kc::parse_strip_target(url), settings.strip,
                                            settings.keys);
}

void report_strip(const strip_output_t& strip, const strip_stats_t& stats,
                  const reporter_t& report) {
    if (stats.failed == 0)
        return;
    report("strip " + kc::strip_target_text(strip.target()) + ": " + std::to_string(stats.failed) +
           " of " + std::to_string(stats.packets) +
           " packets were not sent (last: " + stats.last_error + ")");
}

} // namespace keyglow_host

#pragma once
// An LED strip lit over UDP (DDP or E1.31) from a host thread of its own.
//   strip_stats_t     packets sent and packets the socket refused, for the end of a run
//   strip_output_t    the resolved target, a non-blocking socket and the sending thread
//   random_cid        a version 4 UUID: the E1.31 CID, new every run
//   open_strip        the output for a --strip argument, or null without one
//   report_strip      the packets lost, if any, as one message
// Threads: show() runs on the host thread that takes the matrices, never the fast thread, and
// only records the matrix and wakes the sender. The sender draws a frame when a matrix arrived
// or a key is fading, at most fps times a second, and sends the picture again after a second
// of quiet so that receivers do not fall back to their own effects. A receiver that is gone
// costs nothing: sends never block, and failures are counted, not fatal.
// CID: a fresh random UUID per run; every run ends its stream with the terminated bit, so a
// receiver never waits on the old CID of a run that ended cleanly.

#include "reporter.h"

#include "keyglow_core/output/led_output.h"
#include "keyglow_core/output/strip_protocol.h"
#include "keyglow_core/settings/settings.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace keyglow_host {

struct strip_stats_t {
    std::uint64_t packets = 0; // every packet tried, sent or not
    std::uint64_t failed = 0;
    std::string last_error;
};

std::array<std::uint8_t, 16> random_cid();

class strip_output_t {
public:
    // Setup only. Bad targets throw strip_target_error: a host that does not resolve, or an E1.31
    // strip that runs past universe 63999.
    strip_output_t(const keyglow_core::strip_target_t& target,
                   const keyglow_core::strip_settings_t& settings, unsigned keys,
                   const std::array<std::uint8_t, 16>& cid = random_cid());
    ~strip_output_t();
    strip_output_t(const strip_output_t&) = delete;
    strip_output_t& operator=(const strip_output_t&) = delete;

    // Any host thread.
    void show(const keyglow_core::led_frame_t& frame);
    // Setup only: stops the sender and sends the dark strip (E1.31: then three packets that end
    // the stream). Later calls return the same figures.
    strip_stats_t finish();
    // Any thread, once, for a process that ends without unwinding: the sender stopped (waited
    // for only a moment, since it may be the thread that failed) and the strip sent dark as
    // finish() sends it; if the sender does not stop, nothing is sent. The output is of no
    // use after it.
    void go_dark();

    const keyglow_core::strip_target_t& target() const { return target_; }
    unsigned leds() const { return plan_.leds; }

private:
    void run();
    void send(const std::vector<keyglow_core::strip_packet_t>& packets);
    std::vector<keyglow_core::strip_packet_t> packets_of(std::span<const std::uint8_t> pixels,
                                                         std::uint8_t options = 0);
    std::uint64_t now_us() const;

    keyglow_core::strip_target_t target_;
    keyglow_core::strip_plan_t plan_;
    keyglow_core::ddp_stream_t ddp_;
    std::unique_ptr<keyglow_core::e131_stream_t> e131_;
    std::uint64_t frame_us_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point start_;

    std::mutex mutex_; // guards history_, dirty_ and stop_
    std::condition_variable wake_;
    keyglow_core::strip_history_t history_;
    bool dirty_ = true;
    bool stop_ = false;

    strip_stats_t stats_; // the sender's until it has joined
    bool finished_ = false;
    std::atomic<bool> sender_done_{false};
    std::thread sender_;
};

// Setup only.
std::unique_ptr<strip_output_t> open_strip(const std::string& url,
                                           const keyglow_core::lighting_settings_t& settings);
void report_strip(const strip_output_t& strip, const strip_stats_t& stats,
                  const reporter_t& report);

} // namespace keyglow_host

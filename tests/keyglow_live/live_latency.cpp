// Latency of keyglow live at the JACK server's period: the time from the cycle that sends a
// note into its input port to the cycle that brings the LED message out of its output port.
// Usage: keyglow_live_latency [NOTES]   (a JACK server must be running)
#include "jack_peer.h"
#include "live_process.h"

#include <algorithm>
#include <cstdio>

using namespace livetest;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string tag = std::to_string(getpid());
    jack_peer_t peer("kgl-peer-" + tag);
    if (!peer.ok()) {
        std::fprintf(stderr, "keyglow_live_latency: no JACK server is running\n");
        return 2;
    }
    live_process_t process(
        {"--name", "kgl-" + tag, "--in", peer.out_port(), "--out", peer.in_port()});
    if (!peer.wait_connected(10s)) {
        std::fprintf(stderr, "keyglow live did not connect:\n%s", process.err().c_str());
        return 2;
    }
    const std::uint32_t period = peer.period(), rate = peer.rate();
    std::vector<std::uint32_t> latencies;
    int lost = 0;
    for (int i = 0; i < notes; ++i) {
        const std::uint8_t note = std::uint8_t(21 + i % 88);
        // On, then off: every message changes one key, so each has one LED message.
        for (std::uint8_t status : {0x90, 0x80}) {
            peer.send({status, note, 100});
            std::vector<received_t> got = peer.take(1, 2s);
            std::vector<std::uint32_t> sent = peer.sent_frames();
            if (got.empty() || sent.size() != 1) {
                ++lost;
                continue;
            }
            latencies.push_back(got[0].frame - sent[0]);
            // Spread the sends over the cycle's phase against the runtime's 1 ms ticks.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 379) % 3000));
        }
    }
    process.signal(SIGINT);
    process.wait(10s);
    if (!process.err().empty())
        std::fprintf(stderr, "keyglow live said:\n%s", process.err().c_str());
    if (latencies.empty()) {
        std::fprintf(stderr, "keyglow_live_latency: no LED message came back\n");
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[size_t(q * double(latencies.size() - 1))]; };
    auto ms = [&](std::uint32_t frames) { return 1000.0 * frames / rate; };
    std::printf("period %u frames at %u Hz (%.3f ms); %zu messages, %d lost\n", period, rate,
                ms(period), latencies.size(), lost);
    for (auto [name, q] : {std::pair{"min", 0.0}, {"median", 0.5}, {"p99", 0.99}, {"max", 1.0}})
        std::printf("  %-6s %6u frames  %5.2f periods  %7.3f ms\n", name, at(q),
                    double(at(q)) / period, ms(at(q)));
    std::vector<std::pair<std::uint32_t, size_t>> histogram;
    for (std::uint32_t l : latencies)
        if (histogram.empty() || histogram.back().first != l)
            histogram.push_back({l, 1});
        else
            ++histogram.back().second;
    for (auto [l, n] : histogram)
        std::printf("  %5u frames (%.2f periods): %zu\n", l, double(l) / period, n);
    return lost ? 1 : 0;
}

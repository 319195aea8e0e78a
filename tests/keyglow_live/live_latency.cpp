// Latency of keyglow live at the JACK server's period, read frame-exactly by two JACK clients: a
// player that sends into keyglow's input, one message a cycle at a frame offset that walks over
// the cycle, and a lights client that reads keyglow's output. Neither closes a loop, so JACK runs
// player, keyglow and lights in that order every cycle. Every message changes one key (a note on,
// then off), so each has exactly one LED message; replies are matched in order.
// With --direct the player feeds the lights client itself, without keyglow: the server's own
// figures (its xruns and losses on this machine) to hold keyglow's against. With --per-cycle N
// the player sends N messages every cycle, spread over it, a flood that finds the rate keyglow
// keeps up with.
// Usage: keyglow_live_latency [NOTES] [--direct] [--per-cycle N]   (a JACK server must be running)
#include "jack_peer.h"
#include "live_process.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>

using namespace livetest;
using namespace std::chrono_literals;

namespace {

struct sent_t {
    bytes_t reply;        // what keyglow should answer
    std::uint32_t offset; // the frame offset asked for
    std::uint32_t cycle = 0;
    bool cycle_known = false;
};

} // namespace

int main(int argc, char** argv) {
    int notes = 200;
    bool direct = false;
    unsigned per_cycle = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--direct")
            direct = true;
        else if (arg == "--per-cycle" && i + 1 < argc)
            per_cycle = unsigned(std::max(1, std::atoi(argv[++i])));
        else
            notes = std::max(1, std::atoi(argv[i]));
    }
    // A few cycles' worth waits in each direction.
    const size_t in_flight = std::max<size_t>(256, size_t(per_cycle) * 8);
    const std::string tag = std::to_string(getpid());
    jack_peer_t player("kgl-player-" + tag, "", reads_t::leds, in_flight * 2),
        lights("kgl-lights-" + tag, "", reads_t::leds, in_flight * 2);
    if (!player.ok() || !lights.ok()) {
        std::fprintf(stderr, "keyglow_live_latency: no JACK server is running\n");
        return 2;
    }
    std::optional<live_process_t> process;
    if (direct)
        player.connect(player.out_port(), lights.in_port());
    else
        process.emplace(std::vector<std::string>{"--name", "kgl-" + tag, "--in", player.out_port(),
                                                 "--out", lights.in_port()});
    auto said = [&] { return process ? process->err() : std::string(); };
    if (!player.wait_connected(10s, true, false) || !lights.wait_connected(10s, false, true)) {
        std::fprintf(stderr, "keyglow live did not connect:\n%s", said().c_str());
        return 2;
    }
    const std::uint32_t period = player.period(), rate = lights.rate();
    player.set_per_cycle(per_cycle);
    const std::uint64_t xruns_before = lights.xruns();

    const size_t total = size_t(notes) * 2;
    std::vector<sent_t> sent;
    sent.reserve(total);
    std::vector<std::int64_t> frames; // reply frame less the note's frame
    std::vector<std::int64_t> cycles; // reply cycle less the note's cycle, in periods
    size_t matched = 0, lost = 0, cycles_known = 0;
    std::deque<received_t> replies;
    auto last_progress = std::chrono::steady_clock::now();
    while (matched + lost < total) {
        // Keep a few cycles' worth in flight: the rings hold twice that.
        while (sent.size() < total && sent.size() - (matched + lost) < in_flight) {
            const size_t i = sent.size();
            const std::uint8_t note = std::uint8_t(21 + (i / 2) % 88);
            const bool on = i % 2 == 0;
            // One a cycle walks over the cycle; a flood spreads each cycle's evenly.
            const std::uint32_t offset = per_cycle == 1
                                             ? std::uint32_t(i * 37 % period)
                                             : std::uint32_t((i % per_cycle) * period / per_cycle);
            player.send({0x90, note, std::uint8_t(on ? 100 : 0)}, offset);
            sent.push_back({{0x90, note, std::uint8_t(on ? (direct ? 100 : 1) : 0)}, offset});
        }
        for (std::uint32_t c : player.sent_frames()) {
            sent[cycles_known].cycle = c;
            sent[cycles_known++].cycle_known = true;
        }
        for (received_t& r : lights.take(in_flight, 2ms))
            replies.push_back(std::move(r));
        for (size_t more; !replies.empty() && matched + lost < total;) {
            sent_t& s = sent[matched + lost];
            if (!s.cycle_known)
                break;
            const received_t& r = replies.front();
            if (r.bytes != s.reply) {
                // A reply further on: this message's was lost. Look ahead for it, less than the
                // replies' pattern of 88 keys on and off, so a gap shorter than that is counted
                // exactly and a longer one still counts as losses.
                constexpr size_t look_ahead = 2 * 88 - 1;
                more = 1;
                while (matched + lost + more < sent.size() && more < look_ahead &&
                       sent[matched + lost + more].reply != r.bytes)
                    ++more;
                if (matched + lost + more >= sent.size() || more == look_ahead) {
                    replies.pop_front(); // nothing of ours
                    continue;
                }
                lost += more;
                continue;
            }
            frames.push_back(std::int64_t(r.frame) - std::int64_t(s.cycle + s.offset));
            cycles.push_back((std::int64_t(r.cycle) - std::int64_t(s.cycle)) / period);
            ++matched;
            replies.pop_front();
            last_progress = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() - last_progress > 3s) {
            // The rest never came back.
            lost += total - (matched + lost);
        }
    }
    const std::uint64_t xruns = lights.xruns() - xruns_before;
    if (process) {
        process->signal(SIGINT);
        process->wait(10s);
    }
    if (!said().empty())
        std::fprintf(stderr, "keyglow live said:\n%s", said().c_str());
    if (frames.empty()) {
        std::fprintf(stderr, "keyglow_live_latency: no LED message came back\n");
        return 1;
    }
    auto share = [&](auto pred) {
        return 100.0 * double(std::count_if(cycles.begin(), cycles.end(), pred)) / double(total);
    };
    std::vector<std::int64_t> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) { return sorted[size_t(q * double(sorted.size() - 1))]; };
    auto ms = [&](std::int64_t f) { return 1000.0 * double(f) / rate; };
    std::printf("period %u frames at %u Hz (%.3f ms); %zu messages (%d notes on and off)", period,
                rate, ms(period), total, notes);
    if (per_cycle > 1)
        std::printf(", %u a cycle (%.0f a second)", per_cycle, double(per_cycle) * rate / period);
    std::printf("\n");
    std::printf("  same cycle %.2f %%, within one cycle %.2f %%, lost %zu, server xruns %llu\n",
                share([](std::int64_t c) { return c == 0; }),
                share([](std::int64_t c) { return c <= 1; }), lost,
                static_cast<unsigned long long>(xruns));
    for (auto [name, q] : {std::pair{"min", 0.0}, {"median", 0.5}, {"p99", 0.99}, {"max", 1.0}})
        std::printf("  %-6s %6lld frames  %5.2f periods  %7.3f ms\n", name,
                    static_cast<long long>(at(q)), double(at(q)) / period, ms(at(q)));
    std::vector<std::pair<std::int64_t, size_t>> histogram;
    for (std::int64_t c : cycles)
        if (histogram.empty() || histogram.back().first != c)
            histogram.push_back({c, 1});
        else
            ++histogram.back().second;
    std::sort(histogram.begin(), histogram.end());
    std::vector<std::pair<std::int64_t, size_t>> merged;
    for (auto [c, n] : histogram)
        if (merged.empty() || merged.back().first != c)
            merged.push_back({c, n});
        else
            merged.back().second += n;
    for (auto [c, n] : merged)
        std::printf("  reply %lld cycle(s) after its note: %zu\n", static_cast<long long>(c), n);
    return lost ? 1 : 0;
}

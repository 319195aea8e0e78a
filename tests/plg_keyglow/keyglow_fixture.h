#pragma once
// The lighting agent between a test upstream and a recorder, in manual mode: the test's thread is
// the fast thread, every trace line is collected, and time moves only when the test ticks.

#include "keyglow/keyglow.h"

#include "flow_fixture.h"

#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kgtest {

using bytes_t = std::vector<unsigned char>;
using blobs_t = std::vector<bytes_t>;
using lines_t = std::vector<std::string>;

constexpr unsigned green = 1, orange = 2, red = 3;

// The MIDI bytes of a note counted as the agent counts notes (MIDI note number plus 1).
inline bytes_t note_on(unsigned note, unsigned channel = 1, unsigned velocity = 100) {
    return {static_cast<unsigned char>(0x90 | (channel - 1)), static_cast<unsigned char>(note - 1),
            static_cast<unsigned char>(velocity)};
}
inline bytes_t note_off(unsigned note, unsigned channel = 1) {
    return {static_cast<unsigned char>(0x80 | (channel - 1)), static_cast<unsigned char>(note - 1),
            0x40};
}

// Generic over the agent's front so that the same helpers drive the facade or the internals.
template <class agent_t> struct basic_chain_t {
    flowtest::trace_t trace;
    tavw::runtime_t rt{trace.options()};
    flowtest::recorder_t down{rt.domain()};
    std::unique_ptr<agent_t> agent;
    std::unique_ptr<flowtest::upstream_t> up;
    unsigned long long now = 0;
    unsigned seq = 0;
    std::map<std::string, size_t> taken;

    // Opens an input wire and starts an event on it, so that its items and LED matrices flow.
    void open(const std::string& p) {
        up->open(p);
        up->start(p, ++seq, now);
    }
    // Writes one item on the wire and ticks past it, so that it is processed and recorded.
    void send(const std::string& p, const bytes_t& bytes, unsigned signal = 1) {
        now += 10;
        up->write(p, signal, now, bytes);
        rt.tick(now);
    }
    // Writes an item that is not a blob.
    void send_null(const std::string& p) {
        now += 10;
        up->wire(p).buffer.signal(1).write_fast(tavw::makenull_nb(now));
        rt.tick(now);
    }
    // Ticks, then returns the LED matrices recorded on the wire since the last call.
    blobs_t take(const std::string& p) {
        rt.tick(now += 10);
        blobs_t all = down.blobs(p);
        size_t& from = taken[p];
        blobs_t fresh(all.begin() + long(from), all.end());
        from = all.size();
        return fresh;
    }
    // The matrix that the wire shows now: the last one recorded, or all dark if none was sent.
    bytes_t shown(const std::string& p, unsigned keys) {
        take(p);
        blobs_t all = down.blobs(p);
        return all.empty() ? bytes_t(keys, 0) : all.back();
    }
    // Trace lines written since mark.
    lines_t since(size_t mark) const {
        return lines_t(trace.lines.begin() + long(mark), trace.lines.end());
    }
    size_t mark() const { return trace.lines.size(); }
};

// The host's view: the facade.
struct chain_t : basic_chain_t<keyglow_plg::keyglow_t> {
    explicit chain_t(unsigned keys = 4) {
        agent = std::make_unique<keyglow_plg::keyglow_t>(rt.domain(), down.cookie(), keys);
        up = std::make_unique<flowtest::upstream_t>(rt.domain(), agent->cookie());
    }
    ~chain_t() {
        up.reset();
        agent.reset();
    }
};

} // namespace kgtest

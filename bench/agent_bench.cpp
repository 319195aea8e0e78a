// Cost of one note on the fast thread, end to end through the runtime in manual mode, against a
// flat-array floor that computes the same matrix; how it scales with keys, with the wires open
// and with the notes held; and what a trace line costs a runtime that discards it.
#include "bench_chain.h"

#include "keyglow_host/script_run.h"
#include "tavcross/tavc_log.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using log_target_t = tavw::runtime_t::log_target_t;

// One note-on and one note-off, each written upstream and ticked through to the controller.
void note_pair(bench::chain_t& c, unsigned note, unsigned long long& t) {
    const uint8_t on[3] = {0x90, uint8_t(note), 100};
    const uint8_t off[3] = {0x80, uint8_t(note), 0};
    c.source.send(0, ++t, on, 3);
    c.rt.tick(t);
    c.source.send(0, ++t, off, 3);
    c.rt.tick(t);
}

void per_note(benchmark::State& state, log_target_t target) {
    const unsigned keys = unsigned(state.range(0));
    bench::chain_t c(tavw::runtime_t::mode_t::manual, target, keys);
    unsigned long long t = 0;
    unsigned note = 0;
    for (auto _ : state)
        note_pair(c, note++ % (keys < 128 ? keys : 128), t);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
    state.counters["ns_per_note"] = benchmark::Counter(
        double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["frames"] = double(c.counter.frames);
}

void per_note_discard(benchmark::State& s) {
    per_note(s, log_target_t::discard);
}
void per_note_log_queue(benchmark::State& s) {
    per_note(s, log_target_t::callback);
}

// The floor: the same settings in flat arrays, the same resolution, the same note pair.
void per_note_floor(benchmark::State& state) {
    const unsigned keys = unsigned(state.range(0));
    std::vector<unsigned> note_of_key(keys + 1), midi(keys + 1, 0), direct_note(keys + 1, 0),
        direct_key(keys + 1, 0);
    std::vector<uint8_t> matrix(keys, 0), sent(keys, 0);
    for (unsigned k = 1; k <= keys; ++k)
        note_of_key[k] = (k - 1) % 128 + 1;
    const unsigned channel_color[17] = {0, 1, 3};
    const bool enabled[4] = {false, true, true, true};
    unsigned frames = 0;
    auto refresh = [&] {
        bool changed = false;
        for (unsigned k = 1; k <= keys; ++k) {
            unsigned c = enabled[midi[k] & 3] && midi[k] < 4 ? midi[k] : 0;
            if (!c && direct_note[k] < 4 && enabled[direct_note[k]])
                c = direct_note[k];
            if (!c && direct_key[k] < 4 && enabled[direct_key[k]])
                c = direct_key[k];
            if (matrix[k - 1] != uint8_t(c)) {
                matrix[k - 1] = uint8_t(c);
                changed = true;
            }
        }
        if (changed) {
            sent = matrix;
            ++frames;
        }
    };
    unsigned note = 0;
    for (auto _ : state) {
        unsigned n = note++ % (keys < 128 ? keys : 128) + 1;
        for (unsigned k = 1; k <= keys; ++k)
            if (note_of_key[k] == n)
                midi[k] = channel_color[1];
        refresh();
        for (unsigned k = 1; k <= keys; ++k)
            if (note_of_key[k] == n)
                midi[k] = 0;
        refresh();
        benchmark::DoNotOptimize(sent.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
    state.counters["ns_per_note"] = benchmark::Counter(
        double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Ten notes at once in one tick, as a chord played on a keyboard arrives, then their ten
// note-offs in the next: two chords an iteration.
void chord_of_ten(benchmark::State& state) {
    bench::chain_t c(tavw::runtime_t::mode_t::manual, log_target_t::discard, 88);
    unsigned long long t = 0;
    for (auto _ : state) {
        for (uint8_t status : {uint8_t(0x90), uint8_t(0x80)}) {
            ++t;
            for (unsigned i = 0; i < 10; ++i) {
                const uint8_t m[3] = {status, uint8_t(40 + i * 3), 100};
                c.source.send(0, t, m, 3);
            }
            c.rt.tick(t);
        }
    }
    state.counters["ns_per_chord"] = benchmark::Counter(
        double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A setting that re-applies every held note, against the number of notes held.
void setter_with_held_notes(benchmark::State& state, bool transpose) {
    bench::chain_t c(tavw::runtime_t::mode_t::manual, log_target_t::discard, 88);
    const unsigned held = unsigned(state.range(0));
    unsigned long long t = 1;
    for (unsigned i = 0; i < held; ++i) {
        const uint8_t on[3] = {0x90, uint8_t(i % 128), 100};
        c.source.send(0, t, on, 3);
    }
    c.rt.tick(t);
    unsigned flip = 0;
    for (auto _ : state) {
        if (transpose)
            c.agent.set_transpose(int(flip++ & 1));
        else
            c.agent.set_channel_color(1, 1 + (flip++ & 1));
    }
}

void set_transpose_held(benchmark::State& s) {
    setter_with_held_notes(s, true);
}
void set_channel_color_held(benchmark::State& s) {
    setter_with_held_notes(s, false);
}

// One note-off after its note was struck n times without one, the strikes spread over ticks as a
// host's cycles bring them. A held note once kept a node per strike, and the note-off walked
// them all: 10 ms after a million strikes. Only the note-off's tick is timed.
void note_off_after_strikes(benchmark::State& state) {
    bench::chain_t c(tavw::runtime_t::mode_t::manual, log_target_t::discard, 88);
    const int64_t strikes = state.range(0);
    const uint8_t on[3] = {0x90, 60, 100};
    const uint8_t off[3] = {0x80, 60, 0};
    unsigned long long t = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < strikes; ++i) {
            c.source.send(0, t, on, 3);
            if (i % 256 == 255)
                c.rt.tick(++t);
        }
        c.rt.tick(++t);
        c.source.send(0, ++t, off, 3);
        const auto begin = std::chrono::steady_clock::now();
        c.rt.tick(t);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
}

// A manual runtime whose trace lines go nowhere.
tavw::runtime_t::options_t discarding_manual_runtime() {
    tavw::runtime_t::options_t o;
    o.mode = tavw::runtime_t::mode_t::manual;
    o.log_target = tavw::runtime_t::log_target_t::discard;
    return o;
}

// A note pair on wire 1 while state.range(0) wires are open, each with an event in progress,
// through the host's source and controller: a tick reads only the wires with a matrix to read,
// and renewing events costs in proportion to the messages.
void open_wires_host_chain(benchmark::State& state) {
    bench::chain_t c(tavw::runtime_t::mode_t::manual, log_target_t::discard, 88,
                     unsigned(state.range(0)));
    unsigned long long t = 0;
    unsigned note = 0;
    for (auto _ : state)
        note_pair(c, note++ % 88, t);
    state.counters["ns_per_note"] = benchmark::Counter(
        double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Strikes n notes at 88 keys, none of them note 61 on channel 1, which the note pairs play:
// spread, notes 1 to 40 on channels 2 to 16 (600 held at most, struck again once those are all
// held); otherwise note 1 on channel 2, n times.
void hold_notes(bench::chain_t& c, unsigned n, bool spread, unsigned long long& t) {
    for (unsigned i = 0; i < n; ++i) {
        const uint8_t on[3] = {uint8_t(spread ? 0x91 + i % 15 : 0x91),
                               uint8_t(spread ? i / 15 % 40 : 0), 100};
        c.source.send(0, t, on, 3);
        if (i % 1024 == 1023)
            c.rt.tick(++t);
    }
    c.rt.tick(++t);
}

// A note-on and its note-off while n other notes are held.
void held_note_pair(benchmark::State& state) {
    bench::chain_t c(tavw::runtime_t::mode_t::manual, log_target_t::discard, 88);
    unsigned long long t = 1;
    hold_notes(c, unsigned(state.range(0)), true, t);
    for (auto _ : state)
        note_pair(c, 60, t);
    state.counters["ns_per_note"] = benchmark::Counter(
        double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A channel colour or a transposition changed back and forth while n notes are held.
void held_setter(benchmark::State& state, bool spread, bool transpose) {
    bench::chain_t c(tavw::runtime_t::mode_t::manual, log_target_t::discard, 88);
    unsigned long long t = 1;
    hold_notes(c, unsigned(state.range(0)), spread, t);
    unsigned flip = 0;
    for (auto _ : state) {
        if (transpose)
            c.agent.set_transpose(int(flip++ & 1));
        else
            c.agent.set_channel_color(2, 1 + (flip++ & 1));
    }
}
void held_one_note_set_channel_color(benchmark::State& s) {
    held_setter(s, false, false);
}
void held_one_note_set_transpose(benchmark::State& s) {
    held_setter(s, false, true);
}
void held_spread_set_channel_color(benchmark::State& s) {
    held_setter(s, true, false);
}
void held_spread_set_transpose(benchmark::State& s) {
    held_setter(s, true, true);
}

// One trace line on the fast thread of a runtime that discards its lines.
void discarded_trace_line(benchmark::State& state) {
    tavw::runtime_t rt(discarding_manual_runtime());
    for (auto _ : state)
        tavc::logmsg() << "enter "
                       << "keyglow_wire_t process";
}

// A script that opens n wires: each open once looked its path up among all the wires before it,
// so 80 000 wires took 23 s. The fitted complexity should read N, not N^2.
void script_opens_wires(benchmark::State& state) {
    std::string script = "agent 1\n";
    for (int64_t i = 1; i <= state.range(0); ++i)
        script += "open " + std::to_string(i) + "\n";
    for (auto _ : state) {
        std::istringstream in(script);
        std::ostringstream out, warnings;
        keyglow_host::run_script(in, out, false, warnings);
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(per_note_floor)->Arg(8)->Arg(88)->Arg(1024);
BENCHMARK(per_note_discard)->Arg(8)->Arg(88)->Arg(1024);
BENCHMARK(per_note_log_queue)->Arg(8)->Arg(88)->Arg(1024);
BENCHMARK(chord_of_ten);
BENCHMARK(per_note_discard)->Name("scaling/keys")->RangeMultiplier(2)->Range(8, 4096);
BENCHMARK(set_transpose_held)->RangeMultiplier(2)->Range(1, 128);
BENCHMARK(set_channel_color_held)->RangeMultiplier(2)->Range(1, 128);
BENCHMARK(note_off_after_strikes)
    ->Arg(1)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(open_wires_host_chain)
    ->Name("open_wires/host_chain")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096);
BENCHMARK(held_note_pair)->Name("held/note_pair")->Arg(1)->Arg(10000)->Arg(100000);
BENCHMARK(held_one_note_set_channel_color)
    ->Name("held/one_note/set_channel_color")
    ->Arg(1)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(held_one_note_set_transpose)
    ->Name("held/one_note/set_transpose")
    ->Arg(1)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(held_spread_set_channel_color)
    ->Name("held/spread/set_channel_color")
    ->Arg(1)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(held_spread_set_transpose)
    ->Name("held/spread/set_transpose")
    ->Arg(1)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(discarded_trace_line)->Name("trace/discarded_line");
BENCHMARK(script_opens_wires)
    ->RangeMultiplier(4)
    ->Range(1250, 20000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

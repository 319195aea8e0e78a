#include "learn_run.h"

#include "session.h"

#include <algorithm>
#include <limits>

namespace keyglow_host {

namespace kc = keyglow_core;

kc::practice_part_t practice_range(const kc::streamed_song_t& song,
                                   const std::vector<kc::bar_t>& bars,
                                   const learn_options_t& options) {
    std::uint64_t begin = 0, end = std::max<std::uint64_t>(song.duration_us(), 1);
    if (options.bars)
        std::tie(begin, end) =
            kc::bar_range(bars, options.bars->first, options.bars->second, song.duration_us());
    return kc::practice_part_of(song, options.part, begin, end);
}

namespace {

// Hands the practice's output to the agent: the player's notes first, so that a pressed key
// turns from "now" straight to how it was pressed, without a dark matrix between.
void deliver(session_t& session, std::uint64_t t, kc::practice_output_t& out) {
    for (const kc::channel_message_t& m : out.to_agent)
        session.source().send(0, t, m.bytes, m.length);
    session.runtime().tick(t);
    for (const kc::setter_call_t& call : out.setters)
        kc::call_setter(call, session.agent());
    out.clear();
}

} // namespace

kc::practice_summary_t learn_take(const kc::practice_part_t& part, const kc::streamed_song_t& take,
                                  const learn_options_t& options,
                                  const std::function<void(const kc::led_frame_t&)>& on_frame) {
    constexpr std::uint64_t tick_us = 1000;
    session_t session(tavw::runtime_t::mode_t::manual, on_frame, nullptr);
    session.begin(options.settings, 1);
    for (const kc::setter_call_t& call : kc::practice_setup(options.settings.practice_colors))
        kc::call_setter(call, session.agent());

    kc::practice_t practice(part, options.practice);
    kc::streamed_song_t::reader_t played = take.reader();
    const std::uint64_t take_end = std::max(take.duration_us(), take.last_time_us());
    const bool endless = options.practice.loop && options.practice.loops == 0;
    // Follow mode runs the part out, each pass at the speed; a bound, not a target.
    const double passes = options.practice.loop ? std::max(1u, options.practice.loops) : 1;
    const double part_us =
        double(part.end_us - part.begin_us + options.practice.window_us) / options.practice.speed;
    const std::uint64_t follow_end =
        passes * part_us >= double(std::numeric_limits<std::uint64_t>::max() / 2)
            ? std::numeric_limits<std::uint64_t>::max() / 2
            : std::uint64_t(passes * part_us) + tick_us;
    const bool follow = options.practice.mode == kc::practice_mode_t::follow;
    const std::uint64_t last = follow && !endless ? std::max(take_end, follow_end) : take_end;

    kc::practice_output_t out;
    std::uint64_t t = 0;
    for (;;) {
        for (const kc::timed_message_t* next; (next = played.peek()) && next->time_us <= t;
             played.pop()) {
            kc::channel_message_t m;
            std::copy(next->bytes, next->bytes + 3, m.bytes);
            m.length = next->length;
            practice.play(next->time_us, m, out);
        }
        practice.advance(t, out);
        deliver(session, t, out);
        if (practice.done() || t >= last)
            break;
        // Silence is jumped over, to the tick at which the take or the song has something next:
        // the ticks between would change nothing, and a long gap would take as many.
        std::uint64_t next = std::min(practice.next_due_us(), last);
        if (const kc::timed_message_t* coming = played.peek())
            next = std::min(next, coming->time_us);
        t = next <= t + tick_us ? t + tick_us : next + (tick_us - next % tick_us) % tick_us;
    }
    practice.finish(t, out);
    deliver(session, t + tick_us, out);
    session.finish();
    session.runtime().tick(t + 2 * tick_us);
    if (played.problem())
        throw *played.problem();
    return practice.summary();
}

} // namespace keyglow_host

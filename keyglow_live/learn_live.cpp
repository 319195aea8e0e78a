#include "learn_live.h"

namespace keyglow_live {

namespace kc = keyglow_core;

namespace {

// The practice between the player's port and the agent, on the calling thread.
class practice_host_t : public live_host_t {
public:
    practice_host_t(const kc::practice_part_t& part, const kc::practice_options_t& options,
                    const std::function<void(const kc::practice_t&)>& stepped)
        : practice_(part, options), colors_(options.colors), stepped_(stepped) {}

    std::vector<kc::setter_call_t> setup() override { return kc::practice_setup(colors_); }

    bool step(std::uint64_t t, const std::vector<kc::channel_message_t>& input,
              kc::practice_output_t& out) override {
        for (const kc::channel_message_t& m : input)
            practice_.play(t, m, out);
        practice_.advance(t, out);
        if (stepped_)
            stepped_(practice_);
        return !practice_.done();
    }

    void finish(std::uint64_t t, kc::practice_output_t& out) override {
        practice_.finish(t, out);
        if (stepped_)
            stepped_(practice_);
    }

    const kc::practice_summary_t& summary() const { return practice_.summary(); }

private:
    kc::practice_t practice_;
    kc::practice_colors_t colors_;
    const std::function<void(const kc::practice_t&)>& stepped_;
};

} // namespace

std::optional<kc::practice_summary_t>
learn_live(const kc::practice_part_t& part, const kc::practice_options_t& practice,
           live_options_t options,
           const std::function<void(const kc::led_frame_t&, uint64_t)>& on_frame,
           const std::atomic<bool>& stop, const keyglow_host::reporter_t& report,
           const std::function<void(const kc::practice_t&)>& stepped) {
    practice_host_t host(part, practice, stepped);
    options.api = midi_api_t::jack;
    options.host = &host;
    if (run_live(options, on_frame, stop, report) != 0)
        return std::nullopt;
    return host.summary();
}

} // namespace keyglow_live

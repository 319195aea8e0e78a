#include "learn_live.h"

namespace keyglow_live {

namespace kc = keyglow_core;

bool practice_changes_t::post(const practice_change_t& change) {
    const std::lock_guard lock(lock_);
    if (waiting_.size() >= most_waiting)
        return false;
    waiting_.push_back(change);
    return true;
}

std::optional<practice_change_t> practice_changes_t::take() {
    const std::lock_guard lock(lock_);
    if (waiting_.empty())
        return std::nullopt;
    practice_change_t change = waiting_.front();
    waiting_.pop_front();
    return change;
}

namespace {

// The practice between the player's port and the agent, on the calling thread.
class practice_host_t : public live_host_t {
public:
    practice_host_t(const kc::practice_part_t& part, const kc::practice_options_t& options,
                    const std::function<void(const kc::practice_t&)>& stepped,
                    practice_changes_t* changes)
        : part_(part), options_(options), practice_(part, options), colors_(options.colors),
          stepped_(stepped), changes_(changes) {}

    std::vector<kc::setter_call_t> setup() override { return kc::practice_setup(colors_); }

    bool step(std::uint64_t t, const std::vector<kc::channel_message_t>& input,
              kc::practice_output_t& out) override {
        if (changes_)
            while (const std::optional<practice_change_t> change = changes_->take())
                apply(t, *change, out);
        for (const kc::channel_message_t& m : input)
            practice_.play(t - started_, m, out);
        practice_.advance(t - started_, out);
        if (stepped_)
            stepped_(practice_);
        return !practice_.done();
    }

    void finish(std::uint64_t t, kc::practice_output_t& out) override {
        practice_.finish(t - started_, out);
        if (stepped_)
            stepped_(practice_);
    }

    const kc::practice_summary_t& summary() const { return practice_.summary(); }

private:
    // The old practice's finish darkens every key it lit before the new one lights its own.
    void apply(std::uint64_t t, const practice_change_t& change, kc::practice_output_t& out) {
        if (change.kind == practice_change_t::kind_t::speed)
            options_.speed = change.speed;
        else if (change.kind == practice_change_t::kind_t::mode)
            options_.mode = change.mode;
        practice_.finish(t - started_, out);
        practice_ = kc::practice_t(part_, options_);
        started_ = t;
    }

    kc::practice_part_t part_;
    kc::practice_options_t options_;
    kc::practice_t practice_;
    std::uint64_t started_ = 0; // run time the practice began at
    kc::practice_colors_t colors_;
    const std::function<void(const kc::practice_t&)>& stepped_;
    practice_changes_t* changes_;
};

} // namespace

std::optional<kc::practice_summary_t>
learn_live(const kc::practice_part_t& part, const kc::practice_options_t& practice,
           live_options_t options,
           const std::function<void(const kc::led_frame_t&, uint64_t)>& on_frame,
           const std::atomic<bool>& stop, const keyglow_host::reporter_t& report,
           const std::function<void(const kc::practice_t&)>& stepped, practice_changes_t* changes) {
    practice_host_t host(part, practice, stepped, changes);
    options.api = midi_api_t::jack;
    options.host = &host;
    if (run_live(options, on_frame, stop, report) != 0)
        return std::nullopt;
    return host.summary();
}

} // namespace keyglow_live

#include "fan_out.h"

#include "message.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace keyglow_cli {

namespace kc = keyglow_core;

namespace {

std::atomic<bool> interrupted_flag{false};
std::atomic<int> interrupt_signal{0};

extern "C" void on_interrupt(int signal) {
    interrupt_signal.store(signal);
    interrupted_flag.store(true);
}

} // namespace

const std::atomic<bool>& interrupted() {
    return interrupted_flag;
}

int interrupted_status() {
    return interrupt_signal.load() == SIGINT ? 130 : 0;
}

// A hang-up (the terminal closed) ends the run the same way, so the view still puts the
// cursor back.
interrupt_scope_t::interrupt_scope_t() {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::signal(SIGHUP, on_interrupt);
}

interrupt_scope_t::~interrupt_scope_t() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

key_view_t::key_view_t(unsigned keys, uint64_t total_us, bool terminal, bool batched,
                       view_info_t info)
    : leds_(keys, 0), batched_(batched) {
    if (!terminal)
        return;
    std::fflush(stdout);
    info.layout.resize(keys);
    info.total_us = total_us;
    screen_ = std::make_unique<terminal_view_t>(std::move(info), STDOUT_FILENO);
}

key_view_t::~key_view_t() {
    screen_.reset(); // the cursor back below the view, shown
    std::fflush(stdout);
}

void key_view_t::show(const kc::led_frame_t& f, uint64_t position) {
    if (!screen_) {
        std::fputs(kc::plain_line(f).c_str(), stdout);
        return;
    }
    for (size_t i = 0; i < f.bytes.size() && i < leds_.size(); ++i)
        leds_[i] = f.bytes[i];
    if (batched_)
        ++pending_;
    else
        screen_->show(leds_, position, skipped_);
}

void key_view_t::batch_done(uint64_t position) {
    if (!screen_ || pending_ == 0)
        return;
    skipped_ += pending_ - 1;
    pending_ = 0;
    screen_->show(leds_, position, skipped_);
}

fan_out_t::fan_out_t(std::string command, const kc::lighting_settings_t& settings,
                     const std::string& strip_url, view_t view, frame_fn also)
    : command_(std::move(command)), also_(std::move(also)),
      ends_when_unwritable_(view.ends_when_unwritable),
      strip_(keyglow_host::open_strip(strip_url, settings)) {
    if (view.shown)
        view_.emplace(settings.keys, view.total_us, isatty(STDOUT_FILENO) != 0, view.batched,
                      view_info_t{kc::key_layout(settings), std::move(view.title)});
}

fan_out_t::~fan_out_t() = default;

fan_out_t::frame_fn fan_out_t::frames() {
    return [this](const kc::led_frame_t& f, std::uint64_t position) { show(f, position); };
}

std::function<void(std::uint64_t)> fan_out_t::batches() {
    return [this](std::uint64_t position) {
        if (view_)
            view_->batch_done(position);
    };
}

void fan_out_t::show(const kc::led_frame_t& f, std::uint64_t position) {
    if (also_)
        also_(f, position);
    if (view_)
        view_->show(f, position);
    if (strip_)
        strip_->show(f);
    if (ends_when_unwritable_ && std::ferror(stdout))
        interrupted_flag.store(true);
}

void fan_out_t::finish() {
    view_.reset();
    if (strip_)
        keyglow_host::report_strip(*strip_, strip_->finish(), reporter(command_));
}

} // namespace keyglow_cli

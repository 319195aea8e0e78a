#include "fan_out.h"

#include "message.h"
#include "output_file.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>
#include <unistd.h>

namespace keyglow_cli {

namespace kc = keyglow_core;

namespace {

std::atomic<bool> interrupted_flag{false};
std::atomic<int> interrupt_signal{0};

extern "C" void on_interrupt(int signal) {
    // A closed output says nothing of why the run was stopped, if it was.
    int none = 0;
    if (signal != SIGPIPE)
        interrupt_signal.store(signal);
    else
        interrupt_signal.compare_exchange_strong(none, signal);
    interrupted_flag.store(true);
}

constexpr int interrupting[interrupt_scope_t::interrupting_count] = {SIGINT, SIGTERM, SIGHUP,
                                                                     SIGPIPE};

// The run's outputs, for the last way out; registry is held while they are in use there, so a
// fan-out is never gone under it.
std::timed_mutex registry;
fan_out_t* running_outputs = nullptr;
std::string failing_command;
// What the last way out may need to allocate: a message, a line of dark keys, strip packets.
void* reserve = nullptr;
constexpr std::size_t reserve_bytes = std::size_t(4) << 20;
std::atomic<bool> ending{false};

std::string what_failed() {
    try {
        if (const std::exception_ptr failure = std::current_exception())
            std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return std::string("stopped by a failure: ") + e.what();
    } catch (...) {
    }
    return "stopped by a failure";
}

[[noreturn]] void end_dark() {
    // One thread ends the process; any other that fails meanwhile waits for it.
    if (ending.exchange(true))
        for (;;)
            pause();
    // Should a lock the failed thread still holds stop the outputs going dark, the alarm ends
    // the process rather than leaving it hanging.
    alarm(5);
    std::free(reserve);
    reserve = nullptr;
    remove_unfinished_outputs();
    std::string line = "keyglow: stopped by a failure\n";
    try {
        const std::string what = what_failed();
        if (registry.try_lock_for(std::chrono::milliseconds(500))) {
            if (running_outputs)
                running_outputs->go_dark();
        }
        line = message(failing_command, what) + "\n";
    } catch (...) {
        // Nothing more can be done than the line.
    }
    std::fflush(stdout);
    for (std::size_t at = 0; at < line.size();) {
        const ssize_t wrote = write(STDERR_FILENO, line.data() + at, line.size() - at);
        if (wrote <= 0)
            break;
        at += std::size_t(wrote);
    }
    _exit(2);
}

} // namespace

void end_dark_on_terminate(std::string command) {
    failing_command = std::move(command);
    if (!reserve)
        reserve = std::malloc(reserve_bytes);
    std::set_terminate(end_dark);
}

const std::atomic<bool>& interrupted() {
    return interrupted_flag;
}

int interrupted_status() {
    return interrupt_signal.load() == SIGINT ? 130 : 0;
}

// A hang-up (the terminal closed) ends the run the same way, so the view still puts the
// cursor back; so does standard output closed under the view (a pipe whose reader left), where
// the write that found it so fails and the run says so as it ends, rather than the process
// going with every key still lit.
interrupt_scope_t::interrupt_scope_t() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < interrupting_count; ++i)
        sigaction(interrupting[i], &action, &previous_[i]);
}

interrupt_scope_t::~interrupt_scope_t() {
    for (int i = 0; i < interrupting_count; ++i)
        sigaction(interrupting[i], &previous_[i], nullptr);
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
    for (size_t i = 0; i < f.bytes.size() && i < leds_.size(); ++i)
        leds_[i] = f.bytes[i];
    last_time_us_ = f.time_us;
    last_position_ = position;
    last_wire_ = f.wire_path;
    if (!screen_) {
        std::fputs(kc::plain_line(f).c_str(), stdout);
        return;
    }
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

bool key_view_t::lit() const {
    for (uint8_t b : leds_)
        if (b != 0)
            return true;
    return false;
}

void key_view_t::status(std::string text) {
    if (screen_)
        screen_->set_status(std::move(text));
}

void key_view_t::dark() {
    const bool was_lit = lit();
    std::fill(leds_.begin(), leds_.end(), 0);
    if (screen_) {
        if (was_lit)
            screen_->show(leds_, last_position_, skipped_);
        screen_.reset(); // the cursor back below the view, shown
    } else if (was_lit) {
        std::fputs(kc::plain_line({last_time_us_, last_wire_, leds_}).c_str(), stdout);
    }
    std::fflush(stdout);
}

fan_out_t::fan_out_t(std::string command, const kc::lighting_settings_t& settings,
                     const std::string& strip_url, view_t view, frame_fn also)
    : command_(std::move(command)), also_(std::move(also)),
      ends_when_unwritable_(view.ends_when_unwritable),
      strip_(keyglow_host::open_strip(strip_url, settings)), web_(view.web) {
    if (view.shown) {
        view_info_t info{kc::key_layout(settings), printable(view.title), 0, {}};
        if (view.practice) {
            const kc::practice_colors_t& colors = settings.practice_colors;
            info.meanings = {{colors.right, "right"},
                             {colors.wrong, "wrong"},
                             {colors.coming, "coming"},
                             {colors.now, "now"}};
        }
        view_.emplace(settings.keys, view.total_us, isatty(STDOUT_FILENO) != 0, view.batched,
                      std::move(info));
    }
    const std::lock_guard lock(registry);
    running_outputs = this;
}

fan_out_t::~fan_out_t() {
    {
        const std::lock_guard lock(registry);
        running_outputs = nullptr;
    }
    // The run threw: what it lit goes dark all the same (the strip darkens as it goes).
    if (!finished_ && view_)
        view_->dark();
}

fan_out_t::frame_fn fan_out_t::frames() {
    return [this](const kc::led_frame_t& f, std::uint64_t position) { show(f, position); };
}

std::function<void(std::uint64_t)> fan_out_t::batches() {
    return [this](std::uint64_t position) {
        const std::lock_guard lock(showing_);
        if (view_ && !dark_)
            view_->batch_done(position);
    };
}

void fan_out_t::status(std::string text) {
    const std::lock_guard lock(showing_);
    if (view_ && !dark_)
        view_->status(std::move(text));
}

void fan_out_t::show(const kc::led_frame_t& f, std::uint64_t position) {
    const std::lock_guard lock(showing_);
    if (dark_)
        return;
    if (also_)
        also_(f, position);
    if (view_)
        view_->show(f, position);
    if (strip_)
        strip_->show(f);
    if (web_)
        web_->show(f, position);
    if (ends_when_unwritable_ && std::ferror(stdout))
        interrupted_flag.store(true);
}

void fan_out_t::finish() {
    finished_ = true;
    view_.reset();
    if (strip_)
        keyglow_host::report_strip(*strip_, strip_->finish(), reporter(command_));
}

void fan_out_t::go_dark() {
    // The thread showing a matrix may be the one that failed, and never let go.
    const bool held = showing_.try_lock_for(std::chrono::milliseconds(200));
    dark_ = true;
    if (view_)
        view_->dark();
    if (strip_)
        strip_->go_dark();
    if (held)
        showing_.unlock();
}

} // namespace keyglow_cli

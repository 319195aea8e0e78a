#pragma once
// Where the matrices of a run that lights the keys as it goes (play, demo, live, learn) are
// shown, and how the user stops it.
//   fan_out_t             the run's outputs: the LED strip of --strip, Ctrl-C, the keys' view,
//                         the web view of --web
//   key_view_t            the keys shown in place on a terminal, or one line per matrix
//   interrupt_scope_t     Ctrl-C, SIGTERM, SIGHUP and SIGPIPE set interrupted() while it lives
//   interrupted_status    130 once Ctrl-C stopped the run
//   end_dark_on_terminate the last way out of a run: std::terminate, on any thread, darkens the
//                         run's outputs, removes unfinished output files, says why in the one
//                         form and ends the process with status 2
// Setup only, all of it: the command line runs on the main thread; the exit of
// end_dark_on_terminate runs on whichever thread fails.

#include "terminal/terminal_view.h"
#include "web_view.h"

#include "keyglow_core/output/led_output.h"
#include "keyglow_core/settings/settings.h"
#include "keyglow_host/strip_output.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keyglow_cli {

const std::atomic<bool>& interrupted();
// The exit status a run stopped by a signal ends with: 130 after Ctrl-C, as shells expect; 0
// otherwise, also after SIGTERM, the service manager's ordinary stop.
int interrupted_status();

// The handlers before it come back after it.
class interrupt_scope_t {
public:
    interrupt_scope_t();
    ~interrupt_scope_t();
    interrupt_scope_t(const interrupt_scope_t&) = delete;
    interrupt_scope_t& operator=(const interrupt_scope_t&) = delete;

    static constexpr int interrupting_count = 4;

private:
    struct sigaction previous_[interrupting_count];
};

// A failure no thread can hand back to the command line (the fast thread out of memory in the
// agent's held notes) ends in std::terminate; from then on this is how the process ends.
// command names the run in the message. Keeps a little memory in reserve, given back first.
void end_dark_on_terminate(std::string command);

// Keeps the latest byte of every key over all wires. Not on a terminal, one line per matrix.
// On a terminal, a terminal_view_t of info (its layout padded or cut to keys) draws each matrix;
// batched, the matrices of a batch are all applied and drawn once, at the batch's end, so the
// view keeps up and always shows the newest state, and the view counts the matrices so skipped.
class key_view_t {
public:
    key_view_t(unsigned keys, uint64_t total_us, bool terminal, bool batched = false,
               view_info_t info = {});
    ~key_view_t();
    void show(const keyglow_core::led_frame_t& frame, uint64_t position);
    // The end of a batch of frames: a terminal row draws what they left.
    void batch_done(uint64_t position);
    bool lit() const;
    // What the terminal's header says beside the title; not shown one line per matrix.
    void status(std::string text);
    // The keys shown dark, for a run that ends without its own dark matrix: one more line, or
    // the row drawn dark and the terminal given back.
    void dark();

private:
    std::vector<uint8_t> leds_;
    uint64_t last_time_us_ = 0;
    uint64_t last_position_ = 0;
    std::string last_wire_ = "1";
    std::unique_ptr<terminal_view_t> screen_;
    bool batched_;
    uint64_t pending_ = 0;
    uint64_t skipped_ = 0;
};

// Made before the run, in this order: the strip (a bad one is bad input, thrown before anything
// runs), the interrupt scope, the keys' view on standard output. The run hands every matrix to
// frames(); finish() then closes the view (the cursor back below it) and darkens the strip,
// saying what it lost in command's name. Gone without finish() (the run threw), it shows the
// keys dark and darkens the strip all the same; so does the end of end_dark_on_terminate.
class fan_out_t {
public:
    using frame_fn = std::function<void(const keyglow_core::led_frame_t&, std::uint64_t)>;
    struct view_t {
        bool shown = true;    // false: standard output carries something else
        bool batched = false; // the run says where its batches end (key_view_t)
        // Standard output failing ends the run as Ctrl-C would, with status 0.
        bool ends_when_unwritable = false;
        std::uint64_t total_us = 0; // 0: no end known
        std::string title;
        bool practice = false;     // the legend names the practice colors' meanings
        web_view_t* web = nullptr; // --web: takes every matrix too; outlives the fan-out
    };

    // also, when given, takes every matrix before the outputs.
    fan_out_t(std::string command, const keyglow_core::lighting_settings_t& settings,
              const std::string& strip_url, view_t view, frame_fn also = {});
    ~fan_out_t();
    fan_out_t(const fan_out_t&) = delete;
    fan_out_t& operator=(const fan_out_t&) = delete;

    // For the run: where each matrix goes, with its position; where each batch ends.
    frame_fn frames();
    std::function<void(std::uint64_t)> batches();
    // Any thread, while the run lasts: the keys' view's header says text beside the title.
    void status(std::string text);
    const std::atomic<bool>& stop() const { return interrupted(); }
    // Once the run is over.
    void finish();
    // Any thread, as the process ends without unwinding: no matrix is shown after it. Waits
    // for a matrix being shown only a moment, since its thread may be the one that failed.
    void go_dark();

private:
    void show(const keyglow_core::led_frame_t& frame, std::uint64_t position);

    std::string command_;
    std::timed_mutex showing_; // a matrix being shown, or the outputs going dark
    bool dark_ = false;        // with showing_ held
    bool finished_ = false;
    frame_fn also_;
    bool ends_when_unwritable_;
    std::unique_ptr<keyglow_host::strip_output_t> strip_;
    interrupt_scope_t interrupt_;
    std::optional<key_view_t> view_;
    web_view_t* web_;
};

} // namespace keyglow_cli

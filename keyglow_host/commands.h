#pragma once
// The keyglow command line: one registration a subcommand, and what the subcommands share.
//   command_t             a registered subcommand and the work it does once parsed
//   register_play .. register_demo    add play, render, script and demo to an app
//   lighting_options_t    --settings, --keys, --layout, --first-note, --wire-per-track,
//                         --sustain, --speed
//   key_view_t            the keys shown in place on a terminal, or one line per matrix
//   interrupt_scope_t     Ctrl-C, SIGTERM and SIGHUP set interrupted() while it lives
//   interrupted_status    130 once Ctrl-C stopped the run
// Setup only, all of it: the command line runs on the main thread.

#include "song_run.h"
#include "terminal_view.h"

#include "keyglow_core/output/led_output.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keyglow_host {

struct command_t {
    CLI::App* app;
    std::function<int()> run; // the exit status
};

command_t register_play(CLI::App& app);
command_t register_render(CLI::App& app);
command_t register_script(CLI::App& app);
command_t register_demo(CLI::App& app);

struct lighting_options_t {
    std::string settings_file;
    std::optional<unsigned> keys;
    std::string layout;
    std::optional<unsigned> first_note;
    bool wire_per_track = false;
    bool sustain = false;
    double speed = 1.0;

    void add_to(CLI::App* app, bool with_speed, bool with_wires = true);
    // Reads the settings file, if one was given instead of base, and puts the command line's
    // values over it.
    play_options_t resolve(keyglow_core::lighting_settings_t base) const;
    // The song of a file (or - for standard input) as the keys should follow it: with
    // --sustain, note-offs held while the pedal is. bars, when given, receives its bars.
    keyglow_core::streamed_song_t song(const std::string& path,
                                       std::vector<keyglow_core::bar_t>* bars = nullptr) const;
};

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
    uint64_t skipped() const { return skipped_; }

private:
    void redraw(uint64_t position);

    std::vector<uint8_t> leds_;
    std::unique_ptr<terminal_view_t> screen_;
    bool batched_;
    uint64_t pending_ = 0;
    uint64_t skipped_ = 0;
};

const std::atomic<bool>& interrupted();
// The exit status a run stopped by a signal ends with: 130 after Ctrl-C, as shells expect; 0
// otherwise, also after SIGTERM, the service manager's ordinary stop.
int interrupted_status();

class interrupt_scope_t {
public:
    interrupt_scope_t();
    ~interrupt_scope_t();
    interrupt_scope_t(const interrupt_scope_t&) = delete;
    interrupt_scope_t& operator=(const interrupt_scope_t&) = delete;
};

} // namespace keyglow_host

#pragma once
// The web view of a run that lights the keys as it goes (--web): the server, the line that says
// where it is, and what the run shows on it.
//   add_web_option   --web [ADDR:]PORT
//   web_run_t        what a run offers the page: its settings, how it takes new ones, its song
//   live_web_run     what a live run offers: new settings through its live control
//   practice_view_t  what a practice message says beside the practice's own state
//   web_view_t       the server of one run; the run's fan-out hands it every matrix
// Setup only, but show(): the host thread that shows the run's matrices. The server's callbacks
// (new settings, pause and resume, the practice's changes) run on its own callback thread, a host
// thread, never the fast thread.

#include "arguments.h"

#include "keyglow_core/midi/song_stream.h"
#include "keyglow_core/output/led_output.h"
#include "keyglow_core/practice/practice.h"
#include "keyglow_core/settings/settings.h"
#include "keyglow_live/learn_live.h"
#include "keyglow_live/live_session.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace keyglow_web {
class web_server_t;
struct web_reply_t;
} // namespace keyglow_web

namespace keyglow_cli {

CLI::Option* add_web_option(CLI::App* app, std::string& endpoint);

struct web_run_t {
    std::string command;
    keyglow_core::lighting_settings_t settings;
    std::string settings_text = "{}"; // what GET /settings answers until new settings come
    // Settings text read as --settings is, the command line's values over it; throws
    // settings_error. Null: the run takes no new settings.
    std::function<keyglow_core::lighting_settings_t(std::string_view)> parse;
    // Takes the running settings to next on the agent: nothing once done, else why not (the
    // settings then stay as they were).
    std::function<std::optional<std::string>(const keyglow_core::lighting_settings_t& running,
                                             const keyglow_core::lighting_settings_t& next)>
        apply;
    // The song whose notes fall onto the keys, at speed; null for none. Outlives the view.
    const keyglow_core::streamed_song_t* song = nullptr;
    double speed = 1.0;
    // The song's run takes pause and resume through paused() (needs song).
    bool pausable = false;
    // A practice's run takes restart, speed and mode through these; null for none.
    keyglow_live::practice_changes_t* practice = nullptr;
};

// PUT /settings read as lighting reads --settings and applied through options.control (not
// null) as a reload is. lighting outlives the view.
web_run_t live_web_run(const char* command, const lighting_options_t& lighting,
                       const keyglow_live::live_options_t& options);

struct practice_view_t {
    std::uint64_t begin_us = 0; // where in the song the part starts
    std::vector<keyglow_core::bar_t> bars;
    std::string hand; // mode and speed are the practice's own
    keyglow_core::practice_colors_t colors;
};

class web_view_t {
public:
    // Listens on endpoint ("[ADDR:]PORT") and says where on standard error; a server that cannot
    // start is bad input (usage_error).
    web_view_t(const std::string& endpoint, web_run_t run);
    ~web_view_t();
    web_view_t(const web_view_t&) = delete;
    web_view_t& operator=(const web_view_t&) = delete;

    // The run's host thread: a matrix at the song position position (µs).
    void show(const keyglow_core::led_frame_t& frame, std::uint64_t position);
    // The host thread that runs the practice, after each of its steps: publishes "practice" when
    // what it says has changed.
    void show_practice(const keyglow_core::practice_t& practice, const practice_view_t& view);
    // For the song's run, read by its host thread: true while the page has paused it.
    const std::atomic<bool>* paused() const { return &paused_; }

private:
    struct coming_t;
    void publish_notes();
    keyglow_web::web_reply_t transport(bool pause);
    keyglow_web::web_reply_t change_practice(const nlohmann::json& asked);

    web_run_t run_;
    std::mutex settings_lock_; // run_.settings and run_.settings_text, for the callbacks
    std::unique_ptr<coming_t> coming_;
    std::unique_ptr<keyglow_web::web_server_t> server_;
    std::mutex clock_lock_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::atomic<bool> paused_{false};
    std::string practice_shown_; // the latest practice message, for show_practice's thread only
    std::thread notes_thread_;
};

} // namespace keyglow_cli

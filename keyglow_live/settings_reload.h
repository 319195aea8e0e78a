#pragma once
// The settings of a live run read again while it runs.
//   reload_calls          the setter calls that take a running agent from one settings to others
//   settings_reloader_t   on SIGHUP, reads the settings again and applies them to a live run
// Setup only: host threads.

#include "live_session.h"

#include "keyglow_core/settings/settings.h"
#include "keyglow_host/reporter.h"

#include <atomic>
#include <functional>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace keyglow_live {

// Every call of next's settings but the layout's, after these resets: a direct key or note that
// next leaves out goes back to off, and a colour's enable flag to its start (1, 2 and 3 on).
// Entries left out otherwise keep their running value. The key count and the layout stay as the
// run began (the LED messages are addressed by them): nothing, with why in error, if next
// changes them.
std::optional<std::vector<keyglow_core::setter_call_t>>
reload_calls(const keyglow_core::lighting_settings_t& running,
             const keyglow_core::lighting_settings_t& next, std::string& error);

// While it lives, SIGHUP makes read() give the settings again and applies the change to the run
// behind control; what went wrong, or that it worked, goes to report, from a thread of its own.
// Made before any other thread (it blocks SIGHUP in the threads made after it), gone after them.
// Its end waits for a read in progress, so read must never wait on what it opens (a FIFO put
// in the file's place would wait for a writer): it refuses what is not a regular file.
class settings_reloader_t {
public:
    settings_reloader_t(std::function<keyglow_core::lighting_settings_t()> read,
                        keyglow_core::lighting_settings_t running, live_control_t& control,
                        keyglow_host::reporter_t report);
    ~settings_reloader_t();
    settings_reloader_t(const settings_reloader_t&) = delete;
    settings_reloader_t& operator=(const settings_reloader_t&) = delete;

private:
    void reload();

    std::function<keyglow_core::lighting_settings_t()> read_;
    keyglow_core::lighting_settings_t running_;
    live_control_t& control_;
    keyglow_host::reporter_t report_;
    sigset_t previous_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace keyglow_live

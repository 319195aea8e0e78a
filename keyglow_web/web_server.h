#pragma once
// The web view: a page that draws the keys as the LED matrix lights them, a WebSocket that
// streams the matrices and the run's other news to it, and remote control of the run.
//   token_policy_t     when a request must carry the server's random token
//   web_limits_t       sizes and times that bound what one client may cost
//   web_options_t      where to listen, the token, the names a proxy may use, the controls
//   web_reply_t        a callback's answer: done, or refused with a one-line reason
//   web_callbacks_t    what the server asks of the run: its settings, new settings, a control
//   web_stats_t        clients and messages: sent, dropped, still waiting, clients cut off
//   web_error          the server could not start; what() is one line
//   web_server_t       the server, on two threads of its own
//
// Threads. The server runs its connections on one thread and the callbacks, one at a time, on
// another, so a callback that takes a while holds up no client. The publishing calls take a
// lock for as long as it takes to hand the message to each client's queue (a few
// microseconds a client); they never wait for a client. They allocate and lock, so the fast
// thread never calls them: matrices come from the host side.
//
// Messages (docs/web.md has them in full). An LED matrix goes out as the object a render JSON
// line is, {"t":..,"wire":"..","leds":[..]}; every other message is an object with a "type"
// member. Each message is a picture that replaces the previous one of its subject (a wire's
// matrix, or a type), so a client that falls behind gets the newest picture and the ones it
// skipped are counted as dropped. A client that connects gets "hello", then the newest message
// of every subject so far, then what comes.
//
// Endpoints: GET / (the page), its assets, GET /ws (the WebSocket), GET and PUT /settings,
// POST /control. Nothing is served from disk.

#include "control.h"
#include "keyboard.h"
#include "web_rules.h"

#include "keyglow_core/output/led_output.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyglow_web {

// unless_loopback: a token on every request unless the address is a loopback one. always: also
// on a loopback address, for a server behind a proxy that other machines reach.
enum class token_policy_t { unless_loopback, always };

struct web_limits_t {
    std::size_t header_bytes = 8 * 1024; // the request line and headers: more gets 431
    std::size_t body_bytes = 1 << 20;    // more gets 413
    // The whole request must arrive within this time, and an idle connection between requests
    // is closed after it.
    std::chrono::milliseconds request_timeout{10'000};
    // A WebSocket client that takes one message for longer is cut off.
    std::chrono::milliseconds write_timeout{10'000};
    // A WebSocket client that answers no ping for this long is cut off.
    std::chrono::milliseconds idle_timeout{30'000};
    // At the server's end, the longest it waits for what is queued to reach the clients.
    std::chrono::milliseconds closing_time{1'000};
    std::size_t connections = 128; // open at once, WebSockets included; more are closed at once
    std::size_t subjects = 32;     // messages waiting for one client, one a subject
};

struct web_options_t {
    web_endpoint_t endpoint;
    token_policy_t token = token_policy_t::unless_loopback;
    // Host names beside localhost and the address that requests may name (a proxy's, say).
    std::vector<std::string> host_names;
    // The commands POST /control takes, out of restart, loop, speed, mode, hand, pause and
    // resume; the page shows a control for each.
    std::vector<std::string> controls;
    web_limits_t limits;
};

struct web_reply_t {
    std::optional<std::string> refusal; // nothing: done
    static web_reply_t done() { return {}; }
    static web_reply_t refused(std::string why) { return {std::move(why)}; }
};

// Each is called on the server's callback thread, one call at a time; one that is not given
// makes its endpoint answer 404. A callback may publish. An exception from one answers 500.
struct web_callbacks_t {
    // The current settings as a JSON object, the form a settings file has.
    std::function<std::string()> get_settings;
    // Settings text to apply whole: done, or refused with the reader's one-line message and
    // the settings left as they were.
    std::function<web_reply_t(std::string_view text)> put_settings;
    // A command the server has checked against the table in docs/web.md: {"command": NAME, ..}.
    std::function<web_reply_t(const nlohmann::json& command)> control;
};

struct web_stats_t {
    std::size_t clients = 0;     // WebSocket clients connected now
    std::uint64_t published = 0; // messages published
    std::uint64_t delivered = 0; // messages written whole to a client
    std::uint64_t dropped = 0;   // messages a client never got: replaced, refused or left
    std::size_t waiting = 0;     // messages in the clients' queues now
    std::uint64_t cut_off = 0;   // clients closed for taking a message too slowly
};

class web_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class server_core_t;

class web_server_t {
public:
    // Setup only. Listens before it returns (port 0 picks a free port); throws web_error when it
    // cannot.
    web_server_t(web_options_t options, web_callbacks_t callbacks);
    // Setup only, never from a callback: lets what waits for the clients go out (within
    // limits.closing_time), then closes every connection and joins the threads.
    ~web_server_t();
    web_server_t(const web_server_t&) = delete;
    web_server_t& operator=(const web_server_t&) = delete;

    // Any thread: the line to print, http://ADDR:PORT/ with ?token=.. when a token is needed.
    std::string url() const;
    std::uint16_t port() const;
    // Any thread: the token, empty when none is needed.
    const std::string& token() const;

    // Any host thread, never the fast thread.
    void publish_matrix(const keyglow_core::led_frame_t& frame);
    // Any host thread, never the fast thread. message is a JSON object; its "type" becomes type.
    void publish(std::string_view type, nlohmann::json message);
    // Any host thread, never the fast thread: publishes the "keyboard" message.
    void set_keyboard(const keyboard_t& keyboard);

    // Any thread.
    web_stats_t stats() const;

private:
    std::unique_ptr<server_core_t> core_; // the connections, queues and threads
};

} // namespace keyglow_web

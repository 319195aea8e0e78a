/*
 * Serves the page and its requests over HTTP and pushes published messages to browsers over
 * WebSockets. One thread does all socket work; a second runs the settings and control callbacks,
 * so a slow one does not hold up the pictures, and its answers are posted back to the first. A
 * publisher stores the message as its subject's newest, adds it to each client's queue under the
 * lock and wakes the IO thread, which then writes one message at a time to each client. A
 * connection starts as an http_session_t and, on /ws, hands its socket to a ws_session_t. Sessions
 * stay alive through the shared pointers in their pending handlers.
 */
#include "web_server.h"

#include "client_queue.h"
#include "page_assets.h"

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace keyglow_web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// The page is ours alone: its script and style from this server, its socket back to it, no
// frames, forms or other sources.
constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What a client may send us over its WebSocket: nothing we read, so little.
constexpr std::size_t most_client_message = 4096;

const page_asset_t* find_asset(std::string_view path) {
    for (const page_asset_t& asset : page_assets())
        if (asset.path == path)
            return &asset;
    return nullptr;
}

std::string json_text(const json& value) {
    // The replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The message must be an object for the member assignment to work; a "type" it already has is
// overwritten. The "type " prefix keeps these subjects apart from the "matrix " ones.
std::shared_ptr<const web_message_t> typed_message(std::string_view type, json message) {
    message["type"] = type;
    auto out = std::make_shared<web_message_t>();
    out->subject = "type " + std::string(type);
    out->text = json_text(message);
    return out;
}

} // namespace

class http_session_t;
class ws_session_t;

// The server's state shared by its two threads and the publishers. Everything a client's queue
// or the list of clients holds is guarded by lock; the rest is set before the threads start.
class server_core_t {
public:
    server_core_t(web_options_t options, web_callbacks_t callbacks);
    ~server_core_t();

    void publish(std::shared_ptr<const web_message_t> message);
    // IO thread: a new client, or one that has gone.
    void join(const std::shared_ptr<ws_session_t>& session);
    void leave(ws_session_t& session);
    web_stats_t stats() const;
    bool needs_token() const { return !token.empty(); }

    const web_options_t options;
    const web_callbacks_t callbacks;
    // Empty when no token is needed. It is computed from options, so it must stay declared after
    // it.
    const std::string token;
    std::string cookie_name;
    // The port really bound, which differs from the one in options when that is 0.
    std::uint16_t port = 0;
    // Declared before io and so destroyed after it: handlers left in io may hold the last
    // reference to a session, whose slot counts down here as it goes.
    std::atomic<std::size_t> connections{0};

    mutable std::mutex lock;
    // The hint 1 tells asio that a single thread runs this context; the sessions rely on that, as
    // they use their sockets without a lock.
    asio::io_context io{1};
    // Declared after io and so destroyed before it: a call left in this queue holds an HTTP
    // session whose socket belongs to io.
    asio::io_context control_io{1};

private:
    void accept();
    void wake();
    // Nothing waits for any client, nor is being written.
    bool drained() const;

    tcp::acceptor acceptor_{io};
    asio::steady_timer accept_retry_{io};
    // The work guards keep run from returning while a context has nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> io_work_{io.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> control_work_{
        control_io.get_executor()};
    std::thread io_thread_;
    std::thread control_thread_;

    // Guarded by lock.
    std::vector<std::shared_ptr<const web_message_t>> latest_; // one a subject, oldest first
    std::vector<std::shared_ptr<ws_session_t>> sessions_;
    // True from posting a wake until its handler starts, so a burst of messages shares one
    // handler.
    bool wake_posted_ = false;
    // Counted once a message, whereas delivered_ counts once a client: one message written to
    // three browsers adds 1 here and 3 there.
    std::uint64_t published_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t dropped_by_gone_ = 0; // by clients no longer connected
    std::uint64_t cut_off_ = 0;

    friend class ws_session_t;
};

// Counts an open connection for as long as it lives, handed from the HTTP session to the
// WebSocket one.
class connection_slot_t {
public:
    explicit connection_slot_t(std::atomic<std::size_t>& count) : count_(&count) { ++*count_; }
    // The source is left with null, so only the new holder counts down and the total does not
    // change during the handover.
    connection_slot_t(connection_slot_t&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)) {}
    connection_slot_t& operator=(connection_slot_t&&) = delete;
    ~connection_slot_t() {
        if (count_)
            --*count_;
    }

private:
    std::atomic<std::size_t>* count_;
};

// One browser's WebSocket. After the handshake two chains run on the IO thread: read repeats
// itself until it fails, and send_next and written alternate until the queue is empty, after which
// a wake from the core starts them again. Publishers touch only the queue, under the core's lock,
// never the socket.
class ws_session_t : public std::enable_shared_from_this<ws_session_t> {
public:
    ws_session_t(server_core_t& core, tcp::socket socket, connection_slot_t slot)
        : core_(core), ws_(std::move(socket)), stall_timer_(ws_.get_executor()),
          slot_(std::move(slot)), queue_(core.options.limits.subjects) {}

    void accept(http::request<http::string_body> request) {
        const web_limits_t& limits = core_.options.limits;
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = limits.request_timeout;
        timeout.idle_timeout = limits.idle_timeout;
        // A page that sends nothing would look idle; the pings draw answers from a living browser,
        // so the idle timeout ends only connections that stopped responding.
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.read_message_max(most_client_message);
        // A picture goes out as one frame: the page reads whole messages either way.
        ws_.auto_fragment(false);
        ws_.text(true);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            // Joining fills the queue with the kept messages, so send_next has something to write
            // at once. A failed handshake returns earlier, so such a session is never in the list.
            self->core_.join(self);
            self->read();
            self->send_next();
        });
    }

    // IO thread: writes the oldest waiting message, unless one is being written.
    void send_next() {
        std::shared_ptr<const web_message_t> message;
        {
            std::lock_guard guard(core_.lock);
            // The stream allows one write at a time, and writing_ is set under the same lock as
            // the pop, so whoever calls next sees it. The lock is released before the write
            // starts.
            if (writing_ || gone_)
                return;
            message = queue_.pop();
            if (!message)
                return;
            writing_ = true;
        }
        // The number tells writes apart. Cancelling cannot recall a timer handler that is already
        // queued without an error: if write 5 finishes just as its time runs out and write 6
        // starts, the late handler finds 6 instead of 5 and leaves the client alone.
        const std::uint64_t write = ++writes_;
        stall_timer_.expires_after(core_.options.limits.write_timeout);
        stall_timer_.async_wait([self = shared_from_this(), write](beast::error_code ec) {
            if (!ec && self->writes_ == write && self->writing_now())
                self->cut_off();
        });
        // The buffer only points at the text, so the handler holds the message until the write has
        // ended. Other clients may be sending the same object, which is why it is const.
        ws_.async_write(asio::buffer(message->text),
                        [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                            self->stall_timer_.cancel();
                            self->written(ec);
                        });
    }

private:
    friend class server_core_t;

    bool writing_now() {
        std::lock_guard guard(core_.lock);
        return writing_;
    }

    // On an error writing_ stays true, but finish takes the session out of the list and empties
    // its queue, so nothing waits for it. On success the next message follows directly, without a
    // wake.
    void written(beast::error_code ec) {
        if (ec)
            return finish();
        {
            std::lock_guard guard(core_.lock);
            writing_ = false;
            ++core_.delivered_;
        }
        send_next();
    }

    // The page sends nothing we need; reading keeps the pings and the closing handshake going.
    void read() {
        ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->finish();
            // The bytes are thrown away after each message so that the buffer does not grow.
            self->incoming_.consume(self->incoming_.size());
            self->read();
        });
    }

    // Either direction failing ends the client: the other is ended with it.
    void finish() {
        // Both chains can end up here, one because the other closed the socket; leave does its
        // accounting only the first time, and closing again is harmless.
        core_.leave(*this);
        stall_timer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Closing the socket makes the pending write fail, and its handler then goes through written
    // to finish, which removes the client. That is why nothing is removed here.
    void cut_off() {
        {
            std::lock_guard guard(core_.lock);
            ++core_.cut_off_;
        }
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    server_core_t& core_;
    websocket::stream<beast::tcp_stream> ws_;
    // Built from the executor of ws_, so it must stay declared after it.
    asio::steady_timer stall_timer_;
    beast::flat_buffer incoming_;
    connection_slot_t slot_;
    std::uint64_t writes_ = 0; // IO thread only
    // Guarded by the core's lock.
    client_queue_t queue_;
    // Set when a message is popped and cleared when its write succeeds; in between, the message is
    // in no queue, so drained has to look at this flag as well.
    bool writing_ = false;
    // Set once by leave and never cleared; send_next starts nothing after that.
    bool gone_ = false;
};

// One HTTP connection, handling one request at a time: read, on_read, serve, send, then read again
// if the connection is kept. While a callback runs on the control thread no read is pending, so
// the answers keep the order of the requests.
class http_session_t : public std::enable_shared_from_this<http_session_t> {
public:
    http_session_t(server_core_t& core, tcp::socket socket)
        : core_(core), slot_(core.connections), stream_(std::move(socket)) {}

    void read() {
        const web_limits_t& limits = core_.options.limits;
        // A parser handles a single message, so each request gets a new one; buffer_ stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        // The parser takes a 32-bit limit; a larger setting is clamped, since a plain cast would
        // turn 4294967296 into 0.
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(limits.header_bytes, std::numeric_limits<std::uint32_t>::max())));
        parser_->body_limit(limits.body_bytes);
        // One limit for the whole request, including the wait for its first byte, so it also ends
        // a kept connection that has gone quiet.
        stream_.expires_after(limits.request_timeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

private:
    using response_t = http::response<http::string_body>;

    void on_read(beast::error_code ec) {
        if (ec == http::error::header_limit)
            return refuse(http::status::request_header_fields_too_large, "headers too large");
        if (ec == http::error::body_limit)
            return refuse(http::status::payload_too_large, "body too large");
        // The client has left or gone silent, so there is nobody to answer; the errors after this
        // come from a malformed request and get a 400.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
            return close();
        if (ec)
            return refuse(http::status::bad_request, "bad request");
        serve(parser_->release());
    }

    response_t answer(http::status status, std::string_view content_type, std::string body) {
        response_t response{status, 11};
        response.set(http::field::content_type, content_type);
        response.set(http::field::cache_control, "no-store");
        response.set("Content-Security-Policy", content_security_policy);
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Frame-Options", "DENY");
        response.body() = std::move(body);
        // Sets the length header from the body, so it has to follow the assignment of the body.
        response.prepare_payload();
        return response;
    }

    response_t text(http::status status, std::string_view line) {
        return answer(status, "text/plain; charset=utf-8", std::string(line) + "\n");
    }

    // The credential a request brings, if any: the cookie, ?token= or a bearer header.
    bool has_token(const http::request<http::string_body>& request) const {
        // A credential that was not given is no match, which is different from one given empty.
        const auto matches = [&](std::optional<std::string_view> given) {
            return given && tokens_equal(*given, core_.token);
        };
        if (matches(header_cookie(request[http::field::cookie], core_.cookie_name)) ||
            matches(query_parameter(request.target(), "token")))
            return true;
        // A missing header reads as empty and fails the prefix test; 7 is the length of "Bearer ".
        const std::string_view authorization = request[http::field::authorization];
        return authorization.starts_with("Bearer ") && matches(authorization.substr(7));
    }

    // Host, Origin and token are checked before the path is looked at, so they cover /ws, the
    // settings and the controls as much as the page. Refusals at this stage close the connection.
    void serve(http::request<http::string_body> request) {
        const std::string_view host = request[http::field::host];
        // host, target and path are views into request, so it must not be moved from while they
        // are still used.
        const std::string_view target = request.target();
        const std::string_view path = target.substr(0, target.find('?'));
        const bool keep_alive = request.keep_alive();
        if (!host_allowed(host, core_.options.endpoint.address, core_.options.host_names))
            return send(text(http::status::forbidden, "forbidden: Host names another server"),
                        false);
        if (request.count(http::field::origin) &&
            !origin_allowed(request[http::field::origin], host))
            return send(text(http::status::forbidden, "forbidden: Origin is another site's"),
                        false);
        if (core_.needs_token() && !has_token(request))
            return send(text(http::status::unauthorized,
                             "unauthorized: open the address keyglow printed, with its token"),
                        false);
        if (!path.starts_with('/'))
            return send(text(http::status::bad_request, "bad request: target"), false);

        const http::verb method = request.method();
        if (path == "/ws") {
            if (!websocket::is_upgrade(request)) {
                auto response = text(http::status::upgrade_required, "a WebSocket only");
                response.set(http::field::upgrade, "websocket");
                return send(std::move(response), keep_alive);
            }
            // The socket and the slot leave this session for good, so it must neither send nor
            // read again; it ends when the current handler lets go of it.
            auto session =
                std::make_shared<ws_session_t>(core_, stream_.release_socket(), std::move(slot_));
            session->accept(std::move(request));
            return;
        }
        if (path == "/settings") {
            // A callback the run did not give falls through to not_allowed, which answers 404 for
            // a method that would otherwise be allowed.
            if (method == http::verb::get && core_.callbacks.get_settings)
                return on_control_thread(keep_alive, [this] {
                    return answer(http::status::ok, "application/json",
                                  core_.callbacks.get_settings());
                });
            // The body moves into the call because request is gone when serve returns, usually
            // before the control thread gets to it.
            if (method == http::verb::put && core_.callbacks.put_settings)
                return on_control_thread(keep_alive, [this, body = std::move(request.body())] {
                    return put_settings(body);
                });
            return not_allowed(method, {http::verb::get, http::verb::put}, keep_alive);
        }
        if (path == "/control") {
            if (method == http::verb::post && core_.callbacks.control)
                return control(request.body(), keep_alive);
            return not_allowed(method, {http::verb::post}, keep_alive);
        }
        const page_asset_t* asset = find_asset(path);
        if (!asset)
            return send(text(http::status::not_found, "not found"), keep_alive);
        if (method != http::verb::get)
            return not_allowed(method, {http::verb::get}, keep_alive);
        if (core_.needs_token() && query_parameter(target, "token")) {
            // The token goes into a cookie and out of the address bar, so it is not left in the
            // history or shown to whoever looks at the screen.
            auto response = text(http::status::see_other, "see other");
            response.set(http::field::location, without_query_parameter(target, "token"));
            // The browser follows the redirect with this cookie instead of the parameter. HttpOnly
            // hides it from scripts, and SameSite=Strict keeps it off requests that start at
            // another site.
            response.set(http::field::set_cookie, core_.cookie_name + "=" + core_.token +
                                                      "; Path=/; HttpOnly; " + "SameSite=Strict");
            return send(std::move(response), keep_alive);
        }
        send(answer(http::status::ok, asset->content_type, std::string(asset->body)), keep_alive);
    }

    void not_allowed(http::verb method, std::initializer_list<http::verb> allowed,
                     bool keep_alive) {
        // A method allowed here whose callback the run did not give.
        if (std::find(allowed.begin(), allowed.end(), method) != allowed.end())
            return send(text(http::status::not_found, "not found: not in this run"), keep_alive);
        std::string allow;
        // For /settings this gives "GET, PUT".
        for (http::verb verb : allowed)
            allow += (allow.empty() ? "" : ", ") + std::string(http::to_string(verb));
        auto response = text(http::status::method_not_allowed, "method not allowed");
        response.set(http::field::allow, allow);
        send(std::move(response), keep_alive);
    }

    // Runs on the control thread. After an accepted change the settings are read back, so the
    // clients are shown what the run reports rather than what was sent.
    response_t put_settings(const std::string& body) {
        const web_reply_t reply = core_.callbacks.put_settings(body);
        if (reply.refusal)
            return text(http::status::bad_request, *reply.refusal);
        if (core_.callbacks.get_settings) {
            // Comments are allowed in a settings file: the message carries what they leave.
            json settings = json::parse(core_.callbacks.get_settings(), nullptr, false, true);
            // Parsing runs without exceptions. Settings that do not parse are not published, but
            // the change itself was accepted and is still answered with ok.
            if (!settings.is_discarded())
                core_.publish(typed_message("settings", {{"settings", std::move(settings)}}));
        }
        return text(http::status::ok, "ok");
    }

    void control(const std::string& body, bool keep_alive) {
        json command = json::parse(body, nullptr, false);
        if (command.is_discarded())
            return send(text(http::status::bad_request, "control: expected a JSON object"),
                        keep_alive);
        // A command that passes has a string "command", which the get_ref below depends on.
        if (const auto refusal = control_refusal(command))
            return send(text(http::status::bad_request, *refusal), keep_alive);
        const auto& offered = core_.options.controls;
        const std::string& name = command["command"].get_ref<const std::string&>();
        if (std::find(offered.begin(), offered.end(), name) == offered.end())
            return send(text(http::status::bad_request,
                             "control: command: '" + name + "' is not offered in this run"),
                        keep_alive);
        // name refers into command, so it must not be used once command has been moved into the
        // call.
        on_control_thread(keep_alive, [this, command = std::move(command)] {
            const web_reply_t reply = core_.callbacks.control(command);
            return reply.refusal ? text(http::status::bad_request, *reply.refusal)
                                 : text(http::status::ok, "ok");
        });
    }

    // Runs the callback on the control thread and sends its answer from the IO thread; the
    // connection reads nothing more meanwhile.
    template <class Call> void on_control_thread(bool keep_alive, Call call) {
        // A single thread runs control_io, so calls from all connections run one after another.
        // Holding self also keeps valid the plain this that the calls capture.
        asio::post(core_.control_io,
                   [self = shared_from_this(), keep_alive, call = std::move(call)]() mutable {
                       auto response = std::make_shared<response_t>();
                       // An exception leaving the handler would come out of control_io.run and end
                       // the process; here it becomes a 500 with its text.
                       try {
                           *response = call();
                       } catch (const std::exception& error) {
                           *response = self->text(http::status::internal_server_error,
                                                  std::string(error.what()));
                       }
                       // Back to the IO thread, the one place where the stream may be used.
                       asio::post(self->stream_.get_executor(), [self, response, keep_alive] {
                           self->send(std::move(*response), keep_alive);
                       });
                   });
    }

    void send(response_t response, bool keep_alive) {
        response.keep_alive(keep_alive);
        // async_write keeps a reference to the response, so it lives on the heap and in the
        // handler until the write is done.
        auto held = std::make_shared<response_t>(std::move(response));
        // Started afresh, since the limit set by read may have run out during a slow callback.
        stream_.expires_after(core_.options.limits.request_timeout);
        http::async_write(stream_, *held,
                          [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
                              if (ec)
                                  return self->close();
                              if (!held->keep_alive())
                                  return self->linger();
                              self->read();
                          });
    }

    // A refusal ends the connection: what the client still sends is read and dropped until it
    // stops or the request timeout passes, so the answer is not lost to a reset.
    void refuse(http::status status, std::string_view line) { send(text(status, line), false); }

    // Closing a socket with unread input can make the system send a reset, which may discard an
    // answer the client has not read yet. Shutting down only the sending side tells the client
    // that the answer is complete while its input is still taken in.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once, outside drain, so the limit covers the whole lingering; a client that keeps
        // sending cannot extend it.
        stream_.expires_after(core_.options.limits.request_timeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec)
                                        return self->close();
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    server_core_t& core_;
    // Declared before stream_ and so destroyed after it: at the end the socket is closed before
    // the count goes down.
    connection_slot_t slot_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    char scratch_[4096];
};

// Listening is set up completely before a thread exists, so a bad address or a busy port throws
// with nothing to join. A token is made when the policy asks for one, and in any case when the
// address is not a loopback one.
server_core_t::server_core_t(web_options_t options_given, web_callbacks_t callbacks_given)
    : options(std::move(options_given)), callbacks(std::move(callbacks_given)),
      token(options.token == token_policy_t::always ||
                    !is_loopback_address(options.endpoint.address)
                ? random_token()
                : std::string()) {
    const web_endpoint_t& endpoint = options.endpoint;
    const std::string where = url_host(endpoint.address) + ":" + std::to_string(endpoint.port);
    beast::error_code ec;
    const auto address = asio::ip::make_address(endpoint.address, ec);
    if (ec)
        throw web_error("web: '" + endpoint.address + "' is not an IP address");
    const tcp::endpoint at(address, endpoint.port);
    acceptor_.open(at.protocol(), ec);
    // Lets a new run bind the port while connections of the previous one are still in TIME_WAIT.
    // Each step runs only if ec is still clear, so the first error is the one reported.
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(at, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw web_error("web: cannot listen on " + where + ": " + ec.message());
    // With port 0 the system has picked one by now; the cookie's name and the URL need the real
    // number.
    port = acceptor_.local_endpoint().port();
    // Cookies are kept per host, not per port: two servers on one machine keep a cookie each.
    cookie_name = "keyglow_token_" + std::to_string(port);

    // First in latest_, so join puts it ahead of the other messages in a new client's queue.
    latest_.push_back(typed_message("hello", {{"controls", options.controls}}));

    // This only registers the wait; its handler runs once the IO thread has started.
    accept();
    // Named, so they show for what they are in a debugger or top.
    io_thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "keyglow-web");
        io.run();
    });
    control_thread_ = std::thread([this] {
        // Linux limits a thread name to 15 characters, and this one uses them all; a longer one
        // would be refused.
        pthread_setname_np(pthread_self(), "keyglow-web-ctl");
        control_io.run();
    });
}

server_core_t::~server_core_t() {
    // What waits for each client goes out first, for a short while at most, so that a page a
    // message or two behind still shows the run's last picture; a stalled client holds the end
    // up no longer than that.
    asio::post(io, [this] {
        // Done on the IO thread because the acceptor is not to be used from two threads at once.
        // The pending accept ends with operation_aborted, which stops its loop.
        beast::error_code ignored;
        acceptor_.close(ignored);
    });
    const auto until = std::chrono::steady_clock::now() + options.limits.closing_time;
    while (std::chrono::steady_clock::now() < until && !drained())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A callback still running finishes first; then no connection is served any more.
    control_work_.reset();
    // run returns after the handler in progress, and calls still queued never start. The IO thread
    // is stopped after this join, as a running callback may still publish and post its answer.
    control_io.stop();
    control_thread_.join();
    io.stop();
    io_thread_.join();
    // The sessions close their sockets while the IO context they belong to is still there.
    std::lock_guard guard(lock);
    sessions_.clear();
}

void server_core_t::accept() {
    acceptor_.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors, most likely: try again a little later rather than spin.
            accept_retry_.expires_after(std::chrono::milliseconds(50));
            accept_retry_.async_wait([this](beast::error_code wait) {
                if (!wait)
                    accept();
            });
            return;
        }
        // Beyond the limit the socket is destroyed as the handler returns, which closes the
        // connection without an answer; accepting goes on either way.
        if (connections < options.limits.connections)
            std::make_shared<http_session_t>(*this, std::move(socket))->read();
        accept();
    });
}

// Keeping the message and queueing it happen under one lock, the same that join takes. A client
// that joins therefore gets a kept message either from latest_ or from its place in sessions_,
// neither missing it nor getting it twice.
void server_core_t::publish(std::shared_ptr<const web_message_t> message) {
    std::lock_guard guard(lock);
    ++published_;
    const auto same = std::find_if(latest_.begin(), latest_.end(), [&](const auto& kept) {
        return kept->subject == message->subject;
    });
    // When latest_ is full, a message of a new subject is not kept for later clients, but those
    // connected now are still offered it below.
    if (same != latest_.end())
        *same = message;
    else if (latest_.size() < options.limits.subjects)
        latest_.push_back(message);
    for (const auto& session : sessions_)
        session->queue_.push(message);
    wake();
}

// Under lock: one wake waits in the IO thread's queue at most, however often messages come.
void server_core_t::wake() {
    if (wake_posted_ || sessions_.empty())
        return;
    wake_posted_ = true;
    asio::post(io, [this] {
        // The sessions are collected under the lock and written to after it, because send_next
        // takes the same lock, which is not recursive. The shared pointers keep them alive in
        // between.
        std::vector<std::shared_ptr<ws_session_t>> idle;
        {
            std::lock_guard guard(lock);
            // Cleared before the queues are examined and under the same lock, so a message
            // published after this scan posts a new wake.
            wake_posted_ = false;
            // A session that is writing needs no push: written goes on to the next message by
            // itself.
            for (const auto& session : sessions_)
                if (!session->writing_ && !session->queue_.empty())
                    idle.push_back(session);
        }
        for (const auto& session : idle)
            session->send_next();
    });
}

void server_core_t::join(const std::shared_ptr<ws_session_t>& session) {
    std::lock_guard guard(lock);
    for (const auto& message : latest_)
        session->queue_.push(message);
    sessions_.push_back(session);
}

bool server_core_t::drained() const {
    std::lock_guard guard(lock);
    return std::all_of(sessions_.begin(), sessions_.end(), [](const auto& session) {
        return session->queue_.empty() && !session->writing_;
    });
}

void server_core_t::leave(ws_session_t& session) {
    std::shared_ptr<ws_session_t> last; // released after the lock
    std::lock_guard guard(lock);
    if (session.gone_)
        return;
    session.gone_ = true;
    // Messages still waiting will never be sent and so count as dropped: 3 dropped earlier and 2
    // waiting add 5. The queue is then emptied.
    dropped_by_gone_ += session.queue_.dropped() + session.queue_.size();
    while (session.queue_.pop()) {
    }
    const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const auto& held) { return held.get() == &session; });
    if (it != sessions_.end()) {
        last = std::move(*it);
        sessions_.erase(it);
    }
}

web_stats_t server_core_t::stats() const {
    std::lock_guard guard(lock);
    web_stats_t stats;
    stats.clients = sessions_.size();
    stats.published = published_;
    stats.delivered = delivered_;
    stats.dropped = dropped_by_gone_;
    stats.cut_off = cut_off_;
    // The clients still connected add their own drops to those of the departed, so the total does
    // not fall when one leaves.
    for (const auto& session : sessions_) {
        stats.dropped += session->queue_.dropped();
        stats.waiting += session->queue_.size();
    }
    return stats;
}

web_server_t::web_server_t(web_options_t options, web_callbacks_t callbacks)
    : core_(std::make_unique<server_core_t>(std::move(options), std::move(callbacks))) {}

// Defined here because destroying the unique_ptr needs the complete server_core_t.
web_server_t::~web_server_t() = default;

std::string web_server_t::url() const {
    std::string url = "http://" + url_host(core_->options.endpoint.address) + ":" +
                      std::to_string(core_->port) + "/";
    if (core_->needs_token())
        url += "?token=" + core_->token;
    return url;
}

std::uint16_t web_server_t::port() const {
    return core_->port;
}

const std::string& web_server_t::token() const {
    return core_->token;
}

void web_server_t::publish_matrix(const keyglow_core::led_frame_t& frame) {
    auto message = std::make_shared<web_message_t>();
    // One subject for each wire, so a frame replaces only an unsent frame of its own wire.
    message->subject = "matrix " + frame.wire_path;
    keyglow_core::append_jsonl_line(message->text, frame);
    message->text.pop_back(); // the line's newline: a message is the object alone
    core_->publish(std::move(message));
}

void web_server_t::publish(std::string_view type, json message) {
    // Checked before typed_message, whose member assignment needs an object.
    if (!message.is_object())
        throw std::invalid_argument("web: a message is a JSON object");
    core_->publish(typed_message(type, std::move(message)));
}

// Takes the place of the previous keyboard message, including the one kept for browsers that
// connect later.
void web_server_t::set_keyboard(const keyboard_t& keyboard) {
    publish("keyboard", keyboard_message(keyboard));
}

web_stats_t web_server_t::stats() const {
    return core_->stats();
}

} // namespace keyglow_web

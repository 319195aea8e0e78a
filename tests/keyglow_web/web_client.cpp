/*
 * Talks to a web server on the loopback address from the client's side, over plain sockets for
 * HTTP and over Beast for WebSocket. request_text builds the raw bytes and http_exchange sends
 * them and parses the answer, so a caller can also send bytes that no proper client would.
 * closed_within measures how long the server keeps a connection open. ws_client_t makes its
 * handshake in the constructor and then hands out messages one at a time. Waiting is bounded by
 * deadlines on the steady clock, so a silent server ends in an empty result, not a hang.
 */
#include "web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using clock_type = std::chrono::steady_clock;

namespace {

// Returns a connected, blocking socket that the caller must close, or throws if there is no
// connection.
int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    // Set before connecting, since TCP settles its window scaling during the handshake. A small
    // buffer fills soon when the caller does not read, and the server's sends then back up.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

// Stops at 0, because poll takes a negative timeout to mean waiting without end.
int remaining_ms(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

} // namespace

// Builds the request as bytes without checking it, so odd methods, targets and headers go out as
// given.
std::string request_text(std::uint16_t port, const std::string& method, const std::string& target,
                         const headers_t& headers, const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    // Header names ignore case, so a "host" from the caller also holds back the default one.
    const bool names_host = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
        std::string name = h.first;
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        return name == "host";
    });
    if (!names_host)
        text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A header with an empty value is left out, except one spelled "Host", which goes out empty.
    // An empty "host" in lower case therefore gives a request with no Host at all.
    for (const auto& [name, value] : headers)
        if (!value.empty() || name == "Host")
            text += name + ": " + value + "\r\n";
    // A PUT or POST without a body still states a length of 0.
    if (!body.empty() || method == "PUT" || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    return text;
}

// Sends the raw request and reads one reply, with a single deadline for the whole reading. If no
// full header arrives, the reply comes back as constructed; a body cut short still gives its
// status and headers.
http_reply_t http_exchange(std::uint16_t port, const std::string& raw,
                           std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    const int fd = connect_loopback(port);
    for (std::size_t sent = 0; sent < raw.size();) {
        // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return, where SIGPIPE would end the process.
        const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may close early, having answered
        sent += static_cast<std::size_t>(n);
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http_reply_t reply;
    char chunk[16384];
    std::string pending;
    while (!parser.is_done()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0)
            break;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            // A reply without a length ends when the connection does, so the parser must be told
            // of the end.
            if (parser.got_some()) {
                beast::error_code ec;
                parser.put_eof(ec);
            }
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        // The parser takes the header and the body in separate calls.
        beast::error_code ec;
        // Bytes the parser did not use stay in pending and go in front of the next chunk.
        while (!pending.empty() && !parser.is_done()) {
            const std::size_t used = parser.put(asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec || used == 0)
                break;
        }
        // need_more just means the header is still incomplete, so the outer loop goes on to
        // receive more.
        if (ec && ec != http::error::need_more)
            break;
    }
    ::close(fd);
    if (!parser.is_header_done())
        return reply;
    const auto& message = parser.get();
    reply.status = message.result_int();
    for (const auto& field : message) {
        std::string name(field.name_string());
        // Names are stored in lower case, so look them up that way. Of a repeated header the last
        // value is kept.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        reply.headers[name] = std::string(field.value());
    }
    reply.body = message.body();
    return reply;
}

// Sends the opening bytes, then one byte of trickle whenever the server has been quiet for the
// given interval. Returns the time until the server closed, or nothing if it was still open at the
// limit.
std::optional<std::chrono::milliseconds> closed_within(std::uint16_t port, const std::string& sent,
                                                       const std::string& trickle,
                                                       std::chrono::milliseconds every,
                                                       std::chrono::milliseconds limit) {
    const int fd = connect_loopback(port);
    const auto start = clock_type::now();
    const auto deadline = start + limit;
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    std::size_t next = 0;
    std::optional<std::chrono::milliseconds> closed;
    while (clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // With nothing to trickle, one wait can cover all the time left.
        const int wait = trickle.empty() ? remaining_ms(deadline)
                                         : std::min<int>(remaining_ms(deadline),
                                                         static_cast<int>(every.count()));
        if (::poll(&p, 1, wait) > 0) {
            char chunk[4096];
            // Data from the server is read and discarded; an end of stream or an error counts as
            // closed.
            if (::recv(fd, chunk, sizeof(chunk), 0) <= 0) {
                closed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() -
                                                                               start);
                break;
            }
            continue;
        }
        if (!trickle.empty()) {
            ::send(fd, &trickle[next % trickle.size()], 1, MSG_NOSIGNAL);
            // The trickle starts over when used up: "ab" sends a, b, a, b.
            ++next;
        }
    }
    ::close(fd);
    return closed;
}

// Throws if the TCP connection fails, but a refused handshake does not throw: it leaves open_
// false and the server's answer in status_.
ws_client_t::ws_client_t(std::uint16_t port, const headers_t& headers, int receive_buffer) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (const auto& [name, value] : headers)
        if (name == "Host")
            host = value;
    // The stream takes over the descriptor and closes it from here on.
    ws_.next_layer().assign(asio::ip::tcp::v4(), connect_loopback(port, receive_buffer));
    // Host is passed to the handshake itself, so the decorator adds just the other headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
            if (name != "Host")
                request.set(name, value);
    }));
    ws_.read_message_max(64 << 20);
    websocket::response_type response;
    beast::error_code ec = asio::error::timed_out;
    bool done = false;
    ws_.async_handshake(response, host, "/ws", [&](beast::error_code result) {
        ec = result;
        done = true;
    });
    io_.run_for(std::chrono::seconds(5));
    if (!done) {
        // The handler refers to this frame: it must have run before the constructor returns.
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
        // An io_context that has stopped will not run again until restarted.
        io_.restart();
        io_.run();
    }
    // A successful upgrade answers 101; a refusal carries its ordinary HTTP status.
    status_ = response.result_int();
    open_ = !ec;
}

ws_client_t::~ws_client_t() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    // Lets a read still pending finish with its error before the stream goes.
    io_.restart();
    io_.run_for(std::chrono::seconds(1));
}

// Returns the next message, or nothing on a timeout or a closed connection. After a timeout the
// read stays pending and open_ stays true, so the next call picks up the same message.
std::optional<std::string> ws_client_t::read(std::chrono::milliseconds timeout) {
    if (!open_)
        return std::nullopt;
    // Beast allows one read at a time, so a read left over from an earlier call is waited for, not
    // started again.
    if (!reading_) {
        reading_ = true;
        read_done_ = false;
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            read_error_ = ec;
            read_done_ = true;
        });
    }
    io_.restart();
    const auto deadline = clock_type::now() + timeout;
    // One message may take several handlers, so they run singly until the read completes or time
    // is up.
    while (!read_done_ && clock_type::now() < deadline)
        io_.run_one_until(deadline);
    if (!read_done_)
        return std::nullopt;
    reading_ = false;
    if (read_error_) {
        open_ = false;
        return std::nullopt;
    }
    std::string message = beast::buffers_to_string(buffer_.data());
    // Beast appends to the buffer, so without this the next message would begin with this one.
    buffer_.consume(buffer_.size());
    return message;
}

} // namespace webtest

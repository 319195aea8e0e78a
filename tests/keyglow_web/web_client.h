#pragma once
// Clients of the web view for the tests, on the loopback address, every wait bounded.
//   http_reply_t    a response: status, headers, body; or no response when the server closed
//   http_exchange   sends raw bytes, reads one response (or the close)
//   request_text    an HTTP/1.1 request with Host 127.0.0.1:PORT unless headers name another
//   ws_client_t     a WebSocket client; reads wait at most a given time and may be resumed
//   closed_within   how long until the server closes a connection that sent `sent` (and maybe
//                   goes on trickling), up to a limit
// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

using namespace std::chrono_literals;
using headers_t = std::vector<std::pair<std::string, std::string>>;

struct http_reply_t {
    unsigned status = 0;                        // 0: no response
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

std::string request_text(std::uint16_t port, const std::string& method, const std::string& target,
                         const headers_t& headers = {}, const std::string& body = {});
http_reply_t http_exchange(std::uint16_t port, const std::string& raw,
                           std::chrono::milliseconds timeout = 5s);
inline http_reply_t http_request(std::uint16_t port, const std::string& method,
                                 const std::string& target, const headers_t& headers = {},
                                 const std::string& body = {}) {
    return http_exchange(port, request_text(port, method, target, headers, body));
}

// Sends `sent`, then one byte of `trickle` every `every` while the connection lasts; the time
// from the first byte until the server closes, or nothing by `limit`.
std::optional<std::chrono::milliseconds> closed_within(std::uint16_t port, const std::string& sent,
                                                       const std::string& trickle,
                                                       std::chrono::milliseconds every,
                                                       std::chrono::milliseconds limit);

class ws_client_t {
public:
    // Connects and upgrades; headers go on the upgrade request (Host among them replaces the
    // default). receive_buffer, when not 0, shrinks the socket's receive buffer first, so a
    // client that stops reading soon holds the server up.
    ws_client_t(std::uint16_t port, const headers_t& headers = {}, int receive_buffer = 0);
    ~ws_client_t();
    // The upgrade's status: 101 when it succeeded.
    unsigned status() const { return status_; }
    // The next message, or nothing if none came within timeout (a later call goes on waiting
    // for the same one) or the connection ended.
    std::optional<std::string> read(std::chrono::milliseconds timeout = 5s);
    bool open() const { return open_; }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
    boost::beast::flat_buffer buffer_;
    unsigned status_ = 0;
    bool open_ = false;
    bool reading_ = false;
    bool read_done_ = false;
    boost::beast::error_code read_error_;
};

} // namespace webtest

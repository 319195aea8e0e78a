#pragma once
// Who may ask the web view for what: the checks every request passes before it is served, and
// the address it is served on.
//   web_endpoint_t         the address and port to listen on
//   web_endpoint_error     a bad --web argument; what() is "command line: --web: expected .."
//   parse_web_endpoint     "[ADDR:]PORT", ADDR an IP address (IPv6 in brackets), 127.0.0.1 if
//                          not given; PORT 0 picks a free port
//   is_loopback_address    127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104
//   is_wildcard_address    0.0.0.0 and ::, every address of the machine
//   url_host               an address as a URL writes it: IPv6 in brackets
//   host_allowed           a Host header that names this server (below)
//   origin_allowed         an Origin header of the page's own origin (below)
//   tokens_equal           compares two tokens in a time that does not depend on where they differ
//   header_cookie          one cookie's value from a Cookie header
//   query_parameter        one parameter's value from a request target's query
//   without_query_parameter  the target with that parameter taken out
//   random_token           32 hex digits from the system's random source
//
// Host (against DNS rebinding: a page of another site whose name was made to point at this
// machine): the host part, ports aside, must be localhost, the served address, any IP address
// when serving on a wildcard address (a rebinding needs a name, never an address), or one of the
// names given. Origin: a browser sends it on a WebSocket upgrade and on every request a script
// makes that changes something; it must be http:// or https:// with the Host header's host and
// port (the scheme's default port when Host gives none). A request without Origin is no
// browser's cross-origin request and passes.
//
// Any thread: plain functions of their arguments.

#include "keyglow_core/input_error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keyglow_web {

struct web_endpoint_t {
    std::string address = "127.0.0.1"; // an IP address, IPv6 without brackets
    std::uint16_t port = 0;
    friend bool operator==(const web_endpoint_t&, const web_endpoint_t&) = default;
};

class web_endpoint_error : public keyglow_core::input_error {
public:
    using input_error::input_error;
};

web_endpoint_t parse_web_endpoint(std::string_view text);
bool is_loopback_address(std::string_view address);
bool is_wildcard_address(std::string_view address);
std::string url_host(std::string_view address);
bool host_allowed(std::string_view host_header, std::string_view served_address,
                  std::span<const std::string> names);
bool origin_allowed(std::string_view origin_header, std::string_view host_header);
bool tokens_equal(std::string_view a, std::string_view b);
std::optional<std::string_view> header_cookie(std::string_view cookie_header,
                                              std::string_view name);
std::optional<std::string_view> query_parameter(std::string_view target, std::string_view name);
std::string without_query_parameter(std::string_view target, std::string_view name);
std::string random_token();

} // namespace keyglow_web

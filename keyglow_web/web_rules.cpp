/*
 * Parses the listening address and decides, from header text alone, whether a request's host,
 * origin and token are acceptable. Addresses are compared as bytes rather than as text, and the
 * Host and Origin checks share one parser for a host with an optional port. The cookie and query
 * functions return views into the text they are given, so that text must outlive the result. Apart
 * from the random source, nothing here depends on anything but the arguments.
 */
#include "web_rules.h"

#include "keyglow_core/number_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace keyglow_web {

namespace {

[[noreturn]] void bad_endpoint(std::string_view text) {
    throw web_endpoint_error("command line: --web: expected [ADDR:]PORT with ADDR an IP address "
                             "(IPv6 in brackets) and PORT 0..65535, got '" +
                             std::string(text) + "'");
}

bool is_ipv4(std::string_view text) {
    in_addr out{};
    // inet_pton needs a terminated string, hence the copy. INET_ADDRSTRLEN counts the terminator,
    // so a text of that length is already too long to be an address.
    return text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(text).c_str(), &out);
}

bool is_ipv6(std::string_view text) {
    in6_addr out{};
    return text.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, std::string(text).c_str(), &out);
}

// An address in a fixed form, so that 127.000.0.1 is never told from 127.0.0.1 by its text:
// IPv4 as its 4 bytes, IPv6 as its 16 (a mapped IPv4 address as the IPv4 one).
std::optional<std::string> address_bytes(std::string_view text) {
    in_addr v4{};
    in6_addr v6{};
    const std::string z(text);
    if (text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, z.c_str(), &v4))
        return std::string(reinterpret_cast<const char*>(&v4), 4);
    if (text.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, z.c_str(), &v6)) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(v6.s6_addr, mapped, 12) == 0)
            return std::string(reinterpret_cast<const char*>(v6.s6_addr) + 12, 4);
        return std::string(reinterpret_cast<const char*>(v6.s6_addr), 16);
    }
    return std::nullopt;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, so a char that may be
               // signed goes through unsigned char first.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// HOST, HOST:PORT, [V6] or [V6]:PORT; the host without brackets. Nothing for anything else.
struct authority_t {
    std::string_view host;
    std::optional<std::uint16_t> port;
    bool literal_v6 = false;
};

// "[::1]:8080" gives host ::1 and port 8080; "localhost" gives a host and no port. An IPv6 address
// without brackets is refused: in "::1" the first colon is at position 0, which leaves the host
// empty.
std::optional<authority_t> parse_authority(std::string_view text) {
    authority_t out;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || !is_ipv6(text.substr(1, close - 1)))
            return std::nullopt;
        out.host = text.substr(1, close - 1);
        out.literal_v6 = true;
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        out.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest[0] != ':')
            return std::nullopt;
        out.port = keyglow_core::parse_number<std::uint16_t>(rest.substr(1));
        if (!out.port)
            return std::nullopt;
    }
    // The colon is here for IPv6 literals; a host without brackets was cut at its first colon and
    // cannot contain one.
    const bool name_chars = std::all_of(out.host.begin(), out.host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
               c == ':';
    });
    if (out.host.empty() || !name_chars)
        return std::nullopt;
    return out;
}

} // namespace

web_endpoint_t parse_web_endpoint(std::string_view text) {
    web_endpoint_t endpoint;
    std::string_view port = text;
    if (text.starts_with('[')) {
        // Searching for "]:" makes the port mandatory after a bracketed address, so "[::1]" alone
        // is refused.
        const auto close = text.find("]:");
        if (close == std::string_view::npos || !is_ipv6(text.substr(1, close - 1)))
            bad_endpoint(text);
        endpoint.address = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        // The split is at the last colon, so an unbracketed "::1:80" leaves "::1" here, which is
        // not IPv4 and is refused.
        if (!is_ipv4(text.substr(0, colon)))
            bad_endpoint(text);
        endpoint.address = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    const auto number = keyglow_core::parse_number<std::uint16_t>(port);
    if (!number)
        bad_endpoint(text);
    endpoint.port = *number;
    return endpoint;
}

bool is_loopback_address(std::string_view address) {
    const auto bytes = address_bytes(address);
    if (!bytes)
        return false;
    if (bytes->size() == 4)
        return (*bytes)[0] == 127;
    // Fifteen zero bytes and a one: ::1 in its 16-byte form.
    return *bytes == std::string(15, '\0') + '\1';
}

bool is_wildcard_address(std::string_view address) {
    const auto bytes = address_bytes(address);
    return bytes && bytes->find_first_not_of('\0') == std::string::npos;
}

std::string url_host(std::string_view address) {
    if (!is_ipv6(address))
        return std::string(address);
    // Appended, not "[" + ... + "]": g++ 12 at -O3 warns falsely of overlapping copies there.
    std::string bracketed = "[";
    bracketed.append(address);
    bracketed += ']';
    return bracketed;
}

bool host_allowed(std::string_view host_header, std::string_view served_address,
                  std::span<const std::string> names) {
    const auto authority = parse_authority(host_header);
    if (!authority)
        return false;
    if (iequal(authority->host, "localhost"))
        return true;
    // A host that is an IP address is decided here by its bytes alone and never reaches the list
    // of names.
    if (const auto bytes = address_bytes(authority->host))
        return is_wildcard_address(served_address) || bytes == address_bytes(served_address);
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return iequal(name, authority->host); });
}

bool origin_allowed(std::string_view origin_header, std::string_view host_header) {
    std::uint16_t default_port = 0;
    std::string_view rest;
    if (origin_header.starts_with("http://")) {
        default_port = 80;
        rest = origin_header.substr(7);
    } else if (origin_header.starts_with("https://")) {
        default_port = 443;
        rest = origin_header.substr(8);
    } else {
        return false;
    }
    const auto origin = parse_authority(rest);
    const auto host = parse_authority(host_header);
    return origin && host && iequal(origin->host, host->host) &&
           origin->port.value_or(default_port) == host->port.value_or(default_port);
}

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char differ = 0;
    // Differences are gathered instead of returning at the first one, so for equal lengths the
    // loop visits all bytes; differ stays 0 only when no pair differs.
    for (std::size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::optional<std::string_view> header_cookie(std::string_view cookie_header,
                                              std::string_view name) {
    while (!cookie_header.empty()) {
        const auto end = cookie_header.find(';');
        std::string_view pair = cookie_header.substr(0, end);
        cookie_header =
            end == std::string_view::npos ? std::string_view{} : cookie_header.substr(end + 1);
        while (pair.starts_with(' '))
            pair.remove_prefix(1);
        // The '=' right after the name keeps "tok" from matching "token=x". The first match wins,
        // and "token=" yields an empty value rather than nothing.
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The value is returned as it stands in the target, without percent-decoding, and the first match
// wins.
std::optional<std::string_view> query_parameter(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
    }
    return std::nullopt;
}

// "/?a=1&token=x&b=2" becomes "/?a=1&b=2", and "/?token=x" becomes "/". The remaining parameters
// keep their order and spelling.
std::string without_query_parameter(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    std::string out(target.substr(0, question));
    if (question == std::string_view::npos)
        return out;
    std::string_view query = target.substr(question + 1);
    char separator = '?';
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        // A bare "token" without '=' is taken out too, although query_parameter does not report
        // it.
        const bool named =
            pair.starts_with(name) && (pair.size() == name.size() || pair[name.size()] == '=');
        if (pair.empty() || named)
            continue;
        out += separator;
        out += pair;
        separator = '&';
    }
    return out;
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof(bytes)) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from got until all 16 are filled; any other error throws.
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("web: no random token: ") + std::strerror(errno));
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first, so that byte 0x0f becomes "0f" and each byte gives exactly two digits.
        token += hex[b >> 4];
        token += hex[b & 0xf];
    }
    return token;
}

} // namespace keyglow_web

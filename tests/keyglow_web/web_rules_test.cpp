/*
 * Pins down the rules by which the web server reads its address and decides which requests to
 * accept, along with the handling of its tokens. The functions are called directly on literal
 * text, with no server or socket, so a failure points at a rule and not at the network. Accepted
 * and refused inputs stand side by side, often one character apart, to fix where each limit lies.
 * Failures in the tables print the input concerned, and the loops go on to the remaining rows.
 */
#include "keyglow_web/web_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace keyglow_web {
namespace {

// A bare port means the IPv4 loopback address, and port 0 is valid. The brackets around an IPv6
// address only set its colons apart from the port's and are gone from the result: [::1]:9000 gives
// ::1 and 9000.
TEST(WebEndpoint, ReadsPortAndAddress) {
    const struct {
        const char* text;
        web_endpoint_t expected;
    } cases[] = {
        {"8080", {"127.0.0.1", 8080}},   {"0", {"127.0.0.1", 0}},
        {"0.0.0.0:80", {"0.0.0.0", 80}}, {"192.168.1.20:65535", {"192.168.1.20", 65535}},
        {"[::1]:9000", {"::1", 9000}},   {"[::]:0", {"::", 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_web_endpoint(c.text), c.expected) << c.text;
}

// Near misses: 65536 is one above the highest port, "80 " has a trailing space, ::1:80 lacks the
// brackets that would tell address from port, and localhost is a name, which is not looked up.
TEST(WebEndpoint, RefusesWhatIsNotAnAddressAndPort) {
    for (const char* text : {"", "x", "65536", "-1", "80 ", "localhost:80", "1.2.3:80", "[::1]",
                             "::1:80", "[::1]80", "127.0.0.1:", ":80", "[zz]:80"}) {
        try {
            parse_web_endpoint(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const web_endpoint_error& error) {
            // The whole message is compared, with the refused text quoted in it, so a change of
            // wording has to be made here too.
            EXPECT_EQ(std::string(error.what()),
                      "command line: --web: expected [ADDR:]PORT with ADDR an IP address (IPv6 "
                      "in brackets) and PORT 0..65535, got '" +
                          std::string(text) + "'");
        }
    }
}

TEST(WebAddress, TellsLoopbackAndWildcard) {
    for (const char* address : {"127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_address(address)) << address;
    for (const char* address : {"0.0.0.0", "192.168.0.1", "::", "localhost", "", "128.0.0.1"})
        EXPECT_FALSE(is_loopback_address(address)) << address;
    for (const char* address : {"0.0.0.0", "::", "::ffff:0.0.0.0"})
        EXPECT_TRUE(is_wildcard_address(address)) << address;
    for (const char* address : {"127.0.0.1", "::1", "x"})
        EXPECT_FALSE(is_wildcard_address(address)) << address;
    EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(url_host("::1"), "[::1]");
}

TEST(WebHost, AcceptsOnlyNamesOfThisServer) {
    const std::vector<std::string> names = {"keys.lan"};
    const struct {
        const char* host;
        const char* served;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"localhost:8080", "127.0.0.1", true},
        {"LocalHost", "127.0.0.1", true},
        {"keys.lan", "127.0.0.1", true},
        {"KEYS.LAN:443", "127.0.0.1", true},
        {"127.0.0.2:8080", "127.0.0.1", false},
        {"evil.example:8080", "127.0.0.1", false},
        {"localhost.evil.example", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {"[::1]:8080", "127.0.0.1", false},
        {"127.0.0.1:x", "127.0.0.1", false},
        {"127.0.0.1:8080/", "127.0.0.1", false},
        {"[::1]:8080", "::1", true},
        {"[::ffff:127.0.0.1]:8080", "127.0.0.1", true},
        {"192.168.1.20:8080", "0.0.0.0", true},
        {"[fe80::1]:8080", "::", true},
        {"evil.example", "0.0.0.0", false},
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.21", "192.168.1.20", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_allowed(c.host, c.served, names), c.allowed)
            << "Host " << c.host << " serving " << c.served;
}

TEST(WebOrigin, AcceptsThePagesOwnOriginOnly) {
    const struct {
        const char* origin;
        const char* host;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://localhost:8080", "localhost:8080", true},
        {"https://keys.lan", "keys.lan", true},
        {"http://keys.lan", "keys.lan:80", true},
        {"https://keys.lan:8443", "keys.lan:8443", true},
        {"http://localhost:3000", "localhost:8080", false},
        {"http://127.0.0.1:8080", "localhost:8080", false},
        {"https://keys.lan", "keys.lan:80", false},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"ws://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/page", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_allowed(c.origin, c.host), c.allowed)
            << "Origin " << c.origin << " Host " << c.host;
}

TEST(WebCredentials, FindCookiesAndQueryParameters) {
    EXPECT_EQ(header_cookie("a=1; keyglow_token_80=abc; b=2", "keyglow_token_80"), "abc");
    EXPECT_EQ(header_cookie("keyglow_token_80=abc", "keyglow_token_80"), "abc");
    // Names must match whole: one that is shorter or longer by a digit is not a match.
    EXPECT_EQ(header_cookie("keyglow_token_8=x; keyglow_token_800=y", "keyglow_token_80"),
              std::nullopt);
    EXPECT_EQ(header_cookie("", "a"), std::nullopt);

    EXPECT_EQ(query_parameter("/?overlay=1&token=abc", "token"), "abc");
    EXPECT_EQ(query_parameter("/?tokens=1", "token"), std::nullopt);
    EXPECT_EQ(query_parameter("/token=abc", "token"), std::nullopt);

    // The parameters that stay keep their text, and the question mark goes when none is left.
    EXPECT_EQ(without_query_parameter("/?overlay=1&token=abc", "token"), "/?overlay=1");
    EXPECT_EQ(without_query_parameter("/?token=abc&overlay=1", "token"), "/?overlay=1");
    EXPECT_EQ(without_query_parameter("/?token=abc", "token"), "/");
    EXPECT_EQ(without_query_parameter("/?tokens=1&token=a", "token"), "/?tokens=1");
    EXPECT_EQ(without_query_parameter("/page.js", "token"), "/page.js");

    EXPECT_TRUE(tokens_equal("abc", "abc"));
    EXPECT_FALSE(tokens_equal("abc", "abd"));
    EXPECT_FALSE(tokens_equal("abc", "abcd"));
}

TEST(WebCredentials, TokensAreRandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string token = random_token();
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    // A set drops duplicates, so a size of 8 means that no two of the tokens were equal.
    EXPECT_EQ(seen.size(), 8u);
}

} // namespace
} // namespace keyglow_web

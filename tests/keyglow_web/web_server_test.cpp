// The web server through its library, on the loopback address: the page, the refusals, the
// settings and control callbacks, and the messages a WebSocket client gets.
#include "web_client.h"

#include "keyglow_web/web_server.h"

#include "keyglow_core/settings/settings.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace keyglow_web {
namespace {

using namespace std::chrono_literals;
using webtest::headers_t;
using webtest::http_request;
using webtest::ws_client_t;
using json = nlohmann::json;

// Compared as one whole string, so the order and spacing of the directives count too. Both the
// page and the refusals are held to it.
constexpr std::string_view expected_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A run as the callbacks see it: settings applied through the one reader, commands recorded.
struct fake_run_t {
    // The callbacks run on a thread of the server's while the test body runs on its own, so state
    // shared between the two is guarded here.
    std::mutex lock;
    // Holds the accepted text verbatim, comments and spacing included, so a GET can be compared
    // byte for byte with what was PUT.
    std::string settings = R"({"keys": 61, "layout": {"first_note": 36}})";
    std::vector<json> commands;
    // When set, the control callback still records the command and then answers with this refusal.
    std::optional<std::string> refuse_with;
    // Looked at before the command is recorded, so a command that throws leaves no entry in
    // commands. It also wins over refuse_with.
    bool throw_on_control = false;
    // A set, so many calls from one thread leave a single entry and its size is the number of
    // distinct threads seen.
    std::set<std::thread::id> threads;

    // The lambdas hold a pointer to this object, so it has to outlive the server they are given to
    // and must not be moved meanwhile.
    web_callbacks_t callbacks() {
        web_callbacks_t c;
        // The lambda returns by value, so the copy is made before the guard lets go of the lock.
        c.get_settings = [this] {
            std::lock_guard guard(lock);
            threads.insert(std::this_thread::get_id());
            return settings;
        };
        c.put_settings = [this](std::string_view text) {
            std::lock_guard guard(lock);
            threads.insert(std::this_thread::get_id());
            try {
                // Only the throw matters; the parsed result is dropped. Parsing comes before the
                // assignment, so refused text leaves the old settings in place.
                keyglow_core::parse_settings(text, "web");
            } catch (const keyglow_core::settings_error& error) {
                return web_reply_t::refused(error.what());
            }
            settings = std::string(text);
            return web_reply_t::done();
        };
        c.control = [this](const json& command) {
            std::lock_guard guard(lock);
            threads.insert(std::this_thread::get_id());
            if (throw_on_control)
                throw std::runtime_error("the run has ended");
            commands.push_back(command);
            return refuse_with ? web_reply_t::refused(*refuse_with) : web_reply_t::done();
        };
        return c;
    }
};

// Limits small enough to reach quickly: a body of about 5000 bytes is too large, and a slow client
// is dropped in under a second. The order of controls shows up again in the hello message.
web_options_t quick_options() {
    web_options_t options;
    options.controls = {"restart", "loop", "speed", "mode", "hand"};
    options.limits.body_bytes = 4096;
    options.limits.request_timeout = 400ms;
    return options;
}

class WebServer : public ::testing::Test {
protected:
    // Takes the port back from the running server, since the requests and origin() are built from
    // it. Call it before either; until then port is 0.
    void start(web_options_t options = quick_options()) {
        server = std::make_unique<web_server_t>(std::move(options), run.callbacks());
        port = server->port();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Declared before server, so it is destroyed after it: callbacks that run while the server
    // shuts down still find their state.
    fake_run_t run;
    std::unique_ptr<web_server_t> server;
    std::uint16_t port = 0;
};

// Reads until one read gives nothing within the quiet time. An empty result therefore means that
// nothing came in that time, and a call on an open, silent connection costs the whole wait.
std::vector<std::string> read_all(ws_client_t& client, std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> messages;
    while (auto message = client.read(quiet))
        messages.push_back(*message);
    return messages;
}

TEST_F(WebServer, ServesThePageFromMemoryWithItsPolicy) {
    start();
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port) + "/");
    // With the default token policy and a loopback address there is no token, and so the address
    // above has no query.
    EXPECT_EQ(server->token(), "");
    const auto page = http_request(port, "GET", "/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("content-security-policy"), expected_policy);
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    // Everything the page refers to is ours and is served; nothing comes from elsewhere.
    const std::regex reference(R"re((?:src|href)="([^"]*)")re");
    // A set drops repeats, so the comparison below fails on an extra or a missing reference but
    // not on one used twice.
    std::set<std::string> references;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), reference);
         it != std::sregex_iterator(); ++it)
        references.insert((*it)[1]);
    // The data: address is empty inline content that needs no request, which is why it is missing
    // from the map of served files.
    EXPECT_EQ(references, (std::set<std::string>{"/page.css", "/page.js", "data:,"}));
    const std::map<std::string, std::string> types = {
        {"/page.css", "text/css; charset=utf-8"}, {"/page.js", "text/javascript; charset=utf-8"}};
    for (const auto& [path, type] : types) {
        const auto asset = http_request(port, "GET", path);
        EXPECT_EQ(asset.status, 200u) << path;
        EXPECT_EQ(asset.header("content-type"), type) << path;
        EXPECT_FALSE(asset.body.empty()) << path;
    }
    // A query does not change what is served; the body is the same as for the bare path.
    EXPECT_EQ(http_request(port, "GET", "/?overlay=1").body, page.body);
}

TEST_F(WebServer, ServesNothingElse) {
    start();
    // An unknown path gives 404, and a known path with the wrong method 405. A target in absolute
    // form gives 400, even though it names the loopback address, and a plain GET of /ws gives 426
    // because it asks for no upgrade.
    const struct {
        const char* method;
        const char* target;
        unsigned status;
    } cases[] = {
        {"GET", "/index.html", 404},
        {"GET", "/../../etc/passwd", 404},
        {"GET", "/page/page.js", 404},
        {"GET", "/keyglow_web/page/page.js", 404},
        {"GET", "http://127.0.0.1/", 400},
        {"POST", "/", 405},
        {"DELETE", "/settings", 405},
        {"GET", "/control", 405},
        {"GET", "/ws", 426},
    };
    for (const auto& c : cases) {
        const auto reply = http_request(port, c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        // Refusals carry the same policy as the page.
        EXPECT_EQ(reply.header("content-security-policy"), expected_policy) << c.target;
    }
    EXPECT_EQ(http_request(port, "POST", "/").header("allow"), "GET");
    EXPECT_EQ(http_request(port, "DELETE", "/settings").header("allow"), "GET, PUT");
}

TEST_F(WebServer, RefusesForeignHostsAndOrigins) {
    start();
    const std::string here = "127.0.0.1:" + std::to_string(port);
    const std::string control = R"({"command":"restart"})";
    const struct {
        const char* what;
        headers_t headers;
        const char* method;
        const char* target;
        unsigned status;
    } cases[] = {
        {"own address", {}, "GET", "/", 200},
        {"localhost", {{"Host", "localhost:" + std::to_string(port)}}, "GET", "/", 200},
        {"a rebound name", {{"Host", "evil.example:" + std::to_string(port)}}, "GET", "/", 403},
        {"another address", {{"Host", "127.0.0.2:" + std::to_string(port)}}, "GET", "/", 403},
        {"no host", {{"Host", ""}}, "GET", "/", 403},
        {"foreign origin", {{"Origin", "http://evil.example"}}, "POST", "/control", 403},
        {"other port", {{"Origin", "http://127.0.0.1:1"}}, "POST", "/control", 403},
        {"own origin", {{"Origin", origin()}}, "POST", "/control", 200},
        {"no origin", {}, "POST", "/control", 200},
    };
    for (const auto& c : cases) {
        const auto reply = http_request(port, c.method, c.target, c.headers,
                                        std::string(c.method) == "POST" ? control : "");
        EXPECT_EQ(reply.status, c.status) << c.what;
    }
    // A request without any Host at all, as HTTP/1.0 allows.
    EXPECT_EQ(webtest::http_exchange(port, "GET / HTTP/1.0\r\n\r\n").status, 403u);

    // Browsers do not hold WebSocket connections to the same-origin rule, so the server has to
    // check Origin at the upgrade itself. In the last case Host and Origin agree with each other,
    // so comparing just the two would let it in; the name must also be one of the server's own.
    const struct {
        const char* what;
        headers_t headers;
        unsigned status;
    } upgrades[] = {
        {"own origin", {{"Origin", origin()}}, 101},
        {"no origin", {}, 101},
        {"localhost",
         {{"Host", "localhost:" + std::to_string(port)},
          {"Origin", "http://localhost:" + std::to_string(port)}},
         101},
        {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
        {"origin of another port",
         {{"Origin", "http://localhost:3000"}, {"Host", "localhost:" + std::to_string(port)}},
         403},
        {"a rebound name", {{"Host", "evil.example"}, {"Origin", "http://evil.example"}}, 403},
    };
    for (const auto& c : upgrades) {
        ws_client_t client(port, c.headers);
        EXPECT_EQ(client.status(), c.status) << c.what;
        EXPECT_EQ(client.open(), c.status == 101) << c.what;
    }
}

TEST_F(WebServer, NeedsTheTokenThenTheCookie) {
    web_options_t options = quick_options();
    // Loopback would otherwise go without a token, as the first test shows.
    options.token = token_policy_t::always;
    start(options);
    const std::string token = server->token();
    // The wrong token below is 32 zeros, the same length as a real one, so it has to be refused
    // for its content and not its size.
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token);
    // Browsers share cookies between the ports of one host, so the port is part of the name. Two
    // servers on one machine then keep separate cookies.
    const std::string cookie = "keyglow_token_" + std::to_string(port) + "=" + token;

    // The cookie must be found among others, as after "a=b; ", and under the right name: the
    // correct token under another port's name is still a 401. For /settings the token in the query
    // is answered directly, without the redirect that the page gives.
    const struct {
        const char* what;
        std::string target;
        headers_t headers;
        unsigned status;
    } cases[] = {
        {"nothing", "/", {}, 401},
        {"nothing, for the settings", "/settings", {}, 401},
        {"a wrong token", "/?token=" + std::string(32, '0'), {}, 401},
        {"a wrong cookie", "/", {{"Cookie", "keyglow_token_" + std::to_string(port) + "=x"}}, 401},
        {"another port's cookie", "/", {{"Cookie", "keyglow_token_1=" + token}}, 401},
        {"the cookie", "/", {{"Cookie", "a=b; " + cookie}}, 200},
        {"the cookie, for an asset", "/page.js", {{"Cookie", cookie}}, 200},
        {"a bearer", "/settings", {{"Authorization", "Bearer " + token}}, 200},
        {"the token, for the settings", "/settings?token=" + token, {}, 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_request(port, "GET", c.target, c.headers).status, c.status) << c.what;

    // The printed address trades the token for a cookie and takes it out of the address.
    const auto first = http_request(port, "GET", "/?overlay=1&token=" + token);
    EXPECT_EQ(first.status, 303u);
    // Only the token is taken out; the other parameters stay.
    EXPECT_EQ(first.header("location"), "/?overlay=1");
    EXPECT_EQ(first.header("set-cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
    // With no parameter left, the question mark goes as well.
    EXPECT_EQ(http_request(port, "GET", "/?token=" + token).header("location"), "/");

    // The upgrade asks for the token like any other request, and the cookie is enough for it.
    EXPECT_EQ(ws_client_t(port, {{"Cookie", cookie}}).status(), 101u);
    EXPECT_EQ(ws_client_t(port).status(), 401u);
}

TEST_F(WebServer, RefusesOversizedRequests) {
    start();
    const std::string big(9000, 'a');
    EXPECT_EQ(http_request(port, "GET", "/", {{"X-Filler", big}}).status, 431u);
    // Each of these headers is small, about 65 bytes, but 200 of them come to some 13,000. The
    // refusal has to come from the whole and not from one long line.
    headers_t many;
    for (int i = 0; i < 200; ++i)
        many.push_back({"X-Filler-" + std::to_string(i), std::string(50, 'b')});
    EXPECT_EQ(http_request(port, "GET", "/", many).status, 431u);
    // An overlong target gets the same 431 as overlong headers.
    EXPECT_EQ(http_request(port, "GET", "/" + big).status, 431u);

    const std::string settings_before = http_request(port, "GET", "/settings").body;
    // Valid JSON padded with spaces: 11 + 5000 + 1 = 5012 bytes against the limit of 4096. Size is
    // thus the only ground for refusal; the same text with 3000 spaces is 3012 bytes and is
    // accepted below.
    const std::string large = R"({"keys": 88)" + std::string(5000, ' ') + "}";
    EXPECT_EQ(http_request(port, "PUT", "/settings", {}, large).status, 413u);
    // Said before any of the body is sent: the length is enough.
    EXPECT_EQ(webtest::http_exchange(port, "PUT /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Length: 100000000\r\n\r\n")
                  .status,
              413u);
    EXPECT_EQ(http_request(port, "GET", "/settings").body, settings_before);
    const std::string fits = R"({"keys": 88)" + std::string(3000, ' ') + "}";
    EXPECT_EQ(http_request(port, "PUT", "/settings", {}, fits).status, 200u);
}

TEST_F(WebServer, ClosesSlowClients) {
    start(); // a request must arrive whole within 400 ms
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string keep_alive = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The second case tells a limit on the whole request from one on silence. At a byte every 50
    // ms no gap comes near 400 ms, yet the 223 bytes would take about 11 seconds, so a timer that
    // started again with each byte would not close it in time.
    const struct {
        const char* what;
        std::string sent;
        std::string trickle;
    } cases[] = {
        {"half a request, then nothing", partial, ""},
        {"a request a byte at a time", "G", "ET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'z')},
        {"nothing at all", "", ""},
        {"idle after an answer", keep_alive, ""},
    };
    for (const auto& c : cases) {
        const auto closed = webtest::closed_within(port, c.sent, c.trickle, 50ms, 5s);
        ASSERT_TRUE(closed.has_value()) << c.what;
        // The bounds lie loosely around 400 ms to allow for a busy machine. The lower one shows
        // that the connection was not simply closed at once, for example right after the answer in
        // the keep-alive case.
        EXPECT_GE(*closed, 300ms) << c.what;
        EXPECT_LE(*closed, 3000ms) << c.what;
    }
}

TEST_F(WebServer, LimitsOpenConnections) {
    web_options_t options = quick_options();
    options.limits.connections = 3;
    // Far longer than the 2 s waited below, so a close seen there comes from the connection limit
    // and not from the request timeout.
    options.limits.request_timeout = 10s;
    start(options);
    // Keeps the clients alive, and with them the three slots, until the clear() below.
    std::vector<std::unique_ptr<ws_client_t>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<ws_client_t>(port));
        ASSERT_EQ(held.back()->status(), 101u);
    }
    EXPECT_EQ(webtest::closed_within(port, "", "", 50ms, 2s).has_value(), true);
    // Status 0 means that no answer came: the connection over the limit is dropped, not given an
    // error page.
    EXPECT_EQ(http_request(port, "GET", "/").status, 0u);
    held.clear();
    // The slots come back as the server sees the clients go.
    unsigned status = 0;
    // Up to 100 tries with 20 ms between them, so about 2 s of waiting before the test gives up.
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = http_request(port, "GET", "/").status;
        if (status != 200)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200u);
}

TEST_F(WebServer, GetsAndPutsSettingsThroughTheCallbacks) {
    start();
    ws_client_t watcher(port);
    // Drains the messages a new client is sent, so that later reads show just what the PUT
    // requests cause.
    read_all(watcher);

    const auto got = http_request(port, "GET", "/settings");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.body, run.settings);

    const std::string bad = R"({"keys": 0})";
    std::string reader_message;
    // Gets the expected text from the same reader, with the same source name "web", so the test
    // holds even if the wording changes.
    try {
        keyglow_core::parse_settings(bad, "web");
    } catch (const keyglow_core::settings_error& error) {
        reader_message = error.what();
    }
    ASSERT_FALSE(reader_message.empty());
    const auto refused = http_request(port, "PUT", "/settings", {}, bad);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, reader_message + "\n");
    EXPECT_EQ(http_request(port, "GET", "/settings").body, got.body);
    // A refused PUT is not announced to the clients either.
    EXPECT_EQ(read_all(watcher), std::vector<std::string>{});

    // Comments are allowed in settings; the message carries the object they leave.
    const std::string good = "{\"keys\": 25, // a small one\n \"layout\": {\"first_note\": 48}}";
    const auto applied = http_request(port, "PUT", "/settings", {{"Origin", origin()}}, good);
    EXPECT_EQ(applied.status, 200u);
    EXPECT_EQ(applied.body, "ok\n");
    EXPECT_EQ(http_request(port, "GET", "/settings").body, good);
    // Members come out sorted by name because the JSON object keeps them so, hence "settings"
    // before "type". GET above returned the raw text with its comment; this message is built from
    // the parsed object. Exactly one message is expected.
    EXPECT_EQ(read_all(watcher),
              std::vector<std::string>{
                  R"({"settings":{"keys":25,"layout":{"first_note":48}},"type":"settings"})"});

    // Every callback ran on the server's one callback thread.
    std::lock_guard guard(run.lock);
    // GET and PUT have both run by now, so one entry means that they shared a thread. The next
    // line shows it was not the test's own.
    EXPECT_EQ(run.threads.size(), 1u);
    EXPECT_EQ(run.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(WebServer, ChecksControlsBeforeTheCallbackSeesThem) {
    start();
    // The order matters: the first four are accepted and are looked up by index below, in commands
    // as well as here.
    const struct {
        std::string body;
        unsigned status;
        std::string answer;
    } cases[] = {
        {R"({"command":"speed","speed":0.5})", 200, "ok\n"},
        {R"({"command":"loop","bars":[2,5]})", 200, "ok\n"},
        {R"({"command":"loop","bars":null})", 200, "ok\n"},
        {R"({"command":"hand","hand":"right"})", 200, "ok\n"},
        {R"({"command":"speed","speed":50})", 400, "speed: speed: expected a number 0.05..20\n"},
        {R"({"command":"pause"})", 400, "control: command: 'pause' is not offered in this run\n"},
        {R"({"command":)", 400, "control: expected a JSON object\n"},
        {"", 400, "control: expected a JSON object\n"},
    };
    for (const auto& c : cases) {
        const auto reply = http_request(port, "POST", "/control", {}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
    }
    {
        std::lock_guard guard(run.lock);
        // Four accepted cases, four records: the refused ones did not reach the callback.
        ASSERT_EQ(run.commands.size(), 4u);
        EXPECT_EQ(run.commands[0], json::parse(cases[0].body));
        EXPECT_EQ(run.commands[1], json::parse(cases[1].body));
        EXPECT_EQ(run.commands[3], json::parse(cases[3].body));
        // Set in a scope of its own, so the lock is free before the next request. Holding it there
        // would hang the test, with the callback waiting for the lock and the test for the reply.
        run.refuse_with = "loop: bars: the song has 12 bars";
    }
    const auto refused = http_request(port, "POST", "/control", {}, R"({"command":"restart"})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "loop: bars: the song has 12 bars\n");
    {
        std::lock_guard guard(run.lock);
        run.throw_on_control = true;
    }
    // refuse_with is still set, but the callback throws first, so the answer is a 500 with the
    // exception's text and not the 400 from before.
    const auto failed = http_request(port, "POST", "/control", {}, R"({"command":"restart"})");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "the run has ended\n");
    // The server goes on serving after a callback threw.
    EXPECT_EQ(http_request(port, "GET", "/settings").status, 200u);
}

TEST_F(WebServer, AnswersNotFoundForCallbacksNotGiven) {
    // Built without start(), which would hand over the callbacks of run, so port has to be set by
    // hand.
    server = std::make_unique<web_server_t>(quick_options(), web_callbacks_t{});
    port = server->port();
    EXPECT_EQ(http_request(port, "GET", "/settings").status, 404u);
    EXPECT_EQ(http_request(port, "PUT", "/settings", {}, "{}").status, 404u);
    // "restart" is among the offered controls, so the 404 is due to the absent callback and not to
    // the command.
    EXPECT_EQ(http_request(port, "POST", "/control", {}, R"({"command":"restart"})").status, 404u);
}

TEST_F(WebServer, SendsMatricesAsRenderWritesThem) {
    start();
    keyboard_t keyboard;
    keyboard.notes = {60, 61, 62, std::nullopt, 64};
    // Set before anyone connects, so the client gets it among its opening messages, right after
    // the hello.
    server->set_keyboard(keyboard);
    ws_client_t client(port, {{"Origin", origin()}});
    ASSERT_EQ(client.status(), 101u);
    EXPECT_EQ(client.read(), R"({"controls":["restart","loop","speed","mode","hand"],)"
                             R"("type":"hello"})");
    auto keyboard_json = keyboard_message(keyboard);
    // keyboard_message() gives the object without its type; the server adds that on sending, so
    // the test adds it too.
    keyboard_json["type"] = "keyboard";
    EXPECT_EQ(client.read(), keyboard_json.dump());

    // Edge cases for the writer: no LEDs at all, the largest 64-bit time, 1024 values, and a wire
    // name whose quote, backslash and newline must be escaped.
    const keyglow_core::led_frame_t frames[] = {
        {1500, "1.0", {0, 1, 2, 3, 255}},
        {2000, "1.0", {}},
        {18'446'744'073'709'551'615u, "2.0.1", std::vector<std::uint8_t>(1024, 200)},
        {7, "odd \"wire\"\\\n", {4}},
    };
    for (const auto& frame : frames) {
        server->publish_matrix(frame);
        std::string line = keyglow_core::jsonl_line(frame);
        // Drops the newline that ends a JSONL line; the WebSocket message goes without it.
        line.pop_back();
        EXPECT_EQ(client.read(), line) << line;
        // Just t, wire and leds: a matrix has no "type" member, and that is how a client can tell
        // it from the other messages.
        EXPECT_EQ(json::parse(line).size(), 3u);
    }
}

TEST_F(WebServer, GivesANewClientTheNewestOfEverySubject) {
    start();
    // For matrices the wire is the subject, so t=3 replaces t=1 on wire "1" while t=2 stays for
    // wire "2".
    server->publish_matrix({1, "1", {1}});
    server->publish_matrix({2, "2", {2}});
    server->publish("practice", {{"bar", 1}});
    server->publish_matrix({3, "1", {3}});
    server->publish("practice", {{"bar", 2}, {"pass", 1}});
    ws_client_t client(port);
    // Hello comes first, then the matrices and then the typed messages. Wire "1" comes before wire
    // "2" although its matrix was published later, so this is not the order of publishing.
    EXPECT_EQ(read_all(client),
              (std::vector<std::string>{
                  R"({"controls":["restart","loop","speed","mode","hand"],"type":"hello"})",
                  R"({"t":3,"wire":"1","leds":[3]})", R"({"t":2,"wire":"2","leds":[2]})",
                  R"({"bar":2,"pass":1,"type":"practice"})"}));
    // A message's own "type" member gives way to the type it is published as.
    server->publish("notes", {{"type", "other"}, {"t", 5}});
    EXPECT_EQ(client.read(), R"({"t":5,"type":"notes"})");
    // Only an object can take the added "type" member, so an array is refused with an exception in
    // the caller.
    EXPECT_THROW(server->publish("notes", json::array({1, 2})), std::invalid_argument);
    const auto stats = server->stats();
    EXPECT_EQ(stats.clients, 1u);
    // Three matrices, two practice messages and one notes message. Replaced ones count, the one
    // that threw does not.
    EXPECT_EQ(stats.published, 6u);
}

TEST_F(WebServer, LetsWhatWaitsGoOutBeforeItCloses) {
    start();
    // Behind from the start: a small receive buffer, and nothing read until the server ends.
    ws_client_t behind(port, {}, 4096);
    ws_client_t stalled(port, {}, 4096);
    ASSERT_EQ(behind.status(), 101u);
    // More than the sockets' buffers hold, so the last matrix still waits as the server ends.
    server->publish("notes", {{"pad", std::string(6 << 20, 'x')}});
    server->publish_matrix({99, "1", std::vector<std::uint8_t>(88, 0)});
    // The stalled client never reads, so the end waits out closing_time for it.
    std::thread ending([this] { server.reset(); });
    std::string last_matrix;
    // Matrices are picked out by having no "type" member. If none arrived, last_matrix stays
    // empty, and parsing it below throws and fails the test.
    for (const std::string& message : read_all(behind, 3s))
        if (message.find("\"type\"") == std::string::npos)
            last_matrix = message;
    ending.join();
    EXPECT_EQ(json::parse(last_matrix)["t"], 99) << last_matrix;
    // Nothing follows the last matrix once the server is gone.
    EXPECT_FALSE(behind.read(100ms));
}

TEST(WebServerStart, SaysWhyItCannotListen) {
    web_server_t first(web_options_t{}, {});
    web_options_t same;
    // Asks for the very port that the first server, still alive in this scope, is listening on.
    same.endpoint.port = first.port();
    try {
        web_server_t second(same, {});
        ADD_FAILURE() << "listened twice on one port";
    } catch (const web_error& error) {
        // rfind with position 0 can match only at the start, so a result of 0 means that the text
        // begins with this prefix. What follows the colon is the system's reason, which differs
        // between platforms and is left unchecked.
        EXPECT_EQ(
            std::string(error.what())
                .rfind("web: cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": ", 0),
            0u)
            << error.what();
    }
}

} // namespace
} // namespace keyglow_web

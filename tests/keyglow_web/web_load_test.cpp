// The web server under load: a client that stops reading costs bounded memory and never holds
// up the publisher; its queue skips to the newest picture and every message is accounted for.
#include "web_client.h"

#include "keyglow_web/web_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace keyglow_web {
namespace {

using namespace std::chrono_literals;
using webtest::ws_client_t;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

// A matrix whose time is its number, so a client can tell the order it got them in.
keyglow_core::led_frame_t frame_at(std::uint64_t t, std::size_t keys) {
    return {t, "1.0", std::vector<std::uint8_t>(keys, static_cast<std::uint8_t>(200 + t % 50))};
}

// The times of the matrices a client got, reading until it has the one at `last`.
std::vector<std::uint64_t> read_until(ws_client_t& client, std::uint64_t last,
                                      std::chrono::milliseconds limit = 20s) {
    std::vector<std::uint64_t> times;
    const auto deadline = clock_type::now() + limit;
    while (clock_type::now() < deadline) {
        const auto message = client.read(100ms);
        if (!message) {
            if (!client.open())
                break;
            continue;
        }
        const json parsed = json::parse(*message);
        if (!parsed.contains("t") || parsed.contains("type"))
            continue;
        times.push_back(parsed["t"].get<std::uint64_t>());
        if (times.back() == last)
            break;
    }
    return times;
}

bool strictly_increasing(const std::vector<std::uint64_t>& times) {
    return std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) == times.end();
}

std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Waits, boundedly, until every message the clients were given is either written or dropped.
bool all_accounted(const web_server_t& server, std::uint64_t given) {
    for (int i = 0; i < 200; ++i) {
        const web_stats_t s = server.stats();
        if (s.delivered + s.dropped == given && s.waiting == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(WebLoad, AStalledClientSkipsToTheNewestPictureAndEveryDropIsCounted) {
    web_options_t options;
    options.limits.write_timeout = 60s; // stalled, not cut off
    web_server_t server(options, {});
    ws_client_t stalled(server.port(), {}, 4096);
    ws_client_t reader(server.port());
    ASSERT_TRUE(stalled.read()); // hello
    ASSERT_TRUE(reader.read());

    constexpr std::uint64_t count = 3000;
    std::vector<std::uint64_t> read_by_reader;
    std::thread reading([&] { read_by_reader = read_until(reader, count - 1); });
    // Large matrices, so the stalled client's socket fills within the first few hundred.
    for (std::uint64_t t = 0; t < count; ++t) {
        server.publish_matrix(frame_at(t, 1024));
        EXPECT_LE(server.stats().waiting, 2u);
    }
    reading.join();
    EXPECT_EQ(read_by_reader.back(), count - 1);
    EXPECT_TRUE(strictly_increasing(read_by_reader));

    const web_stats_t before = server.stats();
    EXPECT_GT(before.dropped, 0u);
    // The stalled client reads at last: what the socket held, then the newest picture.
    const auto read_by_stalled = read_until(stalled, count - 1);
    ASSERT_FALSE(read_by_stalled.empty());
    EXPECT_EQ(read_by_stalled.back(), count - 1);
    EXPECT_TRUE(strictly_increasing(read_by_stalled));
    EXPECT_LT(read_by_stalled.size(), count);
    // Each of the two got hello and every matrix, delivered or dropped, nothing twice.
    EXPECT_TRUE(all_accounted(server, 2 * (count + 1)));
    const web_stats_t after = server.stats();
    EXPECT_EQ(after.delivered, 2 + read_by_reader.size() + read_by_stalled.size());
    EXPECT_EQ(after.cut_off, 0u);
}

TEST(WebLoad, CutsOffAClientThatTakesTooLongOverAMessage) {
    web_options_t options;
    options.limits.write_timeout = 300ms;
    web_server_t server(options, {});
    ws_client_t stalled(server.port(), {}, 4096);
    ws_client_t reader(server.port());
    ASSERT_TRUE(stalled.read());
    ASSERT_TRUE(reader.read());
    std::atomic<bool> done = false;
    std::thread reading([&] {
        while (!done)
            reader.read(50ms);
    });
    std::uint64_t t = 0;
    const auto deadline = clock_type::now() + 20s;
    while (server.stats().cut_off == 0 && clock_type::now() < deadline) {
        server.publish_matrix(frame_at(t++, 1024));
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    reading.join();
    EXPECT_EQ(server.stats().cut_off, 1u);
    for (int i = 0; i < 100 && server.stats().clients != 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.stats().clients, 1u);
    // The reader is still served.
    server.publish_matrix(frame_at(t, 88));
    EXPECT_EQ(read_until(reader, t).back(), t);
}

TEST(WebLoad, FiftyClientsOneStalledLeaveThePublisherOnTime) {
    web_options_t options;
    options.limits.write_timeout = 60s;
    web_server_t server(options, {});
    constexpr std::size_t readers = 49;
    ws_client_t stalled(server.port(), {}, 4096);
    ASSERT_TRUE(stalled.read()); // hello: the server has it among its clients
    std::vector<std::unique_ptr<ws_client_t>> clients;
    for (std::size_t i = 0; i < readers; ++i) {
        clients.push_back(std::make_unique<ws_client_t>(server.port()));
        ASSERT_TRUE(clients.back()->read());
    }
    ASSERT_EQ(server.stats().clients, readers + 1);

    // A minute of a song at 60 matrices a second, as fast as it goes, with the notes ahead
    // every tenth matrix.
    constexpr std::uint64_t count = 3600;
    std::vector<std::vector<std::uint64_t>> got(readers);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers; ++i)
        threads.emplace_back([&, i] { got[i] = read_until(*clients[i], count - 1, 60s); });
    const std::size_t resident_before = resident_kib();
    std::size_t most_waiting = 0;
    clock_type::duration longest{}, total{};
    for (std::uint64_t t = 0; t < count; ++t) {
        const auto start = clock_type::now();
        server.publish_matrix(frame_at(t, 88));
        if (t % 10 == 0)
            server.publish("notes", {{"t", t}, {"notes", json::array({{{"key", 40}}})}});
        const auto took = clock_type::now() - start;
        longest = std::max(longest, took);
        total += took;
        if (t % 100 == 0)
            most_waiting = std::max(most_waiting, server.stats().waiting);
        if (t % 4 == 0)
            std::this_thread::sleep_for(1ms);
    }
    for (auto& thread : threads)
        thread.join();
    const std::size_t resident_after = resident_kib();
    const web_stats_t stats = server.stats();

    for (std::size_t i = 0; i < readers; ++i) {
        ASSERT_FALSE(got[i].empty()) << "reader " << i;
        EXPECT_EQ(got[i].back(), count - 1) << "reader " << i;
        EXPECT_TRUE(strictly_increasing(got[i])) << "reader " << i;
    }
    // Two subjects (the matrix and the notes) a client at most.
    EXPECT_LE(most_waiting, 2 * (readers + 1));
    EXPECT_GT(stats.dropped, 0u);
    std::cout << "[ measure  ] 50 clients, 1 stalled: " << count << " matrices, publish mean "
              << std::chrono::duration_cast<std::chrono::microseconds>(total).count() /
                     static_cast<long long>(count)
              << " us, longest "
              << std::chrono::duration_cast<std::chrono::microseconds>(longest).count()
              << " us; most waiting " << most_waiting << "; delivered " << stats.delivered
              << ", dropped " << stats.dropped << "; resident " << resident_before << " -> "
              << resident_after << " KiB\n";
}

} // namespace
} // namespace keyglow_web

// A run for the page to show, without a song or the runtime: the web server with a keyboard, a
// melody whose keys light as it plays, its notes ahead, a practice state, and callbacks that
// record what they are asked. For looking at the page in a browser.
//   page_fixture [--seconds N] [--token]
// Prints the address to open on standard output, then serves on 127.0.0.1 for N seconds (30),
// needing the token with --token.
#include "keyglow_web/web_server.h"

#include "keyglow_core/settings/settings.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Keys count from 1, as the loop in main lights leds[key - 1]. Times are microseconds since that
// loop began, and the note sounds from from_us up to but not including to_us. The color is a
// number in the keyboard's palette; 0 is left for an unlit key.
struct note_t {
    unsigned key;
    std::uint64_t from_us, to_us;
    std::uint8_t color;
};

// Two bars of a C major arpeggio over a held bass note, again and again: one pass 4 s.
std::vector<note_t> melody(std::uint64_t pass) {
    // Times are absolute, so the notes of two passes can stand in one list: pass 2 starts at
    // 8,000,000.
    const std::uint64_t start = pass * 4'000'000;
    std::vector<note_t> notes;
    // Eight notes 500 ms apart, held 450 ms, so a key goes dark 50 ms before the next lights. The
    // fourth, key 52, sounds from 1.5 s to 1.95 s into the pass.
    const unsigned arpeggio[] = {40, 44, 47, 52, 47, 44, 40, 44};
    for (unsigned i = 0; i < 8; ++i)
        notes.push_back({arpeggio[i], start + i * 500'000, start + i * 500'000 + 450'000, 1});
    // Ends 100 ms before the pass does, so the held key visibly goes out and lights again.
    notes.push_back({28, start, start + 3'900'000, 2});
    return notes;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    keyglow_web::web_options_t options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // A --seconds with nothing after it fails this test and is reported below as an unknown
        // argument.
        if (argument == "--seconds" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (argument == "--token")
            options.token = keyglow_web::token_policy_t::always;
        else {
            std::cerr << "page_fixture: unknown argument '" << argument << "'\n";
            return 2;
        }
    }
    options.controls = {"restart", "loop", "speed", "mode", "hand"};

    // Guards settings_text, which the get and put callbacks share.
    std::mutex lock;
    std::string settings_text = "{}";
    // The server takes the callbacks when it is built, so put_settings reaches it through this
    // pointer, filled in after construction. It is captured by reference and so sees the later
    // value.
    keyglow_web::web_server_t* serving = nullptr;
    keyglow_web::web_callbacks_t callbacks;
    callbacks.get_settings = [&] {
        std::lock_guard guard(lock);
        return settings_text;
    };
    // Parses before storing: text that fails to parse leaves the settings and the drawn keyboard
    // as they were, and the parser's message becomes the refusal.
    callbacks.put_settings = [&](std::string_view text) {
        keyglow_core::lighting_settings_t settings;
        try {
            settings = keyglow_core::parse_settings(text, "web");
        } catch (const keyglow_core::settings_error& error) {
            return keyglow_web::web_reply_t::refused(error.what());
        }
        {
            // The inner block ends the lock before the server is called.
            std::lock_guard guard(lock);
            settings_text = std::string(text);
        }
        serving->set_keyboard(keyglow_web::keyboard_for(settings));
        return keyglow_web::web_reply_t::done();
    };
    callbacks.control = [](const json& command) {
        std::cerr << "control: " << command.dump() << "\n";
        return keyglow_web::web_reply_t::done();
    };

    keyglow_web::web_server_t server(options, callbacks);
    serving = &server;
    server.set_keyboard(keyglow_web::keyboard_for(keyglow_core::lighting_settings_t{}));
    std::cout << server.url() << std::endl;

    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    std::uint64_t sent_notes_at = 0;
    // Sends the notes and the practice state on the first turn, without waiting out the 250 ms.
    bool first = true;
    while (std::chrono::steady_clock::now() < end) {
        const auto now_us =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count());
        // At 9.5 s the pass is 2, whose notes began at 8 s.
        const std::uint64_t pass = now_us / 4'000'000;
        std::vector<note_t> notes = melody(pass);
        // The 3 s look ahead crosses into the next pass: at 3.5 s it reaches 6.5 s, past the end
        // of pass 0 at 4 s.
        for (const note_t& next : melody(pass + 1))
            notes.push_back(next);
        std::vector<std::uint8_t> leds(88, 0);
        json ahead = json::array();
        for (const note_t& n : notes) {
            if (n.from_us <= now_us && now_us < n.to_us)
                leds[n.key - 1] = n.color;
            // A note already sounding stays in the list until it ends.
            if (n.to_us > now_us && n.from_us < now_us + 3'000'000)
                ahead.push_back(
                    {{"key", n.key}, {"from", n.from_us}, {"to", n.to_us}, {"color", n.color}});
        }
        server.publish_matrix({now_us, "1.0", leds});
        // The lights go out on each turn, the notes four times a second at most. A list that
        // reaches 3 s ahead still covers the gap between two sendings.
        if (first || now_us - sent_notes_at >= 250'000) {
            server.publish("notes", {{"t", now_us},
                                     {"rate", 1},
                                     {"ahead", 3'000'000},
                                     {"range", {28, 52}},
                                     {"notes", std::move(ahead)}});
            // A bar lasts 2 s and the number goes 1, 2, 1, 2: at 5 s, 5,000,000 / 2,000,000 is 2,
            // an even count, so bar 1. The score grows by the nine notes of a pass, so in the
            // third pass it shows 18 asked and 16 right.
            server.publish(
                "practice",
                {{"bar", now_us / 2'000'000 % 2 + 1},
                 {"pass", pass + 1},
                 {"speed", 1.0},
                 {"mode", "follow"},
                 {"hand", "both"},
                 {"score",
                  {{"asked", 9 * pass}, {"right", 8 * pass}, {"wrong", pass}, {"missed", pass}}},
                 {"colors", {{"coming", 2}, {"now", 4}, {"right", 1}, {"wrong", 3}}}});
            sent_notes_at = now_us;
            first = false;
        }
        std::this_thread::sleep_for(16ms);
    }
}

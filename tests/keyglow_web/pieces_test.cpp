// The server's parts on their own: a client's queue, the control commands, the keyboard.
#include "keyglow_web/client_queue.h"
#include "keyglow_web/control.h"
#include "keyglow_web/keyboard.h"

#include <gtest/gtest.h>

namespace keyglow_web {
namespace {

// Wraps a subject and its text as the shared, read-only message the queue takes. The tests give
// different texts under one subject to see which survives.
std::shared_ptr<const web_message_t> message(const std::string& subject, const std::string& text) {
    return std::make_shared<web_message_t>(web_message_t{subject, text});
}

// Empties the queue and returns the texts in the order they came out, so a test can check order
// and content in one comparison. It relies on pop returning a null pointer once nothing is left.
std::vector<std::string> drain(client_queue_t& queue) {
    std::vector<std::string> texts;
    while (auto m = queue.pop())
        texts.push_back(m->text);
    return texts;
}

// A newer message takes over the place of the waiting one with its subject. Here a2 replaces a1
// and a3 replaces a2, which makes two drops, yet a3 still comes out first because a1 was first in
// line.
TEST(ClientQueue, KeepsTheNewestOfEachSubjectInItsPlace) {
    client_queue_t queue(8);
    queue.push(message("matrix 1", "a1"));
    queue.push(message("type notes", "n1"));
    queue.push(message("matrix 1", "a2"));
    queue.push(message("matrix 2", "b1"));
    queue.push(message("matrix 1", "a3"));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a3", "n1", "b1"}));
    EXPECT_TRUE(queue.empty());
    // Once drained, the subject holds no place, so a4 is queued as new and the drop count stays at
    // 2.
    queue.push(message("matrix 1", "a4"));
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a4"}));
    EXPECT_EQ(queue.dropped(), 2u);
}

// With two places taken, c has no place to replace and is dropped. The second b still gets in,
// since it takes over the place of the first; that counts as the other drop.
TEST(ClientQueue, RefusesANewSubjectWhenFull) {
    client_queue_t queue(2);
    queue.push(message("a", "a"));
    queue.push(message("b", "b"));
    queue.push(message("c", "c"));
    queue.push(message("b", "b2"));
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a", "b2"}));
}

// Each row pairs a command with the exact refusal text, so rewording a message in the code means
// changing it here too. The rows must be well-formed JSON, as the parser would throw before the
// check ran. The loop rows fix the edges: a single bar [4,4] passes, while bar 0 and a reversed
// pair do not.
TEST(Control, TakesTheKnownCommandsAndRefusesTheRest) {
    const struct {
        const char* command;
        const char* refusal; // nullptr: taken
    } cases[] = {
        {R"({"command":"pause"})", nullptr},
        {R"({"command":"resume"})", nullptr},
        {R"({"command":"restart"})", nullptr},
        {R"({"command":"loop","bars":[3,6]})", nullptr},
        {R"({"command":"loop","bars":[4,4]})", nullptr},
        {R"({"command":"loop","bars":null})", nullptr},
        {R"({"command":"speed","speed":0.5})", nullptr},
        {R"({"command":"speed","speed":2})", nullptr},
        {R"({"command":"mode","mode":"follow"})", nullptr},
        {R"({"command":"hand","hand":"left"})", nullptr},
        {R"([1,2])", "control: expected an object with a \"command\" string"},
        {R"({"speed":1})", "control: expected an object with a \"command\" string"},
        {R"({"command":7})", "control: expected an object with a \"command\" string"},
        {R"({"command":"rewind"})", "control: command: unknown command 'rewind'"},
        {R"({"command":"pause","now":true})", "pause: unexpected member 'now'"},
        {R"({"command":"speed"})", "speed: speed: missing"},
        {R"({"command":"speed","speed":50})", "speed: speed: expected a number 0.05..20"},
        {R"({"command":"speed","speed":"fast"})", "speed: speed: expected a number 0.05..20"},
        {R"({"command":"loop","bars":[6,3]})",
         "loop: bars: expected [FROM, TO] with 1 <= FROM <= TO <= 1000000, or null"},
        {R"({"command":"loop","bars":[0,3]})",
         "loop: bars: expected [FROM, TO] with 1 <= FROM <= TO <= 1000000, or null"},
        {R"({"command":"loop","bars":[-1,3]})",
         "loop: bars: expected [FROM, TO] with 1 <= FROM <= TO <= 1000000, or null"},
        {R"({"command":"loop","bars":[1,2,3]})",
         "loop: bars: expected [FROM, TO] with 1 <= FROM <= TO <= 1000000, or null"},
        {R"({"command":"mode","mode":"Wait"})", "mode: mode: expected \"wait\" or \"follow\""},
        {R"({"command":"hand","hand":3})", "hand: hand: expected \"left\", \"right\" or \"both\""},
    };
    for (const auto& c : cases) {
        // An empty optional means the command is taken. The command is added to a failure's output
        // to tell which row broke.
        const auto refusal = control_refusal(nlohmann::json::parse(c.command));
        if (c.refusal)
            EXPECT_EQ(refusal, std::string(c.refusal)) << c.command;
        else
            EXPECT_EQ(refusal, std::nullopt) << c.command;
    }
}

// Goes from settings through keyboard_for to the JSON for the page, first with defaults, then with
// a small keyboard, an explicit layout and one too long for a piano.
TEST(Keyboard, DrawsLayoutsAndThePalette) {
    keyglow_core::lighting_settings_t piano;
    const nlohmann::json keys = keyboard_message(keyboard_for(piano));
    EXPECT_EQ(keys["keys"], 88);
    EXPECT_EQ(keys["drawing"], "piano");
    // The notes are MIDI numbers: a full piano runs from 21 to 21 + 87 = 108.
    EXPECT_EQ(keys["notes"][0], 21);
    EXPECT_EQ(keys["notes"][87], 108);
    EXPECT_EQ(keys["palette"],
              nlohmann::json::parse(R"({"1":"#00ff00","2":"#ff6000","3":"#ff0000"})"));
    EXPECT_EQ(keys["other"], "#c0c0c0");

    // Mixes the ways to write a color: a name or a number as the key, a hex string or a list of
    // three as the value. The name green lands on palette entry 1, and [1, 2, 3] becomes #010203.
    const auto linear = keyglow_core::parse_settings(
        R"({"keys": 25, "layout": {"first_note": 48},
            "strip": {"palette": {"green": "#102030", "7": [1, 2, 3], "other": "#ffffff"},
                      "brightness": 10}})",
        "s.json");
    const nlohmann::json small = keyboard_message(keyboard_for(linear));
    EXPECT_EQ(small["keys"], 25);
    EXPECT_EQ(small["drawing"], "piano");
    // The first note is 48, so the last of 25 keys is 48 + 24 = 72.
    EXPECT_EQ(small["notes"][24], 72);
    // Full strength: the strip's brightness is for the strip.
    EXPECT_EQ(small["palette"]["1"], "#102030");
    EXPECT_EQ(small["palette"]["7"], "#010203");
    EXPECT_EQ(small["other"], "#ffffff");

    // The key count comes from the length of the list. The null is a cell without a note, and it
    // keeps its place so that 62 stays fourth.
    const auto explicit_layout =
        keyglow_core::parse_settings(R"({"layout": [60, 64, null, 62]})", "s.json");
    const nlohmann::json cells = keyboard_message(keyboard_for(explicit_layout));
    EXPECT_EQ(cells["keys"], 4);
    EXPECT_EQ(cells["drawing"], "linear");
    EXPECT_EQ(cells["notes"], nlohmann::json::parse("[60, 64, null, 62]"));

    // Past the piano's 88 keys there are no notes: a row of cells.
    const auto long_piano = keyglow_core::parse_settings(R"({"keys": 100})", "s.json");
    EXPECT_EQ(keyboard_message(keyboard_for(long_piano))["drawing"], "linear");
}

} // namespace
} // namespace keyglow_web

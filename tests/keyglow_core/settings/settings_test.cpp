/*
 * Turns JSON settings text into settings values and checks three outcomes: the fields and key
 * layout they hold, the calls they cause on an agent, and the message when they are refused.
 * Accepted text goes from parse_settings either into key_layout or through apply_settings into a
 * recording target whose calls are compared as text. Overrides come after parsing, change the
 * parsed value in place and are checked against what it already holds. A refusal is a
 * settings_error whose message opens with its source: the name given to the parser, "command
 * line", or the path of the file read.
 */
#include "keyglow_core/settings/settings.h"

#include "recording_target.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace keyglow_core {
namespace {

// A fresh target for each call keeps the calls of one apply_settings apart from those of another.
// The texts come back in the order the calls were made, which the tests rely on when they index
// into them.
std::vector<std::string> calls_for(const lighting_settings_t& settings) {
    recording_target_t target;
    apply_settings(settings, target);
    return target.texts();
}

// Accepted text yields "no error", so a row that should have been refused fails its comparison and
// shows why. An exception of another type is not caught here and fails the running test.
std::string error_of(const std::string& text) {
    try {
        parse_settings(text, "s.json");
    } catch (const settings_error& error) {
        return error.what();
    }
    return "no error";
}

// Builds the notes a scale should light, independently of the parser: root is 0 for C up to 11 for
// B, and steps are semitones above it. Adding 12 before subtracting keeps the unsigned sum from
// wrapping for notes below the root. With root 2, note 0 gives (0 + 12 - 2) % 12 = 10, a step of D
// dorian, so note 0 is lit.
std::map<unsigned, unsigned> notes_in(unsigned root, std::set<unsigned> steps, unsigned color) {
    std::map<unsigned, unsigned> notes;
    for (unsigned note = 0; note < 128; ++note)
        if (steps.count((note + 12 - root) % 12))
            notes[note] = color;
    return notes;
}

TEST(settings, empty_file_gives_a_piano_with_the_default_channel_colors) {
    const auto calls = calls_for(parse_settings("{}", "s.json"));
    // One call per key comes first, at 0..87, then one per channel at 88..103. The size is
    // asserted because the checks below index into the vector and must not run on a shorter one.
    ASSERT_EQ(calls.size(), 88u + 16u);
    // The agent counts notes from 1: key 1 is MIDI note 21, so note 22 to the agent.
    EXPECT_EQ(calls[0], "set_note_for_key 1 22 false");
    // Key 88 plays MIDI note 108, sent as 109. The flag at the end is true on the last key's call.
    EXPECT_EQ(calls[87], "set_note_for_key 88 109 true");
    // No enable entry was given, so no other kind of call ends in true here, and a count of 1
    // shows that the flag is set for one key alone.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.ends_with(" true"); }),
              1);
    EXPECT_EQ(calls[88], "set_channel_color 1 1");
    EXPECT_EQ(calls[89], "set_channel_color 2 3");
    // Channel c sits at index 87 + c, so channel 3 is at 90 and channel 16 at 103, the last call.
    for (unsigned channel = 3; channel <= 16; ++channel)
        EXPECT_EQ(calls[87 + channel], "set_channel_color " + std::to_string(channel) + " 2");
}

TEST(settings, every_entry_reaches_the_agent_in_the_documented_order) {
    // The text lists its entries in another order than the calls expected below, and "16" stands
    // before "1" inside channel_colors. The calls must therefore follow the fixed order and
    // ascending numbers, not the order of the text. Names and numbers are mixed to show that both
    // select the same colors.
    const auto settings = parse_settings(R"({
        // comments are allowed
        "keys": 4, "layout": {"first_note": 60},
        "midi_prio": 3, "direct_notes_prio": 2, "direct_keys_prio": 1,
        "enable": true, "transpose": -12,
        "channel_colors": {"16": "red", "1": 7},
        "direct_keys": {"4": "green", "2": 0},
        "direct_notes": {"61": "RED", "0": 5},
        "enable_midi_for_color": {"green": true, "9": false},
        "enable_direct_notes_for_color": {"orange": false},
        "enable_direct_keys_for_color": {"3": true}
    })",
                                         "s.json");
    // Four keys from note 60 are sent as 61..64. Channel 1 takes the 7 from the text, while
    // channel 2 was not named and keeps its default.
    std::vector<std::string> expected = {
        "set_note_for_key 1 61 false", "set_note_for_key 2 62 false", "set_note_for_key 3 63 false",
        "set_note_for_key 4 64 true",  "set_channel_color 1 7",       "set_channel_color 2 3",
    };
    // Naming two channels does not switch off the defaults of the others: 3..15 are still sent
    // with 2.
    for (unsigned channel = 3; channel <= 15; ++channel)
        expected.push_back("set_channel_color " + std::to_string(channel) + " 2");
    // Direct notes shift by one like the layout's notes, so "61" becomes set_note 62 and "0"
    // becomes set_note 1. Direct keys already count from 1 and go out unchanged. The enable call
    // comes last, after priorities and transpose.
    expected.insert(expected.end(), {
                                        "set_channel_color 16 3",
                                        "set_note 1 5",
                                        "set_note 62 3",
                                        "set_key 2 0",
                                        "set_key 4 1",
                                        "set_enable_midi_for_color 1 true",
                                        "set_enable_midi_for_color 9 false",
                                        "set_enable_direct_notes_for_color 2 false",
                                        "set_enable_direct_keys_for_color 3 true",
                                        "set_midi_prio 3",
                                        "set_direct_notes_prio 2",
                                        "set_direct_keys_prio 1",
                                        "set_transpose -12",
                                        "set_enable true",
                                    });
    EXPECT_EQ(calls_for(settings), expected);
}

TEST(settings, layouts_map_keys_to_notes) {
    const std::optional<std::uint8_t> none;
    struct row_t {
        const char* text;
        key_layout_t expected; // the first keys, then the last ones
        std::size_t keys;
    };
    // A linear layout that runs past note 127 leaves the remaining keys without a note: from 120,
    // the eighth key gets 127 and the ninth and tenth get none. A layout given as an array also
    // sets the key count, so three entries without "keys" make 3 keys.
    const row_t rows[] = {
        {R"({"keys": 3, "layout": "piano"})", {21, 22, 23}, 3},
        {R"({"keys": 10, "layout": {"first_note": 120}})",
         {120, 121, 122, 123, 124, 125, 126, 127, none, none},
         10},
        {R"({"layout": [60, null, 62]})", {60, none, 62}, 3},
        {R"({"keys": 2, "layout": {"first_note": 0}})", {0, 1}, 2},
    };
    for (const row_t& row : rows) {
        const auto settings = parse_settings(row.text, "s.json");
        EXPECT_EQ(settings.keys, row.keys) << row.text;
        EXPECT_EQ(key_layout(settings), row.expected) << row.text;
    }

    // The piano layout ends with its 88th key at note 108. Keys beyond that get no note, although
    // 109 would still be a valid MIDI note.
    const auto wide = key_layout(parse_settings(R"({"keys": 90})", "s.json"));
    ASSERT_EQ(wide.size(), 90u);
    EXPECT_EQ(wide[87], 108);
    EXPECT_EQ(wide[88], none);
    EXPECT_EQ(wide[89], none);

    // A key without a note still gets its call, with note 0. That value cannot be mistaken for a
    // real note, because MIDI note 0 is sent as 1.
    const auto calls = calls_for(parse_settings(R"({"layout": [60, null, 62]})", "s.json"));
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"set_note_for_key 1 61 false", "set_note_for_key 2 0 false",
                                        "set_note_for_key 3 63 true"}));
}

TEST(settings, scales_set_direct_notes_in_every_octave) {
    struct row_t {
        const char* text;
        std::map<unsigned, unsigned> expected;
    };
    // The rows cover both ways to write a scale, each with its own place for the color:
    // scale_color beside the text form, color inside the object. Without either the notes get 2.
    // Root and mode ignore case, as "bb" and "Minor" show, and the flat of C wraps down to B, root
    // 11.
    const row_t rows[] = {
        {R"({"scale": "D dorian", "scale_color": "red"})",
         notes_in(2, {0, 2, 3, 5, 7, 9, 10}, color_red)},
        {R"({"scale": {"root": "F#", "mode": "pentatonic_major"}})",
         notes_in(6, {0, 2, 4, 7, 9}, color_orange)},
        {R"({"scale": {"root": "bb", "mode": "Minor", "color": 9}})",
         notes_in(10, {0, 2, 3, 5, 7, 8, 10}, 9)},
        {R"({"scale": "C chromatic"})", notes_in(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 2)},
        {R"({"scale": "Cb locrian"})", notes_in(11, {0, 1, 3, 5, 6, 8, 10}, 2)},
        {R"({"scale": "E harmonic_minor"})", notes_in(4, {0, 2, 3, 5, 7, 8, 11}, 2)},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(parse_settings(row.text, "s.json").direct_notes, row.expected) << row.text;

    // F# major pentatonic is exactly the black keys.
    EXPECT_EQ(rows[1].expected.count(61), 1u);
    // These two lines check the expected table itself, which the loop has already tied to the
    // parser. With root 6, note 61 gives step 7, which is in the scale, and note 60 gives step 6,
    // which is not.
    EXPECT_EQ(rows[1].expected.count(60), 0u);

    // Explicit direct notes win over the scale. Note 62 is the root D and turns from orange to
    // green, note 61 lies outside the scale and is added, and note 64 keeps the scale's color.
    const auto settings = parse_settings(
        R"({"scale": "D dorian", "direct_notes": {"62": "green", "61": "red"}})", "s.json");
    EXPECT_EQ(settings.direct_notes.at(62), color_green);
    EXPECT_EQ(settings.direct_notes.at(61), color_red);
    EXPECT_EQ(settings.direct_notes.at(64), color_orange);
}

TEST(settings, bad_settings_name_the_file_the_entry_and_what_was_expected) {
    const std::string color = "a color (off, green, orange, red or a number 0..4294967295)";
    struct row_t {
        const char* text;
        std::string message;
    };
    // A wrong value is quoted as JSON, so text keeps its double quotes, while a wrong object key
    // or part of a scale text stands in single quotes. Direct keys meet two limits: "0" is refused
    // against the general range 1..1024, but "89" against the key count in force, 88 by default.
    // Number rows sit just past their limits, such as 2147483648 for transpose.
    const row_t rows[] = {
        {"[1]", "expected a JSON object holding the settings, got [1]"},
        {R"({"color_channels": {}})",
         "color_channels: expected one of the entries keys, layout, midi_prio, "
         "direct_notes_prio, direct_keys_prio, enable, transpose, channel_colors, direct_keys, "
         "direct_notes, enable_midi_for_color, enable_direct_notes_for_color, "
         "enable_direct_keys_for_color, scale, scale_color, practice, strip"},
        {R"({"keys": "88"})", R"(keys: expected a key count 1..1024, got "88")"},
        {R"({"keys": 0})", "keys: expected a key count 1..1024, got 0"},
        {R"({"keys": 1025})", "keys: expected a key count 1..1024, got 1025"},
        {R"({"keys": 88.5})", "keys: expected a key count 1..1024, got 88.5"},
        {R"({"layout": "organ"})",
         R"(layout: expected "piano", {"first_note": M} or an array of MIDI notes, got "organ")"},
        {R"({"layout": {"first": 3}})", "layout.first: expected one of the entries first_note"},
        {R"({"layout": {}})", "layout: expected an object with first_note"},
        {R"({"layout": {"first_note": 128}})",
         "layout.first_note: expected a MIDI note 0..127, got 128"},
        {R"({"layout": [60, 200]})", "layout[1]: expected null or a MIDI note 0..127, got 200"},
        {R"({"layout": []})", "layout: expected 1..1024 notes, one per key, got 0"},
        {R"({"keys": 3, "layout": [60, 61]})",
         "layout: expected one MIDI note per key (3 keys), got 2 notes"},
        {R"({"midi_prio": -1})", "midi_prio: expected a priority 0..4294967295, got -1"},
        {R"({"direct_keys_prio": 4294967296})",
         "direct_keys_prio: expected a priority 0..4294967295, got 4294967296"},
        {R"({"enable": "yes"})", R"(enable: expected true or false, got "yes")"},
        {R"({"transpose": 1.5})", "transpose: expected a whole number in the int range, got 1.5"},
        {R"({"transpose": 2147483648})",
         "transpose: expected a whole number in the int range, got 2147483648"},
        {R"({"transpose": -2147483649})",
         "transpose: expected a whole number in the int range, got -2147483649"},
        {R"({"channel_colors": {"17": "red"}})",
         "channel_colors.17: expected a channel 1..16, got '17'"},
        {R"({"channel_colors": {"0": 1}})", "channel_colors.0: expected a channel 1..16, got '0'"},
        {R"({"channel_colors": {"+1": 1}})",
         "channel_colors.+1: expected a channel 1..16, got '+1'"},
        {R"({"channel_colors": {"1": "purple"}})",
         "channel_colors.1: expected " + color + R"(, got "purple")"},
        {R"({"channel_colors": {"1": -1}})", "channel_colors.1: expected " + color + ", got -1"},
        {R"({"channel_colors": []})", "channel_colors: expected an object, got []"},
        {R"({"direct_keys": {"89": 1}})", "direct_keys.89: expected a key 1..88"},
        {R"({"keys": 61, "direct_keys": {"62": 1}})", "direct_keys.62: expected a key 1..61"},
        {R"({"direct_keys": {"0": 1}})", "direct_keys.0: expected a key 1..1024, got '0'"},
        {R"({"direct_notes": {"128": 1}})",
         "direct_notes.128: expected a MIDI note 0..127, got '128'"},
        {R"({"enable_midi_for_color": {"pink": true}})",
         "enable_midi_for_color.pink: expected " + color + ", got 'pink'"},
        {R"({"enable_direct_keys_for_color": {"1": 1}})",
         "enable_direct_keys_for_color.1: expected true or false, got 1"},
        {R"({"scale": "H dorian"})", "scale.root: expected a note name C, C#, Db, D .. B, got 'H'"},
        {R"({"scale": "D bebop"})",
         "scale.mode: expected a mode (major, ionian, minor, aeolian, dorian, phrygian, lydian, "
         "mixolydian, locrian, harmonic_minor, melodic_minor, pentatonic_major, "
         "pentatonic_minor, blues, chromatic), got 'bebop'"},
        {R"({"scale": "D"})", R"(scale: expected a root and a mode like "D dorian", got "D")"},
        {R"({"scale": "D dorian again"})",
         R"(scale: expected a root and a mode like "D dorian", got "D dorian again")"},
        {R"({"scale": {"root": "D"}})",
         R"(scale: expected an object with root and mode names, got {"root":"D"})"},
        {R"({"scale": {"root": "D", "mode": "dorian", "colour": 2}})",
         "scale.colour: expected one of the entries root, mode, color"},
        {R"({"scale": {"root": "D", "mode": "dorian", "color": "teal"}})",
         "scale.color: expected " + color + R"(, got "teal")"},
        {R"({"scale": 5})", "scale: expected an object, got 5"},
        {R"({"practice": {"now": "purple"}})",
         "practice.now: expected " + color + R"(, got "purple")"},
        {R"({"practice": {"later": 1}})",
         "practice.later: expected one of the entries coming, now, right, wrong"},
        {R"({"scale_color": "red"})",
         R"(scale_color: expected a scale written as text, like "scale": "D dorian")"},
        {R"({"scale": {"root": "D", "mode": "dorian"}, "scale_color": "red"})",
         "scale_color: expected no scale_color with a scale object, which takes scale.color"},
    };
    // The rows hold the message without its source, so the name given to the parser is put in
    // front here.
    for (const row_t& row : rows)
        EXPECT_EQ(error_of(row.text), "s.json: " + row.message) << row.text;

    // The rest of this message is the JSON library's own wording, so only its beginning is
    // compared.
    EXPECT_TRUE(
        error_of(R"({"keys": 88,})").starts_with("s.json: expected valid JSON (parse error"))
        << error_of(R"({"keys": 88,})");
}

TEST(settings, practice_colors_default_and_can_be_named) {
    EXPECT_EQ(parse_settings("{}", "s.json").practice_colors, practice_colors_t{});
    // The entry "right" is left out, so its color must come from the defaults while the three
    // named ones change.
    const practice_colors_t colors =
        parse_settings(R"({"practice": {"coming": "green", "now": 7, "wrong": "orange"}})",
                       "s.json")
            .practice_colors;
    // The third color is the default green that "right" kept; the others come from the text.
    EXPECT_EQ(colors, (practice_colors_t{color_green, 7, color_green, color_orange}));
}

TEST(settings, command_line_overrides_replace_keys_and_layout) {
    auto settings = parse_settings(R"({"layout": {"first_note": 40}})", "s.json");
    // Both values are replaced at once, so nothing of the linear layout from 40 is left: 61 keys
    // from 36 end at 36 + 60 = 96.
    apply_overrides(settings, {61, linear_layout_t{36}});
    auto layout = key_layout(settings);
    ASSERT_EQ(layout.size(), 61u);
    EXPECT_EQ(layout.front(), 36);
    EXPECT_EQ(layout.back(), 96);

    // An override without a key count leaves the earlier one in force, here the 61 set by the
    // previous override and not the piano's 88.
    apply_overrides(settings, {std::nullopt, piano_layout_t{}});
    EXPECT_EQ(key_layout(settings).front(), 21);
    EXPECT_EQ(settings.keys, 61u);

    // The array fixed the count at 3. Four keys are accepted here because the same override also
    // replaces the array; with the array kept, they would be refused as in the next test.
    auto listed = parse_settings(R"({"layout": [60, 62, 64]})", "s.json");
    apply_overrides(listed, {4, parse_layout_argument("piano")});
    EXPECT_EQ(key_layout(listed), (key_layout_t{21, 22, 23, 24}));
}

TEST(settings, bad_overrides_are_refused_and_change_nothing) {
    struct row_t {
        const char* text;
        settings_overrides_t overrides;
        std::string message;
    };
    // Each text is valid alone and becomes wrong through its override. Direct key 80 fits the
    // default 88 keys but not 61, and three listed notes fit 3 keys but not 4. The last three rows
    // carry overrides that are out of range themselves.
    const row_t rows[] = {
        {R"({"layout": [60, 62, 64]})",
         {4, std::nullopt},
         "command line: layout: expected one MIDI note per key (4 keys), got 3 notes"},
        {R"({"direct_keys": {"80": 1}})",
         {61, std::nullopt},
         "command line: direct_keys.80: expected a key 1..61"},
        {"{}", {0, std::nullopt}, "command line: keys: expected a key count 1..1024, got 0"},
        {"{}", {1025, std::nullopt}, "command line: keys: expected a key count 1..1024, got 1025"},
        {"{}",
         {std::nullopt, linear_layout_t{128}},
         "command line: layout.first_note: expected a MIDI note 0..127, got 128"},
    };
    for (const row_t& row : rows) {
        auto settings = parse_settings(row.text, "s.json");
        // The copy shows that a refused override leaves the settings as they were. Changing the
        // key count first and finding the conflict afterwards, without undoing it, would fail the
        // comparison after the catch.
        const auto before = settings;
        try {
            apply_overrides(settings, row.overrides);
            ADD_FAILURE() << row.message;
        } catch (const settings_error& error) {
            EXPECT_EQ(error.what(), row.message);
        }
        EXPECT_EQ(settings, before) << row.message;
    }
}

TEST(settings, layout_argument_is_piano_or_a_first_note) {
    EXPECT_EQ(parse_layout_argument("piano"), layout_t{piano_layout_t{}});
    EXPECT_EQ(parse_layout_argument("36"), layout_t{linear_layout_t{36}});
    EXPECT_EQ(parse_layout_argument("0"), layout_t{linear_layout_t{0}});
    // The whole argument has to be a number: a trailing letter, a leading space, a sign and empty
    // text are each refused, as is 128, one past the last note.
    for (const char* bad : {"128", "-1", "", "3x", "organ", " 36"})
        try {
            parse_layout_argument(bad);
            ADD_FAILURE() << bad;
        } catch (const settings_error& error) {
            EXPECT_EQ(error.what(),
                      "command line: layout: expected piano or a first MIDI note 0..127, got '" +
                          std::string(bad) + "'");
        }
}

TEST(settings, reads_from_disk_and_names_a_file_it_cannot_read) {
    const auto dir = scratchtest::scratch();
    const auto path = dir / "lights.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(path) << R"({"keys": 49, "layout": {"first_note": 36}})";
    const auto settings = read_settings_file(path);
    EXPECT_EQ(settings.keys, 49u);
    // 49 keys from note 36 end at 36 + 48 = 84.
    EXPECT_EQ(key_layout(settings).back(), 84);

    try {
        read_settings_file(dir / "missing.json");
        ADD_FAILURE();
    } catch (const settings_error& error) {
        EXPECT_EQ(error.what(), (dir / "missing.json").string() + ": expected an existing file");
    }
    // Opening the path again truncates it, so the valid settings are gone and the misspelt entry
    // is what gets read.
    std::ofstream(path) << R"({"keys": 49, "keyz": 1})";
    try {
        read_settings_file(path);
        ADD_FAILURE();
    } catch (const settings_error& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with(path.string() + ": keyz: expected"));
    }
}

// Nesting is refused as it is read: once the message quoting the value walked it recursively
// and a deep enough value ended the tool with a stack overflow.
TEST(settings, deep_values_are_refused_and_quoted_short) {
    // Gives depth empty arrays inside one another, so a depth of 2 is [[]].
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_EQ(error_of(nested(150000)), "s.json: expected values nested at most 64 deep");
    // The object around the value counts as a level too: 64 arrays inside it make 65 and are
    // refused, while the 63 used below make exactly 64.
    EXPECT_EQ(error_of("{\"keys\": " + nested(64) + "}"),
              "s.json: expected values nested at most 64 deep");
    // As deep as may be read: refused for what it is, quoted in 40 characters.
    const std::string deepest = error_of("{\"keys\": " + nested(63) + "}");
    // The quote holds 37 brackets and three dots, 40 characters together.
    EXPECT_EQ(deepest,
              "s.json: keys: expected a key count 1..1024, got " + std::string(37, '[') + "...");
    // Here length is the problem, not depth: the array holds 1048577 numbers on a single level.
    // Its quote is cut at the same 40 characters, the bracket, 18 times "1," and the dots.
    std::string many = "[1";
    for (int i = 0; i < 1 << 20; ++i)
        many += ",1";
    const std::string wide = error_of("{\"keys\": " + many + "]}");
    EXPECT_EQ(wide, "s.json: keys: expected a key count 1..1024, got "
                    "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,...");
    // The library's own message quotes the token it stopped at, however long.
    const std::string number = error_of("{\"keys\": " + std::string(1 << 20, '1') + "}");
    EXPECT_LT(number.size(), 300u) << number.substr(0, 300);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the rest of the message.
    EXPECT_EQ(number.rfind("s.json: expected valid JSON (", 0), 0u) << number.substr(0, 300);
}

// A NUL in a key once ended the message where it stood.
TEST(settings, keys_in_messages_show_control_characters_escaped) {
    EXPECT_EQ(error_of(R"({"channel_colors": {"1\u0000x": 1}})"),
              R"(s.json: channel_colors.1\u0000x: expected a channel 1..16, got '1\u0000x')");
    EXPECT_EQ(error_of(R"({"k\u0000\ny": 1})"),
              std::string(R"(s.json: k\u0000\ny: expected one of the entries )") +
                  "keys, layout, midi_prio, direct_notes_prio, direct_keys_prio, enable, "
                  "transpose, channel_colors, direct_keys, direct_notes, enable_midi_for_color, "
                  "enable_direct_notes_for_color, enable_direct_keys_for_color, scale, "
                  "scale_color, practice, strip");
}

} // namespace
} // namespace keyglow_core

/*
 * Turns JSON settings text, and overrides given on the command line, into a checked
 * lighting_settings_t and then into a list of setter calls. parse_settings gets a document from
 * parse_json and passes its entries to a reader_t, whose methods return a converted value or throw
 * settings_error naming the source, the entry and what was expected. Rules that span entries, such
 * as the layout's size against the key count, wait for check_keys at the end; apply_overrides runs
 * that check again on a changed copy. key_layout reduces the layout forms to one optional note per
 * key, which setter_calls relies on. The order of use is therefore parse, override, then
 * setter_calls; strip and practice settings stay in the struct and produce no calls.
 */
#include "settings.h"

#include "keyglow_core/file_util.h"
#include "keyglow_core/number_text.h"
#include "keyglow_core/output/strip_protocol.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace keyglow_core {

namespace {

using json = nlohmann::json;

constexpr std::uint8_t highest_note = 127;
// With first note 21, the piano layout runs from note 21 on key 1 to note 108 (21 + 87) on key 88.
constexpr unsigned piano_keys = 88;
constexpr unsigned piano_first_note = 21;

// Compares without regard to case. The four-iterator form of std::equal also compares lengths, so
// a prefix does not match. The casts matter because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 127.
bool same_text(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// An unknown name gives nullopt rather than an error, so that color_key can go on to try the text
// as a number.
std::optional<unsigned> color_by_name(std::string_view text) {
    constexpr std::pair<std::string_view, unsigned> names[] = {
        {"off", color_off}, {"green", color_green}, {"orange", color_orange}, {"red", color_red}};
    for (const auto& [name, color] : names)
        if (same_text(text, name))
            return color;
    return std::nullopt;
}

// Sets one bit per step, at compile time for the table below. Steps must stay in 0..11, the range
// scale() tests; {0, 2, 4} gives 1 + 4 + 16 = 21.
constexpr std::uint16_t pitch_classes(std::initializer_list<int> steps) {
    std::uint16_t mask = 0;
    for (int step : steps)
        mask |= static_cast<std::uint16_t>(1u << step);
    return mask;
}

// Bit n is set when the note n semitones above the root is in the scale.
constexpr std::pair<std::string_view, std::uint16_t> modes[] = {
    {"major", pitch_classes({0, 2, 4, 5, 7, 9, 11})},
    {"ionian", pitch_classes({0, 2, 4, 5, 7, 9, 11})},
    {"minor", pitch_classes({0, 2, 3, 5, 7, 8, 10})},
    {"aeolian", pitch_classes({0, 2, 3, 5, 7, 8, 10})},
    {"dorian", pitch_classes({0, 2, 3, 5, 7, 9, 10})},
    {"phrygian", pitch_classes({0, 1, 3, 5, 7, 8, 10})},
    {"lydian", pitch_classes({0, 2, 4, 6, 7, 9, 11})},
    {"mixolydian", pitch_classes({0, 2, 4, 5, 7, 9, 10})},
    {"locrian", pitch_classes({0, 1, 3, 5, 6, 8, 10})},
    {"harmonic_minor", pitch_classes({0, 2, 3, 5, 7, 8, 11})},
    {"melodic_minor", pitch_classes({0, 2, 3, 5, 7, 9, 11})},
    {"pentatonic_major", pitch_classes({0, 2, 4, 7, 9})},
    {"pentatonic_minor", pitch_classes({0, 3, 5, 7, 10})},
    {"blues", pitch_classes({0, 3, 5, 6, 7, 10})},
    {"chromatic", pitch_classes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
};

// The first match in table order wins. Synonyms such as major and ionian are separate rows with
// equal masks, so either name gives the same notes.
std::optional<std::uint16_t> mode_by_name(std::string_view text) {
    for (const auto& [name, mask] : modes)
        if (same_text(text, name))
            return mask;
    return std::nullopt;
}

// Built from the table, so a mode added there also shows up in the error message that lists the
// choices.
std::string mode_names() {
    std::string names;
    for (const auto& [name, mask] : modes)
        names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

// A letter A..G in either case, then an optional # or b.
std::optional<unsigned> root_by_name(std::string_view text) {
    // Indexed by letter, not by pitch: the entries are semitones above C, so A is 9 and C is 0.
    constexpr int letters[] = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G
    if (text.empty() || text.size() > 2)
        return std::nullopt;
    // Characters that sort before 'a' give a negative index and those after 'g' give more than 6;
    // both are refused before the table is read.
    const int letter = std::tolower(static_cast<unsigned char>(text[0])) - 'a';
    if (letter < 0 || letter > 6)
        return std::nullopt;
    int pitch = letters[letter];
    if (text.size() == 2) {
        // The accidental is matched exactly, so a flat needs a lower-case b: "Db" and "db" are
        // read, "DB" is refused. A flat adds 11 instead of taking 1 away, which is the same pitch
        // modulo 12 and keeps the sum from going negative.
        if (text[1] == '#')
            ++pitch;
        else if (text[1] == 'b')
            pitch += 11;
        else
            return std::nullopt;
    }
    // Wraps at the octave: B# is 11 + 1 = 12, which becomes 0, and Cb is 0 + 11 = 11.
    return static_cast<unsigned>(pitch % 12);
}

// Shared by color and color_key, so that a bad color gets the same wording whether it stands as a
// value or as an object key.
const std::string color_expected = "a color (off, green, orange, red or a number 0..4294967295)";

// Text of a key for a message: control characters (a NUL above all, which would end the
// message) written as JSON escapes.
std::string shown(const std::string& key) {
    // The replace handler substitutes invalid UTF-8; with the default handler dump would throw its
    // own exception while an error message is being built. The substr below removes the quotes
    // that dump puts around a string.
    const std::string text = json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    return text.substr(1, text.size() - 2);
}

// Appends the value as written until out holds more than limit bytes. Each level adds a byte,
// so the depth it goes to stays within the limit whatever the value's depth.
void append_short(const json& value, std::string& out, std::size_t limit) {
    // A call that starts beyond the limit adds nothing. One that starts within it may overshoot,
    // so the caller has to trim the result.
    if (out.size() > limit)
        return;
    if (value.is_array() || value.is_object()) {
        out += value.is_array() ? '[' : '{';
        bool first = true;
        // Testing the size on each pass ends the walk early: an array of a million numbers costs a
        // few dozen bytes of output, not a full dump.
        for (auto item = value.begin(); item != value.end() && out.size() <= limit; ++item) {
            if (!first)
                out += ',';
            first = false;
            if (value.is_object()) {
                // Keys are dumped as JSON strings, which restores their quotes and escapes;
                // item.key() is valid on objects alone, hence the test above.
                out += json(item.key()).dump(-1, ' ', false, json::error_handler_t::replace);
                out += ':';
            }
            append_short(*item, out, limit);
        }
        out += value.is_array() ? ']' : '}';
        return;
    }
    // A scalar is written whole, so a long string can take the text far past the limit until got()
    // cuts it.
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The value as it was written, cut short, for error messages.
std::string got(const json& value) {
    // Text of up to 40 bytes is kept whole; anything longer becomes 37 bytes plus three dots,
    // again 40. The leading ", got " lets callers append the result straight to their description
    // of what was expected.
    std::string text;
    append_short(value, text, 40);
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    return ", got " + text;
}

// Converts JSON values and object keys with one style of error. Each method takes the entry's
// dotted path, such as "scale.root", purely for the message, so a caller has to pass the path that
// matches the value.
class reader_t {
public:
    explicit reader_t(const std::string& name) : name_(name) {}

    // Being noreturn, it can stand at the end of a function that returns a value, as in color()
    // and layout(), and code after a failed check may assume that the check passed.
    [[noreturn]] void fail(const std::string& entry, const std::string& expected) const {
        throw settings_error(name_ + ": " + entry + ": expected " + expected);
    }

    // The library stores a parsed non-negative integer as unsigned, so negative numbers and
    // fractions, 1.0 included, fail the first test. The range is compared in 64 bits before
    // narrowing; otherwise 4294967297 would wrap to 1 and pass. Both bounds are inclusive.
    unsigned number(const json& value, const std::string& entry, unsigned low, unsigned high,
                    const std::string& what) const {
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < low ||
            value.get<std::uint64_t>() > high)
            fail(entry,
                 what + " " + std::to_string(low) + ".." + std::to_string(high) + got(value));
        return value.get<unsigned>();
    }

    // Object keys are text, so numbers there are decimal text.
    unsigned number_key(const std::string& key, const std::string& entry, unsigned low,
                        unsigned high, const std::string& what) const {
        // The optional must be tested before it is read: text that is not a number and a number
        // out of range end in the same message.
        const auto value = parse_number<unsigned>(key);
        if (!value || *value < low || *value > high)
            fail(entry, what + " " + std::to_string(low) + ".." + std::to_string(high) + ", got '" +
                            shown(key) + "'");
        return *value;
    }

    // A string has to be a color name: "3" in quotes falls through to fail, while a bare 3 is
    // accepted. Numbers may use the whole unsigned range.
    unsigned color(const json& value, const std::string& entry) const {
        if (value.is_string())
            if (const auto color = color_by_name(value.get<std::string>()))
                return *color;
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() <= std::numeric_limits<unsigned>::max())
            return value.get<unsigned>();
        fail(entry, color_expected + got(value));
    }

    // The counterpart of color() for object keys. JSON keys are text, so here a number in quotes
    // is accepted, after the names have been tried.
    unsigned color_key(const std::string& key, const std::string& entry) const {
        if (const auto color = color_by_name(key))
            return *color;
        if (const auto color = parse_number<unsigned>(key))
            return *color;
        fail(entry, color_expected + ", got '" + shown(key) + "'");
    }

    // Strict about type: 0 and 1 are refused here, although the script language takes them as
    // flags.
    bool flag(const json& value, const std::string& entry) const {
        if (!value.is_boolean())
            fail(entry, "true or false" + got(value));
        return value.get<bool>();
    }

    // The library keeps non-negative and negative integers in different types, so each needs a
    // single bound: 3000000000 is unsigned and fails the upper one, -3000000000 is signed and
    // fails the lower one. A fraction is neither and fails too.
    int integer(const json& value, const std::string& entry) const {
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                              : value.is_number_integer() &&
                                    value.get<std::int64_t>() >= std::numeric_limits<int>::min();
        if (!fits)
            fail(entry, "a whole number in the int range" + got(value));
        return value.get<int>();
    }

    // Returns its argument by reference so that a check can sit inside a range-for or an
    // initialization. The result is valid as long as the value passed in.
    const json& object(const json& value, const std::string& entry) const {
        if (!value.is_object())
            fail(entry, "an object" + got(value));
        return value;
    }

    // Refuses unknown entries, so a misspelled name is reported instead of being ignored. A new
    // setting must therefore be added to the list its caller passes as well as to the reading
    // code. An empty entry marks the top level and leaves out the leading dot.
    void only(const json& object, const std::string& entry,
              std::initializer_list<std::string_view> known) const {
        for (const auto& [key, value] : object.items())
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                std::string list;
                for (std::string_view name : known)
                    list += (list.empty() ? "" : ", ") + std::string(name);
                fail(entry.empty() ? shown(key) : entry + "." + shown(key),
                     "one of the entries " + list);
            }
    }

    // The JSON type selects the form: text for piano, an object for a run of notes from
    // first_note, an array for an explicit map. Any other value, including text other than piano,
    // reaches the fail at the end.
    layout_t layout(const json& value) const {
        if (value.is_string() && same_text(value.get<std::string>(), "piano"))
            return piano_layout_t{};
        if (value.is_object()) {
            only(value, "layout", {"first_note"});
            if (!value.contains("first_note"))
                fail("layout", "an object with first_note");
            return linear_layout_t{number(value.at("first_note"), "layout.first_note", 0,
                                          highest_note, "a MIDI note")};
        }
        if (value.is_array()) {
            // Bounds the array by itself, as the key count may not be known yet; check_keys later
            // compares the two.
            if (value.empty() || value.size() > max_keys)
                fail("layout", "1.." + std::to_string(max_keys) + " notes, one per key, got " +
                                   std::to_string(value.size()));
            key_layout_t notes;
            // null makes an empty entry, a key without a note, and still takes its place, so index
            // i is key i + 1 throughout.
            for (std::size_t i = 0; i < value.size(); ++i)
                if (value[i].is_null())
                    notes.emplace_back();
                else
                    notes.emplace_back(number(value[i], "layout[" + std::to_string(i) + "]", 0,
                                              highest_note, "null or a MIDI note"));
            return notes;
        }
        fail("layout", "\"piano\", {\"first_note\": M} or an array of MIDI notes" + got(value));
    }

    // The scale's notes in every octave, as direct notes.
    void scale(const json& document, std::map<unsigned, unsigned>& notes) const {
        // at() throws the library's own exception when the entry is absent, so the caller must
        // have tested for "scale" first.
        const json& value = document.at("scale");
        std::string root_text, mode_text;
        // Orange applies when no color is given. This local hides the member function of the same
        // name, which is why the calls below are written reader_t::color.
        unsigned color = color_orange;
        if (value.is_string()) {
            std::istringstream words(value.get<std::string>());
            std::string extra;
            // Exactly two words are required: the last read has to fail, so "D dorian x" is
            // refused. Extra spaces between the words do no harm.
            if (!(words >> root_text >> mode_text) || words >> extra)
                fail("scale", "a root and a mode like \"D dorian\"" + got(value));
            if (document.contains("scale_color"))
                color = reader_t::color(document.at("scale_color"), "scale_color");
        } else {
            object(value, "scale");
            only(value, "scale", {"root", "mode", "color"});
            // The color has one place per form, so a scale_color next to a scale object is an
            // error and not a silent choice between two colors.
            if (document.contains("scale_color"))
                fail("scale_color", "no scale_color with a scale object, which takes scale.color");
            if (!value.contains("root") || !value.contains("mode") ||
                !value.at("root").is_string() || !value.at("mode").is_string())
                fail("scale", "an object with root and mode names" + got(value));
            root_text = value.at("root").get<std::string>();
            mode_text = value.at("mode").get<std::string>();
            if (value.contains("color"))
                color = reader_t::color(value.at("color"), "scale.color");
        }
        const auto root = root_by_name(root_text);
        if (!root)
            fail("scale.root", "a note name C, C#, Db, D .. B, got '" + root_text + "'");
        const auto mode = mode_by_name(mode_text);
        if (!mode)
            fail("scale.mode", "a mode (" + mode_names() + "), got '" + mode_text + "'");
        // Adding 12 before subtracting the root keeps the unsigned difference from wrapping. For D
        // dorian the root is 2: note 62 gives (62 + 10) % 12 = 0, the root itself, and is lit;
        // note 61 gives 11, which is not in the mask, and is left out.
        for (unsigned note = 0; note <= highest_note; ++note)
            if ((*mode >> ((note + 12 - *root) % 12)) & 1)
                notes[note] = color;
    }

private:
    // A reference, not a copy: the string given to the constructor must outlive the reader.
    const std::string& name_;
};

// ---- strip: the LED strip section ----

std::optional<strip_rgb_t> rgb_of(const json& value) {
    // Returns -1 for a character that is not a hex digit, so the caller can tell it from the digit
    // 0.
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // The exact length rules out short forms such as "#fff" and makes the fixed indexes below
        // valid.
        if (text.size() != 7 || text[0] != '#')
            return std::nullopt;
        std::uint8_t bytes[3];
        for (std::size_t i = 0; i < 3; ++i) {
            const int high = hex(text[1 + 2 * i]), low = hex(text[2 + 2 * i]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // Two digits make a byte: "#ff8000" gives 15 * 16 + 15 = 255, then 8 * 16 = 128, then
            // 0.
            bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
        return strip_rgb_t{bytes[0], bytes[1], bytes[2]};
    }
    if (value.is_array() && value.size() == 3) {
        std::uint8_t bytes[3];
        for (std::size_t i = 0; i < 3; ++i) {
            // Checked at full width before narrowing, so 256 is refused instead of wrapping to 0.
            if (!value[i].is_number_unsigned() || value[i].get<std::uint64_t>() > 255)
                return std::nullopt;
            bytes[i] = value[i].get<std::uint8_t>();
        }
        return strip_rgb_t{bytes[0], bytes[1], bytes[2]};
    }
    return std::nullopt;
}

// One key's LEDs in an explicit map: null, an LED, "A-B", or an array of those.
std::vector<strip_range_t> key_ranges(const json& value, const std::string& entry,
                                      const reader_t& reader) {
    const std::string expected = "null, an LED number, \"A-B\" or an array of those";
    std::vector<strip_range_t> ranges;
    // Reads a single item and appends one range. It takes numbers and strings alone, so a null or
    // a further array inside an array is refused.
    const auto one = [&](const json& item) {
        if (item.is_number_unsigned()) {
            ranges.push_back(
                {reader.number(item, entry, 0, strip_max_leds - 1, "an LED number"), 1});
            return;
        }
        if (item.is_string()) {
            const std::string text = item.get<std::string>();
            // Without a dash, find gives npos, so the first substr takes the whole text and last
            // equals first: "12" becomes one LED at 12.
            const auto dash = text.find('-');
            const auto first = parse_number<unsigned>(text.substr(0, dash));
            const auto last =
                dash == std::string::npos ? first : parse_number<unsigned>(text.substr(dash + 1));
            // first <= last < strip_max_leds bounds both ends, and the count includes both:
            // "10-14" gives start 10 and length 5. A reversed range such as "14-10" goes to the
            // error below.
            if (first && last && *first <= *last && *last < strip_max_leds) {
                ranges.push_back({*first, *last - *first + 1});
                return;
            }
        }
        reader.fail(entry, expected + got(item));
    };
    // null leaves the list empty, meaning a key without LEDs; an empty array has the same result.
    if (value.is_null())
        return ranges;
    if (value.is_array()) {
        for (const json& item : value)
            one(item);
        return ranges;
    }
    one(value);
    return ranges;
}

// Reads the section on its own; limits that depend on the key count are left to check_strip.
// Entries that are absent keep the defaults of strip_settings_t.
strip_settings_t parse_strip(const json& value, const reader_t& reader) {
    reader.object(value, "strip");
    reader.only(value, "strip",
                {"leds", "key_leds", "reverse", "color_order", "brightness", "palette",
                 "after_glow_ms", "fps", "priority", "source_name"});
    strip_settings_t strip;
    // Writes to out when the entry exists and otherwise leaves it alone, which is how the defaults
    // survive.
    const auto number = [&](const char* name, unsigned low, unsigned high, const char* what,
                            unsigned& out) {
        if (value.contains(name))
            out = reader.number(value.at(name), std::string("strip.") + name, low, high, what);
    };
    if (value.contains("leds")) {
        // strip.leds is optional, so the count goes through a local. It stays empty when the entry
        // is absent, and check_strip then skips the test against the strip's length.
        unsigned leds = 0;
        number("leds", 1, strip_max_leds, "an LED count", leds);
        strip.leds = leds;
    }
    if (value.contains("key_leds")) {
        // Two forms: an object describes a regular spacing by numbers, an array lists the LEDs of
        // each key.
        const json& map = value.at("key_leds");
        if (map.is_object()) {
            reader.only(map, "strip.key_leds", {"per_key", "stride", "offset"});
            if (map.contains("per_key"))
                strip.per_key = reader.number(map.at("per_key"), "strip.key_leds.per_key", 0,
                                              strip_max_leds, "an LED count");
            if (map.contains("stride"))
                strip.stride = reader.number(map.at("stride"), "strip.key_leds.stride", 0,
                                             strip_max_leds, "an LED count");
            if (map.contains("offset"))
                strip.offset = reader.number(map.at("offset"), "strip.key_leds.offset", 0,
                                             strip_max_leds - 1, "an LED number");
        } else if (map.is_array()) {
            if (map.empty() || map.size() > max_keys)
                reader.fail("strip.key_leds", "1.." + std::to_string(max_keys) +
                                                  " entries, one per key, got " +
                                                  std::to_string(map.size()));
            // One element per key, including keys with no LEDs, so the position in the array
            // identifies the key.
            std::vector<std::vector<strip_range_t>> keys;
            for (std::size_t i = 0; i < map.size(); ++i)
                keys.push_back(
                    key_ranges(map[i], "strip.key_leds[" + std::to_string(i) + "]", reader));
            strip.key_leds = std::move(keys);
        } else {
            reader.fail("strip.key_leds", "{\"per_key\": N, \"stride\": S, \"offset\": O} or an "
                                          "array of LEDs per key" +
                                              got(map));
        }
    }
    if (value.contains("reverse"))
        strip.reverse = reader.flag(value.at("reverse"), "strip.reverse");
    if (value.contains("color_order")) {
        constexpr std::pair<std::string_view, color_order_t> orders[] = {
            {"RGB", color_order_t::rgb}, {"RBG", color_order_t::rbg}, {"GRB", color_order_t::grb},
            {"GBR", color_order_t::gbr}, {"BRG", color_order_t::brg}, {"BGR", color_order_t::bgr}};
        const json& order = value.at("color_order");
        bool found = false;
        // The is_string test comes first because get<std::string> throws the library's own
        // exception on another type; a non-string thus ends in the message below.
        for (const auto& [name, o] : orders)
            if (order.is_string() && same_text(order.get<std::string>(), name)) {
                strip.color_order = o;
                found = true;
            }
        if (!found)
            reader.fail("strip.color_order", "RGB, RBG, GRB, GBR, BRG or BGR" + got(order));
    }
    number("brightness", 0, 255, "a brightness", strip.brightness);
    number("after_glow_ms", 0, 60000, "milliseconds", strip.after_glow_ms);
    number("fps", 1, 240, "frames a second", strip.fps);
    number("priority", 0, 200, "an E1.31 priority", strip.priority);
    if (value.contains("source_name")) {
        const json& name = value.at("source_name");
        // size() counts bytes, not characters, so a name with accented letters in UTF-8 reaches
        // the limit of 63 sooner.
        if (!name.is_string() || name.get<std::string>().size() > 63)
            reader.fail("strip.source_name", "text of at most 63 bytes" + got(name));
        strip.source_name = name.get<std::string>();
    }
    if (value.contains("palette"))
        for (const auto& [key, rgb] : reader.object(value.at("palette"), "strip.palette").items()) {
            const std::string entry = "strip.palette." + key;
            const auto color = rgb_of(rgb);
            if (!color)
                reader.fail(entry, "a color \"#rrggbb\" or [r, g, b] of 0..255" + got(rgb));
            // Must come before color_key, which knows neither a name nor a number in "other" and
            // would refuse it.
            if (same_text(key, "other")) {
                strip.other = *color;
                continue;
            }
            // color_key accepts any unsigned number, so the byte range needs its own test here. A
            // name and its number lead to the same palette slot; the library iterates keys in
            // sorted order, digits before letters, so the name's color is the one kept.
            const unsigned byte = reader.color_key(key, entry);
            if (byte == color_off || byte > 255)
                reader.fail(entry,
                            "a lit matrix byte 1..255 (off is always dark), got '" + key + "'");
            strip.palette[byte] = *color;
        }
    return strip;
}

// The strip's map must fit the final key count and the strip.
void check_strip(const lighting_settings_t& settings, const reader_t& reader) {
    const strip_settings_t& strip = settings.strip;
    if (strip.key_leds && strip.key_leds->size() != settings.keys)
        reader.fail("strip.key_leds", "one entry per key (" + std::to_string(settings.keys) +
                                          " keys), got " + std::to_string(strip.key_leds->size()));
    // Held in 64 bits for the comparisons. The overall maximum is tested first and applies even
    // when no strip length is given; the given length is tested after it.
    const std::uint64_t needed = strip_leds_needed(strip, settings.keys);
    if (needed > strip_max_leds)
        reader.fail("strip.key_leds", "a map within " + std::to_string(strip_max_leds) +
                                          " LEDs, got one that needs " + std::to_string(needed));
    if (strip.leds && needed > *strip.leds)
        reader.fail("strip.leds", "at least the " + std::to_string(needed) + " LEDs that " +
                                      std::to_string(settings.keys) +
                                      " keys take under strip.key_leds, got " +
                                      std::to_string(*strip.leds));
}

// Comments are allowed: settings files are written by hand. A number too large for a double
// is refused by the library as out of range rather than as a parse error; both are bad JSON.
// Settings nest three deep; far deeper values are refused as they are read, so that nothing
// after (a message quoting the value) has to walk them.
json parse_json(std::string_view text, const std::string& name) {
    // The library reports the outermost container at depth 0, so max_settings_depth levels of
    // nesting pass and the next one is refused at its opening bracket, before its contents are
    // read.
    const json::parser_callback_t depth_check = [&name](int depth, json::parse_event_t event,
                                                        json&) {
        if (depth >= max_settings_depth && (event == json::parse_event_t::object_start ||
                                            event == json::parse_event_t::array_start))
            throw settings_error(name + ": expected values nested at most " +
                                 std::to_string(max_settings_depth) + " deep");
        // Returning false would make the parser drop the value silently.
        return true;
    };
    try {
        // The two flags make the parser throw on an error, which the catch below relies on, and
        // skip comments.
        return json::parse(text.begin(), text.end(), depth_check, true, true);
    } catch (const json::exception& error) {
        // Drop the library's "[json.exception.parse_error.101] " tag; it quotes the token it
        // stopped at whole, so the message is cut short.
        std::string detail = error.what();
        const auto tag_end = detail.find("] ");
        if (tag_end != std::string::npos)
            detail.erase(0, tag_end + 2);
        // Same scheme as got(), with more room: 197 bytes plus three dots make 200.
        if (detail.size() > 200)
            detail = detail.substr(0, 197) + "...";
        throw settings_error(name + ": expected valid JSON (" + detail + ")");
    }
}

// Checks that need the final key count and layout.
void check_keys(const lighting_settings_t& settings, const reader_t& reader) {
    // Repeated here because a key count from the command line reaches apply_overrides without
    // passing through reader_t::number.
    if (settings.keys < 1 || settings.keys > max_keys)
        reader.fail("keys", "a key count 1.." + std::to_string(max_keys) + ", got " +
                                std::to_string(settings.keys));
    // Catches an explicit array that disagrees with "keys" in the same file, and also one that no
    // longer fits after the key count is overridden.
    if (const auto* notes = std::get_if<key_layout_t>(&settings.layout);
        notes && notes->size() != settings.keys)
        reader.fail("layout", "one MIDI note per key (" + std::to_string(settings.keys) +
                                  " keys), got " + std::to_string(notes->size()) + " notes");
    // key_layout subtracts first_note from 128 in unsigned arithmetic, so a larger value would
    // wrap to a huge count of mapped keys.
    if (const auto* linear = std::get_if<linear_layout_t>(&settings.layout);
        linear && linear->first_note > highest_note)
        reader.fail("layout.first_note",
                    "a MIDI note 0..127, got " + std::to_string(linear->first_note));
    // The map is sorted, so its last key is the largest and one comparison covers them all. The
    // reader has already refused key 0.
    if (!settings.direct_keys.empty() && settings.direct_keys.rbegin()->first > settings.keys)
        reader.fail("direct_keys." + std::to_string(settings.direct_keys.rbegin()->first),
                    "a key 1.." + std::to_string(settings.keys));
    check_strip(settings, reader);
}

} // namespace

// The size limit applies while reading, before any parsing. The path doubles as the source name at
// the front of every message.
lighting_settings_t read_settings_file(const std::filesystem::path& path) {
    const file_contents_t file = read_whole_file(path, max_settings_bytes);
    if (!file.problem.empty())
        throw settings_error(path.string() + ": expected " + file.problem);
    return parse_settings(file.bytes, path.string());
}

// The order of reading matters in two places: layout comes before keys, and scale before
// direct_notes. The result is a local returned at the end, so a bad entry throws and the caller
// gets no half-filled settings.
lighting_settings_t parse_settings(std::string_view text, const std::string& name) {
    const reader_t reader(name);
    const json document = parse_json(text, name);
    if (!document.is_object())
        throw settings_error(name + ": expected a JSON object holding the settings" +
                             got(document));
    reader.only(document, "",
                {"keys", "layout", "midi_prio", "direct_notes_prio", "direct_keys_prio", "enable",
                 "transpose", "channel_colors", "direct_keys", "direct_notes",
                 "enable_midi_for_color", "enable_direct_notes_for_color",
                 "enable_direct_keys_for_color", "scale", "scale_color", "practice", "strip"});

    lighting_settings_t settings;
    // Read first because an explicit array supplies the key count when "keys" is absent: 61
    // entries make 61 keys. With another layout and no "keys", the default count stands.
    if (document.contains("layout"))
        settings.layout = reader.layout(document.at("layout"));
    if (document.contains("keys"))
        settings.keys = reader.number(document.at("keys"), "keys", 1, max_keys, "a key count");
    else if (const auto* notes = std::get_if<key_layout_t>(&settings.layout))
        settings.keys = static_cast<unsigned>(notes->size());

    // An absent entry leaves the optional empty, and setter_calls then emits no call for it. That
    // differs from writing 0, which is a value and is sent.
    const auto prio = [&](const char* entry, std::optional<unsigned>& out) {
        if (document.contains(entry))
            out = reader.number(document.at(entry), entry, 0, std::numeric_limits<unsigned>::max(),
                                "a priority");
    };
    prio("midi_prio", settings.midi_prio);
    prio("direct_notes_prio", settings.direct_notes_prio);
    prio("direct_keys_prio", settings.direct_keys_prio);
    if (document.contains("enable"))
        settings.enable = reader.flag(document.at("enable"), "enable");
    if (document.contains("transpose"))
        settings.transpose = reader.integer(document.at("transpose"), "transpose");

    if (document.contains("channel_colors"))
        for (const auto& [key, value] :
             reader.object(document.at("channel_colors"), "channel_colors").items()) {
            const std::string entry = "channel_colors." + shown(key);
            // Channels are written 1..16 and stored at index 0..15. Channels not listed keep their
            // default color.
            const unsigned channel = reader.number_key(key, entry, 1, 16, "a channel");
            settings.channel_colors[channel - 1] = reader.color(value, entry);
        }
    if (document.contains("direct_keys"))
        for (const auto& [key, value] :
             reader.object(document.at("direct_keys"), "direct_keys").items()) {
            const std::string entry = "direct_keys." + shown(key);
            // The limit is max_keys for now; check_keys compares the largest number with the
            // actual key count.
            const unsigned number = reader.number_key(key, entry, 1, max_keys, "a key");
            settings.direct_keys[number] = reader.color(value, entry);
        }
    // Fills direct_notes with the scale's notes first, so that the entries read next can replace
    // single ones. scale_color without a scale has nothing to color and is refused.
    if (document.contains("scale"))
        reader.scale(document, settings.direct_notes);
    else if (document.contains("scale_color"))
        reader.fail("scale_color", "a scale written as text, like \"scale\": \"D dorian\"");
    if (document.contains("direct_notes"))
        for (const auto& [key, value] :
             reader.object(document.at("direct_notes"), "direct_notes").items()) {
            const std::string entry = "direct_notes." + shown(key);
            const unsigned note = reader.number_key(key, entry, 0, highest_note, "a MIDI note");
            // Assignment overwrites: with a D dorian scale, "62": "off" turns that one note off
            // and leaves the other scale notes as they are.
            settings.direct_notes[note] = reader.color(value, entry);
        }

    // Keys are colors by name or number. When both forms of one color appear, they share a map
    // entry and the name, which sorts after digits, decides.
    const auto enables = [&](const char* entry, std::map<unsigned, bool>& out) {
        if (document.contains(entry))
            for (const auto& [key, value] : reader.object(document.at(entry), entry).items()) {
                const std::string where = std::string(entry) + "." + shown(key);
                out[reader.color_key(key, where)] = reader.flag(value, where);
            }
    };
    enables("enable_midi_for_color", settings.enable_midi_for_color);
    enables("enable_direct_notes_for_color", settings.enable_direct_notes_for_color);
    enables("enable_direct_keys_for_color", settings.enable_direct_keys_for_color);
    if (document.contains("strip"))
        settings.strip = parse_strip(document.at("strip"), reader);

    if (document.contains("practice")) {
        const json& practice = reader.object(document.at("practice"), "practice");
        reader.only(practice, "practice", {"coming", "now", "right", "wrong"});
        practice_colors_t& colors = settings.practice_colors;
        // Pairs each entry name with a pointer to its field, so the loop writes into settings
        // through colors. Absent entries keep their default.
        for (auto [entry, color] : {std::pair{"coming", &colors.coming},
                                    {"now", &colors.now},
                                    {"right", &colors.right},
                                    {"wrong", &colors.wrong}})
            if (practice.contains(entry))
                *color = reader.color(practice.at(entry), std::string("practice.") + entry);
    }

    // Has to stay last: it needs the final key count, layout, direct keys and strip together.
    check_keys(settings, reader);
    return settings;
}

// Takes two of the three layout forms: "piano" in any case, or a number such as 60 for a run
// starting at that note. An explicit array can come from JSON alone.
layout_t parse_layout_argument(std::string_view text) {
    if (same_text(text, "piano"))
        return piano_layout_t{};
    const auto note = parse_number<unsigned>(text);
    if (!note || *note > highest_note)
        throw settings_error(
            "command line: layout: expected piano or a first MIDI note 0..127, got '" +
            std::string(text) + "'");
    return linear_layout_t{*note};
}

// Works on a copy, so if the check throws, the caller's settings are unchanged.
void apply_overrides(lighting_settings_t& settings, const settings_overrides_t& overrides) {
    const std::string origin = "command line";
    lighting_settings_t changed = settings;
    if (overrides.keys)
        changed.keys = *overrides.keys;
    if (overrides.layout)
        changed.layout = *overrides.layout;
    // Checked once, after both overrides: with a 61-note array in the file, giving 88 keys and
    // piano together passes, although 88 keys alone would not match the array. The strip map and
    // direct keys are tested against the new count too.
    check_keys(changed, reader_t(origin));
    settings = std::move(changed);
}

// Expects settings that have passed check_keys; an explicit array is returned as it stands, and
// its length equals the key count because of that check.
key_layout_t key_layout(const lighting_settings_t& settings) {
    if (const auto* notes = std::get_if<key_layout_t>(&settings.layout))
        return *notes;
    const bool piano = std::holds_alternative<piano_layout_t>(settings.layout);
    const unsigned first =
        piano ? piano_first_note : std::get<linear_layout_t>(settings.layout).first_note;
    // The number of keys that can have a note. A run from note 100 covers 128 - 100 = 28 keys, up
    // to note 127.
    const unsigned mapped = piano ? piano_keys : highest_note + 1 - first;
    key_layout_t notes(settings.keys);
    // Both bounds are needed. With 61 keys, piano stops at note 81; with 100 keys, keys 89..100
    // stay without a note. The sum is at most 127, so the cast loses nothing.
    for (unsigned i = 0; i < settings.keys && i < mapped; ++i)
        notes[i] = static_cast<std::uint8_t>(first + i);
    return notes;
}

// The calls are meant to be run in the order returned. Maps are walked in key order, so equal
// settings give the same list.
std::vector<setter_call_t> setter_calls(const lighting_settings_t& settings) {
    std::vector<setter_call_t> calls;
    const key_layout_t notes = key_layout(settings);
    for (unsigned key = 1; key <= settings.keys; ++key) {
        const auto& note = notes[key - 1];
        // Notes go out one higher so that 0 can stand for no note: note 60 is sent as 61. Keys
        // count from 1 already. The last argument is true for the final key alone, so exactly one
        // call of this group carries it.
        calls.push_back(set_note_for_key_t{key, note ? *note + 1u : 0u, key == settings.keys});
    }
    // All sixteen channels are sent, including those that were left at their default.
    for (unsigned channel = 1; channel <= 16; ++channel)
        calls.push_back(set_channel_color_t{channel, settings.channel_colors[channel - 1]});
    // The same shift by one as in the key map, while direct keys below are stored from 1 and go
    // out unchanged.
    for (const auto& [note, color] : settings.direct_notes)
        calls.push_back(set_note_t{note + 1, color});
    for (const auto& [key, color] : settings.direct_keys)
        calls.push_back(set_key_t{key, color});
    for (const auto& [color, enable] : settings.enable_midi_for_color)
        calls.push_back(set_enable_midi_for_color_t{color, enable});
    for (const auto& [color, enable] : settings.enable_direct_notes_for_color)
        calls.push_back(set_enable_direct_notes_for_color_t{color, enable});
    for (const auto& [color, enable] : settings.enable_direct_keys_for_color)
        calls.push_back(set_enable_direct_keys_for_color_t{color, enable});
    if (settings.midi_prio)
        calls.push_back(set_midi_prio_t{*settings.midi_prio});
    if (settings.direct_notes_prio)
        calls.push_back(set_direct_notes_prio_t{*settings.direct_notes_prio});
    if (settings.direct_keys_prio)
        calls.push_back(set_direct_keys_prio_t{*settings.direct_keys_prio});
    if (settings.transpose)
        calls.push_back(set_transpose_t{*settings.transpose});
    // Last in the list, so by the time it runs the layout, colors, priorities and transpose have
    // been sent.
    if (settings.enable)
        calls.push_back(set_enable_t{*settings.enable});
    return calls;
}

} // namespace keyglow_core

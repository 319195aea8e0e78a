// The agent on the runtime against the plain model of lighting_model.h: seeded random sequences
// of note messages, setting changes and wires opening, closing and reopening go to both, and after
// every step the matrices that reached the controller must be exactly those the model sent, the
// trace lines of a note or a setting those the model expects, and the agent's maps and held notes
// what the model holds. A failing sequence is shrunk and printed as a keyglow script, with its
// seed. Besides the mixed sequences, crowded ones hold hundreds of notes at once (the same note on
// the same channel many times over, chords of notes in one tick) while channel colours and
// transpositions change.
//
// KEYGLOW_MODEL_SEQUENCES sets the number of sequences per key count (default 500; a fifth of
// that for the crowded ones);
// KEYGLOW_MODEL_SEED runs the one sequence of that seed.

#include "lighting_model.h"

#include "keyglow.h"
#include "keyglow/keyglow.h"
#include "keyglow_core/setter_call.h"

#include "flow_fixture.h"

#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using kgmodel::bytes_t;

// One step of a sequence.
struct op_t {
    enum kind_t { item, not_a_blob, setter, open, close, end_event, start_event, chord_item } kind;
    std::string path;
    bytes_t bytes;                    // item
    keyglow_core::setter_call_t call; // setter
    std::vector<bytes_t> chord;       // chord_item: items read in one tick
};

// What the sequences stress: everything in turn, or many notes held at once.
enum class profile_t { mixed, crowded };

const char* const paths[] = {"1", "2", "3", "1.1"};

// Random steps over value ranges chosen so that notes meet mapped keys often and every quirk of
// the rules comes up: note 0 and 128, channels without color, colors above 3 and above 255,
// priorities 0 and 4, transpositions that leave the note range.
class generator_t {
public:
    generator_t(uint64_t seed, unsigned keys, profile_t profile = profile_t::mixed)
        : rng_(seed), keys_(keys), profile_(profile) {}

    // Starts with a wire, a few mappings and colors for channels 1 to 3, so that notes light keys
    // soon.
    std::vector<op_t> sequence() {
        std::vector<op_t> ops;
        op_t open{};
        open.kind = op_t::open;
        open.path = paths[0];
        ops.push_back(open);
        for (unsigned i = 3 + pick(12); i; --i) {
            op_t op{};
            op.kind = op_t::setter;
            if (i <= 3) {
                keyglow_core::set_channel_color_t color;
                pick_arguments(color);
                color.channel = i;
                op.call = color;
            } else {
                keyglow_core::set_note_for_key_t mapping;
                pick_arguments(mapping);
                op.call = mapping;
            }
            ops.push_back(op);
        }
        if (profile_ == profile_t::crowded) {
            for (unsigned i = 150 + pick(250); i; --i)
                ops.push_back(crowded_next());
            return ops;
        }
        for (unsigned i = 20 + pick(180); i; --i)
            ops.push_back(next());
        return ops;
    }

private:
    unsigned pick(unsigned n) { return unsigned(rng_() % n); }
    bool chance(unsigned percent) { return pick(100) < percent; }
    template <class T, size_t N> T one_of(const T (&values)[N]) { return values[pick(N)]; }

    unsigned key() { return pick(keys_ + 2); } // key 0 and one past the last too
    unsigned note() {
        // Mostly a small band, so that held notes and mapped keys meet.
        if (chance(85))
            return 58 + pick(8);
        const unsigned edge[] = {0, 1, 127, 128, 129, 130};
        return one_of(edge);
    }
    unsigned color() {
        if (chance(85))
            return pick(4);
        const unsigned odd[] = {4, 5, 255, 256, 257};
        return one_of(odd);
    }
    unsigned channel() { return chance(90) ? 1 + pick(3) : one_of({0u, 16u, 17u}); }
    unsigned prio() { return chance(90) ? pick(5) : one_of({5u, 4294967295u}); }
    int transpose() {
        if (chance(80))
            return int(pick(7)) - 3;
        const int far[] = {
            -130, -60, 64, 127, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
        return one_of(far);
    }

    bytes_t midi() {
        const unsigned ch = pick(100) < 90 ? pick(3) : pick(16);
        // Agent notes count from 1, so the message carries the note less one.
        const unsigned n = note();
        const uint8_t data = static_cast<uint8_t>(chance(95) ? (n ? n - 1 : 0) : 0xc8);
        switch (pick(10)) {
        case 0:
            return {uint8_t(0x90 | ch), data, 0}; // velocity 0: a note-off
        case 1:
        case 2:
        case 3:
            return {uint8_t(0x80 | ch), data, 0x40};
        default:
            return {uint8_t(0x90 | ch), data, uint8_t(1 + pick(127))};
        }
    }
    bytes_t junk() {
        const bytes_t shapes[] = {
            {},
            {0x90},
            {0x90, 0x3c},
            {0x80, 0x3c},
            {0xb0, 0x07, 0x64},
            {0xf8},
            {0x3c, 0x64},
            {0x90, 0x3c, 0x64, 0x80, 0x3c, 0x00}, // only the first message counts
        };
        return one_of(shapes);
    }

    // Mostly note-ons of a few notes on a few channels, so that one note is struck again and
    // again while held, on one channel and on several; chords; the setters that re-apply the held
    // notes; a note-off now and then, which frees its note's record on its channel.
    bytes_t crowded_midi() {
        const unsigned ch = pick(100) < 95 ? pick(4) : pick(16);
        const unsigned n = chance(90) ? 58 + pick(6) : note();
        const uint8_t data = static_cast<uint8_t>(n ? n - 1 : 0);
        const unsigned roll = pick(100);
        if (roll < 6)
            return {uint8_t(0x80 | ch), data, 0x40};
        if (roll < 8)
            return {uint8_t(0x90 | ch), data, 0};
        return {uint8_t(0x90 | ch), data, uint8_t(1 + pick(127))};
    }
    op_t crowded_next() {
        op_t op{};
        op.path = paths[chance(85) ? 0 : pick(2)];
        const unsigned roll = pick(100);
        if (roll < 45) {
            op.kind = op_t::item;
            op.bytes = crowded_midi();
        } else if (roll < 60) {
            op.kind = op_t::chord_item;
            for (unsigned i = 2 + pick(12); i; --i)
                op.chord.push_back(crowded_midi());
        } else if (roll < 97) {
            op.kind = op_t::setter;
            const unsigned which = pick(100);
            if (which < 40) {
                keyglow_core::set_channel_color_t c;
                c.channel = chance(90) ? 1 + pick(5) : channel();
                c.color = pick(4);
                op.call = c;
            } else if (which < 70) {
                keyglow_core::set_transpose_t t;
                pick_arguments(t);
                op.call = t;
            } else if (which < 90) {
                keyglow_core::set_note_for_key_t m;
                pick_arguments(m);
                op.call = m;
            } else {
                op.call = keyglow_core::setter_call_at(pick(keyglow_core::setter_count));
                std::visit([this](auto& setter) { pick_arguments(setter); }, op.call);
            }
        } else {
            op.kind = chance(50) ? op_t::open : op_t::start_event;
        }
        return op;
    }

    op_t next() {
        op_t op{};
        op.path = paths[chance(70) ? pick(2) : pick(4)];
        const unsigned roll = pick(100);
        if (roll < 40) {
            op.kind = op_t::item;
            op.bytes = chance(90) ? midi() : junk();
        } else if (roll < 42) {
            op.kind = op_t::not_a_blob;
        } else if (roll < 86) {
            op.kind = op_t::setter;
            // Mapping keys comes up more than the rest, so that notes have keys to light.
            op.call = chance(25) ? keyglow_core::set_note_for_key_t{}
                                 : keyglow_core::setter_call_at(pick(keyglow_core::setter_count));
            std::visit([this](auto& setter) { pick_arguments(setter); }, op.call);
        } else if (roll < 92) {
            op.kind = op_t::open;
        } else if (roll < 96) {
            op.kind = op_t::close;
        } else if (roll < 98) {
            op.kind = op_t::end_event;
        } else {
            op.kind = op_t::start_event;
        }
        return op;
    }

    // Overloaded by setter, so that a setter without its own choice of arguments does not
    // compile.
    void pick_arguments(keyglow_core::set_midi_prio_t& c) { c.prio = prio(); }
    void pick_arguments(keyglow_core::set_direct_notes_prio_t& c) { c.prio = prio(); }
    void pick_arguments(keyglow_core::set_direct_keys_prio_t& c) { c.prio = prio(); }
    void pick_arguments(keyglow_core::set_enable_t& c) { c.enable = chance(70); }
    void pick_arguments(keyglow_core::set_transpose_t& c) { c.semitones = transpose(); }
    void pick_arguments(keyglow_core::set_key_t& c) {
        c.key = key();
        c.color = color();
    }
    void pick_arguments(keyglow_core::set_note_t& c) {
        c.note = note();
        c.color = color();
    }
    void pick_arguments(keyglow_core::set_channel_color_t& c) {
        c.channel = channel();
        c.color = color();
    }
    void pick_arguments(keyglow_core::set_enable_direct_keys_for_color_t& c) {
        pick_color_enable(c.color, c.enable);
    }
    void pick_arguments(keyglow_core::set_enable_direct_notes_for_color_t& c) {
        pick_color_enable(c.color, c.enable);
    }
    void pick_arguments(keyglow_core::set_enable_midi_for_color_t& c) {
        pick_color_enable(c.color, c.enable);
    }
    void pick_color_enable(unsigned& c, bool& enable) {
        c = color();
        enable = chance(60);
    }
    void pick_arguments(keyglow_core::set_note_for_key_t& c) {
        c.key = key();
        c.note = note();
        c.refresh = chance(60);
    }

    std::mt19937_64 rng_;
    unsigned keys_;
    profile_t profile_;
};

// Which steps apply, from the harness's own view of the wires: a step that needs an open wire,
// or one with an event in progress, is skipped without one. Both sides skip the same steps, and a
// shrunk sequence stays meaningful.
struct wires_view_t {
    std::set<std::string> open, in_event;
    bool applies(const op_t& op) const {
        switch (op.kind) {
        case op_t::item:
        case op_t::not_a_blob:
        case op_t::chord_item:
        case op_t::end_event:
            return in_event.count(op.path) != 0;
        case op_t::close:
        case op_t::start_event:
            return open.count(op.path) != 0;
        case op_t::open:
        case op_t::setter:
            return true;
        }
        return false;
    }
    void after(const op_t& op) {
        if (op.kind == op_t::open || op.kind == op_t::start_event) {
            open.insert(op.path);
            in_event.insert(op.path);
        } else if (op.kind == op_t::close) {
            open.erase(op.path);
            in_event.erase(op.path);
        } else if (op.kind == op_t::end_event) {
            in_event.erase(op.path);
        }
    }
};

using sends_t = std::map<std::string, std::vector<bytes_t>>;

std::string show(const sends_t& sends) {
    std::ostringstream out;
    if (sends.empty())
        out << "nothing";
    for (const auto& [path, blobs] : sends)
        for (const bytes_t& b : blobs) {
            out << "[wire " << path << ":";
            for (uint8_t byte : b)
                out << ' ' << unsigned(byte);
            out << "]";
        }
    return out.str();
}

std::string show(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += "\n    " + l;
    return lines.empty() ? " none" : out;
}

// The agent's members as the model shows them.
kgmodel::model_t::maps_t maps_of(const keyglow_plg::keyglow_t::impl_t& a) {
    kgmodel::model_t::maps_t m{a.enable_direct_keys_for_color_,
                               a.enable_direct_notes_for_color_,
                               a.enable_midi_for_color_,
                               a.direct_keys_,
                               a.direct_notes_,
                               a.channel_colors_,
                               a.note_for_key_,
                               a.keys_for_note_,
                               a.color_for_keys_from_midi_,
                               a.color_for_keys_from_direct_notes_,
                               {}};
    for (const keyglow_plg::note_and_channel_t& h : a.active_notes_)
        m.held.emplace_back(h.note, h.channel);
    return m;
}

// Which of the maps differ, each as the agent and the model hold it (held notes as a count).
std::string show(const kgmodel::model_t::maps_t& got, const kgmodel::model_t::maps_t& want) {
    std::ostringstream out;
    auto compare = [&out](const char* name, const auto& a, const auto& b) {
        if (a != b)
            out << " " << name << " (agent " << a.size() << " entries, model " << b.size() << ")";
    };
    compare("enable_direct_keys_for_color_", got.enable_direct_keys_for_color,
            want.enable_direct_keys_for_color);
    compare("enable_direct_notes_for_color_", got.enable_direct_notes_for_color,
            want.enable_direct_notes_for_color);
    compare("enable_midi_for_color_", got.enable_midi_for_color, want.enable_midi_for_color);
    compare("direct_keys_", got.direct_keys, want.direct_keys);
    compare("direct_notes_", got.direct_notes, want.direct_notes);
    compare("channel_colors_", got.channel_colors, want.channel_colors);
    compare("note_for_key_", got.note_for_key, want.note_for_key);
    compare("keys_for_note_", got.keys_for_note, want.keys_for_note);
    compare("color_for_keys_from_midi_", got.color_for_keys_from_midi,
            want.color_for_keys_from_midi);
    compare("color_for_keys_from_direct_notes_", got.color_for_keys_from_direct_notes,
            want.color_for_keys_from_direct_notes);
    compare("active_notes_", got.held, want.held);
    return out.str();
}

// Runs the sequence on the agent and on the model; the first step where they part, described.
std::optional<std::string> first_difference(unsigned keys, const std::vector<op_t>& ops,
                                            unsigned* matrices = nullptr,
                                            unsigned* applied = nullptr,
                                            size_t* most_held = nullptr) {
    std::vector<std::string> lines;
    tavw::runtime_t::options_t o;
    o.log_target = tavw::runtime_t::log_target_t::callback;
    o.log_callback = [&lines](std::string_view l) { lines.emplace_back(l); };
    tavw::runtime_t rt(o);
    flowtest::recorder_t down(rt.domain());
    auto agent = std::make_unique<keyglow_plg::keyglow_t>(rt.domain(), down.cookie(), keys);
    auto up = std::make_unique<flowtest::upstream_t>(rt.domain(), agent->cookie());
    // The facade's cookie names its implementation, the agent root.
    const auto& impl =
        *static_cast<const keyglow_plg::keyglow_t::impl_t*>(agent->cookie().resolve());
    kgmodel::model_t model(keys);
    wires_view_t view;
    unsigned long long now = 0;
    unsigned seq = 0;
    size_t seen = 0;
    std::optional<std::string> difference;

    for (size_t i = 0; i < ops.size() && !difference; ++i) {
        const op_t& op = ops[i];
        if (!view.applies(op))
            continue;
        if (applied)
            ++*applied;
        now += 10;
        model.sent.clear();
        model.trace.clear();
        lines.clear();
        switch (op.kind) {
        case op_t::item:
            up->write(op.path, 1, now, op.bytes);
            model.item(op.path, &op.bytes, now);
            break;
        case op_t::chord_item:
            for (const bytes_t& b : op.chord) {
                up->write(op.path, 1, now, b);
                model.item(op.path, &b, now);
            }
            break;
        case op_t::not_a_blob:
            up->wire(op.path).buffer.signal(1).write_fast(tavw::makenull_nb(now));
            model.item(op.path, nullptr, now);
            break;
        case op_t::setter:
            keyglow_core::call_setter(op.call, *agent);
            keyglow_core::call_setter(op.call, model);
            break;
        case op_t::open:
            up->open(op.path);
            up->start(op.path, ++seq, static_cast<long long>(now));
            model.open(op.path);
            break;
        case op_t::close:
            up->close(op.path);
            model.close(op.path);
            break;
        case op_t::end_event:
            up->end(op.path, now);
            break;
        case op_t::start_event:
            up->start(op.path, ++seq, static_cast<long long>(now));
            break;
        }
        view.after(op);
        rt.tick(now);

        sends_t got, want;
        for (; seen < down.log.size(); ++seen) {
            const flowtest::record_t& r = down.log[seen];
            if (r.kind == flowtest::record_t::item)
                got[r.path].push_back(r.signal == 1 ? r.bytes : bytes_t{0xee, 0xee});
        }
        for (const auto& s : model.sent)
            want[s.path].push_back(s.bytes);
        if (matrices)
            *matrices += unsigned(model.sent.size());
        if (got != want) {
            difference = "step " + std::to_string(i) + ": the controller got " + show(got) +
                         "; the model sent " + show(want);
            break;
        }
        // Wires coming and going write lines of the runtime's and the wire's life, which the
        // model does not tell; a note or a setting writes only the lighting's.
        const bool lighting_step = op.kind == op_t::item || op.kind == op_t::chord_item ||
                                   op.kind == op_t::not_a_blob || op.kind == op_t::setter;
        if (lighting_step && lines != model.trace) {
            difference = "step " + std::to_string(i) + ": the agent traced" + show(lines) +
                         "\n  the model expects" + show(model.trace);
            break;
        }
        const kgmodel::model_t::maps_t agent_maps = maps_of(impl), model_maps = model.maps();
        if (agent_maps != model_maps) {
            difference =
                "step " + std::to_string(i) +
                ": the agent's maps differ from the model's:" + show(agent_maps, model_maps);
            break;
        }
        if (most_held)
            *most_held = std::max(*most_held, model_maps.held.size());
    }
    up.reset();
    agent.reset();
    return difference;
}

// Drops ever smaller runs of steps while the sequence still fails.
std::vector<op_t> shrink(unsigned keys, std::vector<op_t> ops) {
    for (size_t chunk = ops.size() / 2; chunk >= 1;) {
        bool dropped = false;
        for (size_t at = 0; at + chunk <= ops.size();) {
            std::vector<op_t> shorter(ops.begin(), ops.begin() + long(at));
            shorter.insert(shorter.end(), ops.begin() + long(at + chunk), ops.end());
            if (first_difference(keys, shorter)) {
                ops = std::move(shorter);
                dropped = true;
            } else {
                at += chunk;
            }
        }
        if (!dropped)
            chunk /= 2;
    }
    return ops;
}

// The sequence as a script for `keyglow script`, skipped steps left out.
std::string as_script(unsigned keys, const std::vector<op_t>& ops) {
    std::ostringstream out;
    out << "agent " << keys << "\n";
    wires_view_t view;
    unsigned long long now = 0;
    char hex[4];
    for (const op_t& op : ops) {
        if (!view.applies(op))
            continue;
        now += 10;
        switch (op.kind) {
        case op_t::item:
        case op_t::chord_item:
            for (const bytes_t& bytes :
                 op.kind == op_t::item ? std::vector<bytes_t>{op.bytes} : op.chord) {
                if (bytes.empty()) {
                    out << "# an empty blob on wire " << op.path << "\n";
                    continue;
                }
                out << "midi " << op.path << ' ' << now;
                for (uint8_t b : bytes) {
                    std::snprintf(hex, sizeof hex, "%02x", b);
                    out << ' ' << hex;
                }
                out << "\n";
            }
            break;
        case op_t::not_a_blob:
            out << "# an item that is not a blob on wire " << op.path << "\n";
            break;
        case op_t::setter:
            out << keyglow_core::setter_call_text(op.call) << "\n";
            break;
        case op_t::open:
            out << "open " << op.path << "\nstart " << op.path << ' ' << now << "\n";
            break;
        case op_t::close:
            out << "close " << op.path << "\n";
            break;
        case op_t::end_event:
            out << "end " << op.path << ' ' << now << "\n";
            break;
        case op_t::start_event:
            out << "start " << op.path << ' ' << now << "\n";
            break;
        }
        view.after(op);
        out << "tick " << now << "\n";
    }
    return out.str();
}

unsigned from_env(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text && *text ? unsigned(std::strtoul(text, nullptr, 10)) : fallback;
}

struct run_case_t {
    unsigned keys;
    profile_t profile;
};
void PrintTo(const run_case_t& c, std::ostream* out) {
    *out << c.keys << " keys" << (c.profile == profile_t::crowded ? ", crowded" : "");
}

class agent_and_model : public ::testing::TestWithParam<run_case_t> {};

TEST_P(agent_and_model, send_the_same_matrices_and_keep_the_same_state_after_every_step) {
    const unsigned keys = GetParam().keys;
    const profile_t profile = GetParam().profile;
    const char* one = std::getenv("KEYGLOW_MODEL_SEED");
    const uint64_t first = one && *one ? std::strtoull(one, nullptr, 10) : 1;
    // A crowded sequence is longer and re-applies dozens of held notes at a setter.
    const unsigned mixed_count = from_env("KEYGLOW_MODEL_SEQUENCES", 500);
    const unsigned count = one && *one                     ? 1
                           : profile == profile_t::crowded ? std::max(1u, mixed_count / 5)
                                                           : mixed_count;
    unsigned steps = 0, matrices = 0;
    size_t most_held = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        const std::vector<op_t> ops = generator_t(seed * 1000 + keys, keys, profile).sequence();
        if (const auto difference = first_difference(keys, ops, &matrices, &steps, &most_held)) {
            const std::vector<op_t> small = shrink(keys, ops);
            ADD_FAILURE() << "seed " << seed << ", " << keys << " keys: " << *difference
                          << "\nshrunk from " << ops.size() << " to " << small.size()
                          << " steps: " << first_difference(keys, small).value_or("(passes?)")
                          << "\nrun it again with KEYGLOW_MODEL_SEED=" << seed << "; as a script:\n"
                          << as_script(keys, small);
            return;
        }
    }
    if (keys > 0) {
        EXPECT_GT(matrices, count) << "the sequences hardly light anything";
    }
    if (profile == profile_t::crowded && count >= 50) {
        EXPECT_GE(most_held, 50u) << "the crowded sequences hold too few notes at once";
    }
    std::printf("%u keys: %u sequences, %u steps, %u matrices, up to %zu notes held, all as the "
                "model says\n",
                keys, count, steps, matrices, most_held);
}

INSTANTIATE_TEST_SUITE_P(
    key_counts, agent_and_model,
    ::testing::Values(run_case_t{0, profile_t::mixed}, run_case_t{1, profile_t::mixed},
                      run_case_t{8, profile_t::mixed}, run_case_t{88, profile_t::mixed},
                      run_case_t{8, profile_t::crowded}, run_case_t{88, profile_t::crowded}),
    [](const auto& case_info) {
        return std::to_string(case_info.param.keys) + "_keys" +
               (case_info.param.profile == profile_t::crowded ? "_crowded" : "");
    });

// The model itself against cases worked out by hand from the rules, so that a fault shared by
// the agent and the model does not pass unseen.
const bytes_t on_61{0x90, 0x3c, 0x64}, on_61_ch2{0x91, 0x3c, 0x64}, off_61_ch2{0x81, 0x3c, 0x40};

TEST(lighting_model, worked_cases) {
    using kgmodel::model_t;
    struct case_t {
        const char* name;
        void (*before)(model_t&);
        void (*step)(model_t&);
        std::vector<model_t::send_t> sent; // by the step
    };
    const auto green_note_on_key_1 = [](model_t& m) {
        m.set_note_for_key(1, 61, true);
        m.set_channel_color(1, 1);
        m.item("1", &on_61);
    };
    const case_t cases[] = {
        {"a held note lights its key in its channel's color",
         [](model_t& m) {
             m.set_note_for_key(1, 61, true);
             m.set_channel_color(1, 1);
         },
         [](model_t& m) { m.item("1", &on_61); },
         {{"1", {1, 0, 0, 0}}}},
        {"a note-off on another channel darkens a key that a held note lit",
         [](model_t& m) {
             m.set_note_for_key(1, 61, true);
             m.set_channel_color(1, 1);
             m.set_channel_color(2, 3);
             m.item("1", &on_61);
             m.item("1", &on_61_ch2);
         },
         [](model_t& m) { m.item("1", &off_61_ch2); },
         {{"1", {0, 0, 0, 0}}}},
        {"a channel color change brings the still held note back",
         [](model_t& m) {
             m.set_note_for_key(1, 61, true);
             m.set_channel_color(1, 1);
             m.item("1", &on_61);
             m.item("1", &on_61_ch2);
             m.item("1", &off_61_ch2);
         },
         [](model_t& m) { m.set_channel_color(5, 2); },
         {{"1", {1, 0, 0, 0}}}},
        {"with refresh false a mapping shows nothing until a transposition",
         [](model_t& m) {
             m.set_note(61, 2);
             m.set_note_for_key(2, 61, false);
         },
         [](model_t& m) { m.set_transpose(0); },
         {{"1", {0, 2, 0, 0}}}},
        {"note 128 counts as note 0",
         [](model_t& m) { m.set_note_for_key(3, 0, true); },
         [](model_t& m) { m.set_note(128, 3); },
         {{"1", {0, 0, 3, 0}}}},
        {"a setting refreshes the newest wire only, and none once it is gone",
         [](model_t& m) {
             m.open("2");
             m.close("2");
         },
         [](model_t& m) { m.set_key(1, 1); },
         {}},
        {"a color shows as its low byte once allowed",
         [](model_t& m) { m.set_key(2, 257); },
         [](model_t& m) { m.set_enable_direct_keys_for_color(257, true); },
         {{"1", {0, 1, 0, 0}}}},
        {"priority 0 acts as 1, and MIDI wins the tie",
         [](model_t& m) {
             m.set_note_for_key(1, 61, true);
             m.set_channel_color(1, 1);
             m.item("1", &on_61);
             m.set_key(1, 3);
         },
         [](model_t& m) { m.set_direct_keys_prio(0); },
         {}},
        {"a priority of 4 silences its source",
         green_note_on_key_1,
         [](model_t& m) { m.set_midi_prio(4); },
         {{"1", {0, 0, 0, 0}}}},
        {"the same value again sends nothing",
         green_note_on_key_1,
         [](model_t& m) { m.set_channel_color(1, 1); },
         {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        model_t m(4);
        m.open("1");
        c.before(m);
        m.sent.clear();
        c.step(m);
        EXPECT_EQ(m.sent, c.sent);
    }
}

} // namespace

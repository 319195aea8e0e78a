#pragma once
// A second, deliberately plain account of the lighting rules: flat arrays indexed by key, note,
// channel and color, a list of held notes, and one kept matrix per wire. It shares nothing with
// the agent and knows nothing of the runtime; the tests feed it the same steps as the agent and
// compare what each says reaches the controller, the trace lines the agent writes for a note or a
// setting, and the entries its maps hold (every lookup of an absent entry makes one; a flag per
// index says which exist).
//
// The arrays bound the values a caller may pass (see the limits below); the generator of the
// tests stays inside them.

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kgmodel {

using bytes_t = std::vector<uint8_t>;

constexpr unsigned max_key = 128;    // keys 0..127
constexpr unsigned max_note = 512;   // notes 0..511 (a note byte above 7F gives up to 256)
constexpr unsigned max_channel = 32; // channels 0..31
constexpr unsigned max_color = 512;  // colors 0..511

enum source_t { midi = 0, direct_notes = 1, direct_keys = 2 };

class model_t {
public:
    explicit model_t(unsigned keys) : keys_(keys) {
        for (unsigned s = 0; s < 3; ++s)
            for (unsigned c = 1; c <= 3; ++c)
                allowed_[s][c] = allowed_made_[s][c] = true;
    }

    // One matrix that the model sends, on the wire of that path.
    struct send_t {
        std::string path;
        bytes_t bytes;
        bool operator==(const send_t&) const = default;
    };
    // What the last step sent, in order.
    std::vector<send_t> sent;
    // The trace lines the agent writes for the notes and setters since the caller emptied it.
    std::vector<std::string> trace;

    // The agent's lighting state as its members hold it.
    struct maps_t {
        std::map<unsigned, bool> enable_direct_keys_for_color, enable_direct_notes_for_color,
            enable_midi_for_color;
        std::map<unsigned, unsigned> direct_keys, direct_notes, channel_colors, note_for_key;
        std::map<unsigned, std::list<unsigned>> keys_for_note;
        std::map<unsigned, unsigned> color_for_keys_from_midi, color_for_keys_from_direct_notes;
        std::vector<std::pair<unsigned, unsigned>> held; // note, channel; oldest first
        bool operator==(const maps_t&) const = default;
    };
    maps_t maps() const {
        maps_t m;
        std::map<unsigned, bool>* enables[3] = {&m.enable_midi_for_color,
                                                &m.enable_direct_notes_for_color,
                                                &m.enable_direct_keys_for_color};
        for (unsigned s = 0; s < 3; ++s)
            for (unsigned c = 0; c < max_color; ++c)
                if (allowed_made_[s][c])
                    (*enables[s])[c] = allowed_[s][c];
        for (unsigned k = 0; k < max_key; ++k) {
            if (direct_key_made_[k])
                m.direct_keys[k] = direct_key_[k];
            if (mapped_[k])
                m.note_for_key[k] = note_of_[k];
            if (from_midi_made_[k])
                m.color_for_keys_from_midi[k] = from_midi_[k];
            if (from_notes_made_[k])
                m.color_for_keys_from_direct_notes[k] = from_notes_[k];
        }
        for (unsigned n = 0; n < max_note; ++n) {
            if (has_direct_note_[n])
                m.direct_notes[n] = direct_note_[n];
            if (list_made_[n])
                m.keys_for_note[n] = {keys_of_[n].begin(), keys_of_[n].end()};
        }
        for (unsigned c = 0; c < max_channel; ++c)
            if (channel_made_[c])
                m.channel_colors[c] = channel_[c];
        m.held = held_;
        return m;
    }

    // ----- wires

    // A wire of that path comes into being, replacing one of the same path; it is the newest.
    void open(const std::string& path) {
        close(path);
        wires_.push_back({path, ++made_, bytes_t(keys_, 0)});
        newest_ = made_;
    }
    void close(const std::string& path) {
        std::erase_if(wires_, [&](const wire_t& w) { return w.path == path; });
    }

    // ----- one item on a wire's signal 1, handed over at time; nullptr for an item that is not
    // a blob

    void item(const std::string& path, const bytes_t* blob, unsigned long long time = 0) {
        trace.push_back("enter keyglow_wire_t process");
        trace.push_back("input_signal1 timestamp: " + std::to_string(time));
        if (!blob)
            return;
        for (size_t i = 0; i < blob->size(); ++i)
            trace.push_back("data[" + std::to_string(i) + "]: " + std::to_string((*blob)[i]));
        if (blob->empty())
            return;
        const uint8_t status = (*blob)[0];
        const bool note_on = status >> 4 == 9, note_off = status >> 4 == 8;
        if ((!note_on && !note_off) || blob->size() < (note_on ? 3u : 2u))
            return;
        const unsigned channel = (status & 15u) + 1, note = (*blob)[1] + 1u;
        const bool on = note_on && (*blob)[2] != 0;
        // A note struck again while held is listed once, at its latest strike.
        std::erase(held_, std::pair{note, channel});
        if (on)
            held_.push_back({note, channel});
        if (color_midi(moved(note), on ? channel_color(channel) : 0))
            refresh(wire(path));
    }

    // ----- setters, as the facade makes them

    void set_midi_prio(unsigned p) {
        enter("set_midi_prio");
        store(prio_[midi], p);
    }
    void set_direct_notes_prio(unsigned p) {
        enter("set_direct_notes_prio");
        store(prio_[direct_notes], p);
    }
    void set_direct_keys_prio(unsigned p) {
        enter("set_direct_keys_prio");
        store(prio_[direct_keys], p);
    }
    void set_enable(bool e) {
        enter("set_enable");
        store(enable_, e);
    }
    void set_key(unsigned key, unsigned color) {
        enter("set_key");
        direct_key_made_[key] = true;
        store(direct_key_[key], color);
    }
    void set_enable_midi_for_color(unsigned c, bool e) {
        enter("set_enable_midi_for_color");
        allowed_made_[midi][c] = true;
        store(allowed_[midi][c], e);
    }
    void set_enable_direct_notes_for_color(unsigned c, bool e) {
        enter("set_enable_direct_notes_for_color");
        allowed_made_[direct_notes][c] = true;
        store(allowed_[direct_notes][c], e);
    }
    void set_enable_direct_keys_for_color(unsigned c, bool e) {
        enter("set_enable_direct_keys_for_color");
        allowed_made_[direct_keys][c] = true;
        store(allowed_[direct_keys][c], e);
    }

    void set_note(unsigned note, unsigned color) {
        enter("set_note");
        has_direct_note_[note] = true;
        if (direct_note_[note] == color)
            return;
        direct_note_[note] = color;
        if (color_direct(moved(note), color))
            trigger();
    }

    void set_channel_color(unsigned channel, unsigned color) {
        enter("set_channel_color");
        if (channel_color(channel) == color)
            return;
        channel_[channel] = color;
        bool changed = false;
        for (const auto& [note, ch] : held_)
            changed |= color_midi(moved(note), channel_color(ch));
        if (changed)
            trigger();
    }

    void set_transpose(int semitones) {
        enter("set_transpose");
        transpose_ = semitones;
        std::fill(std::begin(from_midi_), std::end(from_midi_), 0u);
        std::fill(std::begin(from_midi_made_), std::end(from_midi_made_), false);
        for (const auto& [note, ch] : held_)
            color_midi(moved(note), channel_color(ch));
        std::fill(std::begin(from_notes_), std::end(from_notes_), 0u);
        std::fill(std::begin(from_notes_made_), std::end(from_notes_made_), false);
        for (unsigned note = 0; note < max_note; ++note)
            if (has_direct_note_[note])
                color_direct(moved(note), direct_note_[note]);
        trigger();
    }

    // The facade writes a line of its own for this one, and so does the trampoline.
    void set_note_for_key(unsigned key, unsigned note, bool refresh) {
        enter("set_note_for_key");
        enter("set_note_for_key_static");
        enter("set_note_for_key");
        if (!mapped_[key] || note_of_[key] != note) {
            if (mapped_[key])
                std::erase(keys_of_[note_of_[key]], key);
            keys_of_[note].push_back(key);
            list_made_[note] = true;
        }
        mapped_[key] = true;
        note_of_[key] = note;
        if (refresh)
            set_transpose(transpose_);
    }

private:
    struct wire_t {
        std::string path;
        unsigned id;
        bytes_t shown;
    };

    void enter(const char* setter) {
        trace.push_back(std::string("enter keyglow_t::impl_t ") + setter);
    }

    template <class T> void store(T& slot, T value) {
        if (slot == value)
            return;
        slot = value;
        trigger();
    }

    void trigger() {
        trace.push_back("enter keyglow_t::impl_t trigger_refresh_matrix");
        refresh(newest());
    }

    unsigned channel_color(unsigned channel) {
        channel_made_[channel] = true;
        return channel_[channel];
    }

    unsigned moved(unsigned note) {
        trace.push_back("enter keyglow_t::impl_t transpose");
        const unsigned sum = note + static_cast<unsigned>(transpose_);
        return sum < 128 ? sum : 0;
    }

    bool color_keys(unsigned (&colors)[max_key], bool (&made)[max_key], unsigned note,
                    unsigned color) {
        list_made_[note] = true;
        bool changed = false;
        for (unsigned key : keys_of_[note]) {
            made[key] = true;
            if (colors[key] != color) {
                colors[key] = color;
                changed = true;
            }
        }
        return changed;
    }
    bool color_midi(unsigned note, unsigned color) {
        trace.push_back("enter keyglow_t::impl_t refresh_color_for_keys_from_midi");
        return color_keys(from_midi_, from_midi_made_, note, color);
    }
    bool color_direct(unsigned note, unsigned color) {
        trace.push_back("enter keyglow_t::impl_t refresh_color_for_keys_from_direct_note");
        return color_keys(from_notes_, from_notes_made_, note, color);
    }

    // The source that wins is the one with the best rank (its priority, 0 counting as 1), ties
    // going in the order MIDI, direct notes, direct keys, among those whose color is set and
    // allowed. The sources are read in that order until one wins, each read of a color or of its
    // enable making the entry read.
    unsigned shows(unsigned key) {
        if (!enable_)
            return 0;
        unsigned* color[3] = {&from_midi_[key], &from_notes_[key], &direct_key_[key]};
        bool* made[3] = {&from_midi_made_[key], &from_notes_made_[key], &direct_key_made_[key]};
        for (unsigned rank = 1; rank <= 3; ++rank)
            for (unsigned s = 0; s < 3; ++s) {
                if (std::max(prio_[s], 1u) != rank)
                    continue;
                *made[s] = true;
                const unsigned c = *color[s];
                allowed_made_[s][c] = true;
                if (c != 0 && allowed_[s][c])
                    return c;
            }
        return 0;
    }

    wire_t* wire(const std::string& path) {
        for (wire_t& w : wires_)
            if (w.path == path)
                return &w;
        return nullptr;
    }
    wire_t* newest() {
        for (wire_t& w : wires_)
            if (w.id == newest_)
                return &w;
        return nullptr;
    }

    void refresh(wire_t* w) {
        if (!w)
            return;
        trace.push_back("enter keyglow_wire_t refresh_led_matrix");
        bool changed = false;
        for (unsigned key = 1; key <= keys_; ++key) {
            const auto byte = static_cast<uint8_t>(shows(key));
            if (w->shown[key - 1] != byte) {
                w->shown[key - 1] = byte;
                changed = true;
            }
        }
        if (changed) {
            trace.push_back("enter keyglow_wire_t send_led_matrix");
            sent.push_back({w->path, w->shown});
        }
    }

    unsigned keys_;
    int transpose_ = 0;
    bool enable_ = true;
    unsigned prio_[3] = {1, 2, 3};
    bool allowed_[3][max_color] = {};
    bool allowed_made_[3][max_color] = {};
    unsigned direct_key_[max_key] = {};
    bool direct_key_made_[max_key] = {};
    unsigned direct_note_[max_note] = {};
    bool has_direct_note_[max_note] = {};
    unsigned channel_[max_channel] = {};
    bool channel_made_[max_channel] = {};
    bool mapped_[max_key] = {};
    unsigned note_of_[max_key] = {};
    std::vector<unsigned> keys_of_[max_note]; // in the order they were mapped
    bool list_made_[max_note] = {};
    unsigned from_midi_[max_key] = {};
    bool from_midi_made_[max_key] = {};
    unsigned from_notes_[max_key] = {};
    bool from_notes_made_[max_key] = {};
    std::vector<std::pair<unsigned, unsigned>> held_; // note, channel; oldest first
    std::vector<wire_t> wires_;
    unsigned made_ = 0;
    unsigned newest_ = 0; // the last wire made; none once it is gone
};

} // namespace kgmodel

#pragma once
// A second, deliberately plain account of the lighting rules: flat arrays indexed by key, note,
// channel and color, a list of held notes, and one kept matrix per wire. It shares nothing with
// the agent and knows nothing of the runtime; the tests feed it the same steps as the agent and
// compare what each says reaches the controller.
//
// The arrays bound the values a caller may pass (see the limits below); the generator of the
// tests stays inside them.

#include <algorithm>
#include <cstdint>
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
        for (auto& source : allowed_)
            for (unsigned c = 1; c <= 3; ++c)
                source[c] = true;
    }

    // One matrix that the model sends, on the wire of that path.
    struct send_t {
        std::string path;
        bytes_t bytes;
        bool operator==(const send_t&) const = default;
    };
    // What the last step sent, in order.
    std::vector<send_t> sent;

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

    // ----- one item on a wire's signal 1; nullptr for an item that is not a blob

    void item(const std::string& path, const bytes_t* blob) {
        if (!blob || blob->empty())
            return;
        const uint8_t status = (*blob)[0];
        const bool note_on = status >> 4 == 9, note_off = status >> 4 == 8;
        if ((!note_on && !note_off) || blob->size() < (note_on ? 3u : 2u))
            return;
        const unsigned channel = (status & 15u) + 1, note = (*blob)[1] + 1u;
        const bool on = note_on && (*blob)[2] != 0;
        if (on)
            held_.push_back({note, channel});
        else
            std::erase(held_, std::pair{note, channel});
        if (color_midi(moved(note), on ? channel_[channel] : 0))
            refresh(wire(path));
    }

    // ----- setters

    void set_midi_prio(unsigned p) { store(prio_[midi], p); }
    void set_direct_notes_prio(unsigned p) { store(prio_[direct_notes], p); }
    void set_direct_keys_prio(unsigned p) { store(prio_[direct_keys], p); }
    void set_enable(bool e) { store(enable_, e); }
    void set_key(unsigned key, unsigned color) { store(direct_key_[key], color); }
    void set_enable_midi_for_color(unsigned c, bool e) { store(allowed_[midi][c], e); }
    void set_enable_direct_notes_for_color(unsigned c, bool e) {
        store(allowed_[direct_notes][c], e);
    }
    void set_enable_direct_keys_for_color(unsigned c, bool e) {
        store(allowed_[direct_keys][c], e);
    }

    void set_note(unsigned note, unsigned color) {
        has_direct_note_[note] = true;
        if (direct_note_[note] == color)
            return;
        direct_note_[note] = color;
        if (color_direct(moved(note), color))
            refresh(newest());
    }

    void set_channel_color(unsigned channel, unsigned color) {
        if (channel_[channel] == color)
            return;
        channel_[channel] = color;
        bool changed = false;
        for (const auto& [note, ch] : held_)
            changed |= color_midi(moved(note), channel_[ch]);
        if (changed)
            refresh(newest());
    }

    void set_transpose(int semitones) {
        transpose_ = semitones;
        std::fill(std::begin(from_midi_), std::end(from_midi_), 0u);
        for (const auto& [note, ch] : held_)
            color_midi(moved(note), channel_[ch]);
        std::fill(std::begin(from_notes_), std::end(from_notes_), 0u);
        for (unsigned note = 0; note < max_note; ++note)
            if (has_direct_note_[note])
                color_direct(moved(note), direct_note_[note]);
        refresh(newest());
    }

    void set_note_for_key(unsigned key, unsigned note, bool refresh) {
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

    template <class T> void store(T& slot, T value) {
        if (slot == value)
            return;
        slot = value;
        refresh(newest());
    }

    unsigned moved(unsigned note) const {
        const unsigned sum = note + static_cast<unsigned>(transpose_);
        return sum < 128 ? sum : 0;
    }

    bool color_keys(unsigned (&colors)[max_key], unsigned note, unsigned color) {
        bool changed = false;
        for (unsigned key = 0; key < max_key; ++key)
            if (mapped_[key] && note_of_[key] == note && colors[key] != color) {
                colors[key] = color;
                changed = true;
            }
        return changed;
    }
    bool color_midi(unsigned note, unsigned color) { return color_keys(from_midi_, note, color); }
    bool color_direct(unsigned note, unsigned color) {
        return color_keys(from_notes_, note, color);
    }

    // The source that wins is the one with the best rank (its priority, 0 counting as 1), ties
    // going in the order MIDI, direct notes, direct keys, among those whose color is set and
    // allowed.
    unsigned shows(unsigned key) const {
        if (!enable_)
            return 0;
        const unsigned color[3] = {from_midi_[key], from_notes_[key], direct_key_[key]};
        unsigned best = 0, best_rank = 4;
        for (unsigned s = 0; s < 3; ++s) {
            const unsigned rank = std::max(prio_[s], 1u);
            if (color[s] != 0 && allowed_[s][color[s]] && rank < best_rank) {
                best = color[s];
                best_rank = rank;
            }
        }
        return best;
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
        bool changed = false;
        for (unsigned key = 1; key <= keys_; ++key) {
            const auto byte = static_cast<uint8_t>(shows(key));
            if (w->shown[key - 1] != byte) {
                w->shown[key - 1] = byte;
                changed = true;
            }
        }
        if (changed)
            sent.push_back({w->path, w->shown});
    }

    unsigned keys_;
    int transpose_ = 0;
    bool enable_ = true;
    unsigned prio_[3] = {1, 2, 3};
    bool allowed_[3][max_color] = {};
    unsigned direct_key_[max_key] = {};
    unsigned direct_note_[max_note] = {};
    bool has_direct_note_[max_note] = {};
    unsigned channel_[max_channel] = {};
    bool mapped_[max_key] = {};
    unsigned note_of_[max_key] = {};
    unsigned from_midi_[max_key] = {};
    unsigned from_notes_[max_key] = {};
    std::vector<std::pair<unsigned, unsigned>> held_; // note, channel; oldest first
    std::vector<wire_t> wires_;
    unsigned made_ = 0;
    unsigned newest_ = 0; // the last wire made; none once it is gone
};

} // namespace kgmodel

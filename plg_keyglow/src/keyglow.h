#pragma once
// The key lighting agent: its lighting state, colour resolution, settings and wire factory.
// Everything here runs on the fast thread, except construction and destruction (a host thread).
// The input path (a wire's process, the colour resolution it calls, the refresh of the LED matrix)
// is TAVC_REALTIME, with two kinds of allowed step. The lighting state's standard containers
// allocate: a held note's list node, and a map's entry the first time a key, note, channel or
// colour is looked up (rtsan.supp names the same sites). And a trace line, which takes a pooled
// text and on the real-time thread only joins the log ring, goes unchecked: it writes through a
// standard stream.

#include "keyglow/keyglow.h"
#include "simpleagent.h"

#include "tavcross/tavc_realtime.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

namespace keyglow_plg {

// One held MIDI note: note counted from 1 (untransposed), channel counted from 1.
struct note_and_channel_t {
    unsigned note;
    unsigned channel;
    bool operator==(const note_and_channel_t&) const = default;
};

// The MIDI notes held now, oldest struck first, each note and channel once: a record at its
// note-on, moved to the end when struck again while held, gone at its note-off. Each note and
// channel finds its record, and each note knows the channels it is held on, so that re-applying
// the held notes takes a step a note, not a record. Notes are 1..max_note (a note byte plus 1),
// channels 1..channel_count (a status nibble plus 1).
// Fast thread, but for construction and destruction.
class held_notes_t {
public:
    static constexpr unsigned max_note = 256;
    static constexpr unsigned channel_count = 16;

    held_notes_t();
    ~held_notes_t();
    held_notes_t(const held_notes_t&) = delete;
    held_notes_t& operator=(const held_notes_t&) = delete;

    // Appends the note's record, in a node from the ordinary allocator, or moves it to the end.
    void add(unsigned note, unsigned channel);
    // Frees the note's record on the channel, if held.
    void remove(unsigned note, unsigned channel);
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The channels a held note is held on, channel c at bit c-1; 0 for a note not held.
    uint32_t channels_of(unsigned note) const { return channels_[note - 1]; }
    // A held note's newest record: its channel, and its rank in arrival order (newer: larger).
    std::pair<unsigned, uint64_t> newest(unsigned note) const;
    // f(note) for every note held, in ascending order.
    template <class F> void for_each_note(F f) const {
        for (unsigned word = 0; word < max_note / 64; ++word)
            for (uint64_t bits = notes_[word]; bits; bits &= bits - 1)
                f(word * 64 + unsigned(__builtin_ctzll(bits)) + 1);
    }

    class iterator;
    // The records, oldest first.
    iterator begin() const;
    iterator end() const;

private:
    struct node_t {
        node_t* prev;
        node_t* next;
        uint64_t arrival;
        note_and_channel_t held;
    };
    node_t*& newest_of(unsigned note, unsigned channel) {
        return newest_[(note - 1) * channel_count + channel - 1];
    }

    node_t head_;                 // of the records in arrival order, circular
    std::vector<node_t*> newest_; // a note and channel's record, or null
    uint32_t channels_[max_note] = {};
    uint64_t notes_[max_note / 64] = {}; // notes held, note n at bit n-1
    uint64_t size_ = 0;
    uint64_t arrivals_ = 0;
};

class held_notes_t::iterator {
public:
    using value_type = note_and_channel_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const note_and_channel_t& operator*() const { return node_->held; }
    const note_and_channel_t* operator->() const { return &node_->held; }
    iterator& operator++() {
        node_ = node_->next;
        return *this;
    }
    iterator operator++(int) {
        iterator was = *this;
        ++*this;
        return was;
    }
    bool operator==(const iterator&) const = default;

private:
    friend class held_notes_t;
    explicit iterator(const node_t* node) : node_(node) {}
    const node_t* node_ = nullptr;
};

inline held_notes_t::iterator held_notes_t::begin() const {
    return iterator(head_.next);
}
inline held_notes_t::iterator held_notes_t::end() const {
    return iterator(&head_);
}

// Hidden, like everything of the plug-in but the facade.
class __attribute__((visibility("hidden"))) keyglow_t::impl_t : public simpleagent_impl_t {
public:
    // Argument records that the facade passes to the trampolines.
    using number_color_t = std::pair<unsigned, unsigned>; // key, note or channel; colour
    using color_flag_t = std::pair<unsigned, bool>;       // colour; enabled
    struct key_note_refresh_t {
        unsigned key;
        unsigned note;
        bool refresh;
    };

    impl_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& cookie, const unsigned& count);
    // Host thread. Closes input and ticking on the fast thread before any member goes.
    ~impl_t() override;

    simpleagent_wire_t* create_wire(const tavw::event_data_source_t& source) override;

    unsigned transpose(unsigned note) TAVC_REALTIME;
    // What transpose gives, without its trace line.
    unsigned moved(unsigned note) const TAVC_REALTIME;
    bool refresh_color_for_keys_from_midi(unsigned note, unsigned channel, bool on) TAVC_REALTIME;
    bool refresh_color_for_keys_from_direct_note(unsigned note, unsigned color);
    void trigger_refresh_matrix();

    void set_midi_prio(const unsigned& priority);
    void set_direct_notes_prio(const unsigned& priority);
    void set_direct_keys_prio(const unsigned& priority);
    void set_enable(const bool& enabled);
    void set_transpose(const int& semitones);
    void set_key(const unsigned& key, const unsigned& color);
    void set_note(const unsigned& note, const unsigned& color);
    void set_channel_color(const unsigned& channel, const unsigned& color);
    void set_enable_direct_keys_for_color(const unsigned& color, const bool& enabled);
    void set_enable_direct_notes_for_color(const unsigned& color, const bool& enabled);
    void set_enable_midi_for_color(const unsigned& color, const bool& enabled);
    void set_note_for_key(unsigned key, unsigned note, bool refresh);

    static int set_midi_prio_static(void* self, void* args);
    static int set_direct_notes_prio_static(void* self, void* args);
    static int set_direct_keys_prio_static(void* self, void* args);
    static int set_enable_static(void* self, void* args);
    static int set_transpose_static(void* self, void* args);
    static int set_key_static(void* self, void* args);
    static int set_note_static(void* self, void* args);
    static int set_channel_color_static(void* self, void* args);
    static int set_enable_direct_keys_for_color_static(void* self, void* args);
    static int set_enable_direct_notes_for_color_static(void* self, void* args);
    static int set_enable_midi_for_color_static(void* self, void* args);
    static int set_note_for_key_static(void* self, void* args);

    // Stops new wires, drops every wire and disables ticking; fast thread, before teardown.
    void shutdown();
    static int shutdown_static(void* self, void* ignored);

    unsigned key_count_;
    int transpose_;
    bool enable_;
    unsigned midi_prio_;
    unsigned direct_notes_prio_;
    unsigned direct_keys_prio_;
    std::map<unsigned, bool> enable_direct_keys_for_color_;
    std::map<unsigned, bool> enable_direct_notes_for_color_;
    std::map<unsigned, bool> enable_midi_for_color_;
    std::map<unsigned, unsigned> direct_keys_;
    std::map<unsigned, unsigned> direct_notes_;
    std::map<unsigned, unsigned> channel_colors_;
    std::map<unsigned, unsigned> note_for_key_;
    std::map<unsigned, std::list<unsigned>> keys_for_note_;
    std::map<unsigned, unsigned> color_for_keys_from_midi_;
    std::map<unsigned, unsigned> color_for_keys_from_direct_notes_;
    held_notes_t active_notes_;

    // Re-applies every held note with its own channel's colour, as refreshing the MIDI colours
    // of each record in turn, oldest first, would, with the same trace lines; true if a key's
    // MIDI colour changed on the way.
    bool reapply_held_notes();
    // The records of a transposed note, held on the channels given, newest on newest, applied
    // to its keys in turn; true if a key's MIDI colour changed on the way.
    bool apply_records(unsigned note, uint32_t channels, unsigned newest);

    // For the refresh only: where the entries of keys 1..key_count_ sit in the three key-colour
    // maps, filled as a refresh first looks a key up, so that later refreshes need no search. An
    // entry keeps its address until it is erased; set_transpose, the only code that erases,
    // forgets the derived maps' slots first. Anything else that empties or replaces one of these
    // maps must call forget_key_slots() before the next refresh. Sized at construction.
    std::vector<unsigned*> midi_slots_;
    std::vector<unsigned*> direct_note_slots_;
    std::vector<unsigned*> direct_key_slots_;
    void forget_key_slots();

    // For the refresh only: which keys' inputs changed since a wire last refreshed, so that a
    // refresh resolves only those. Every write to a key-colour map that can change what a key
    // shows marks the key; a change that can move any key (a priority, an enable, a transposition,
    // maps replaced) marks them all. A mark is the change counter's value at that change; the
    // last key_count_ key marks are also kept in order, so a refresh finds its few changed keys
    // without a walk over all of them. Sized at construction.
    std::vector<uint64_t> key_changed_at_; // keys 1..key_count_
    std::vector<unsigned> recent_changes_; // the key marked at change c, at c % key_count_
    uint64_t changes_ = 1;
    uint64_t all_changed_at_ = 1; // a new wire, refreshed at 0, resolves every key
    void key_changed(unsigned key) TAVC_REALTIME {
        if (key >= 1 && key <= key_count_) {
            key_changed_at_[key - 1] = ++changes_;
            recent_changes_[changes_ % key_count_] = key;
        }
    }
    void all_keys_changed() TAVC_REALTIME { all_changed_at_ = ++changes_; }
};

} // namespace keyglow_plg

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
    std::list<note_and_channel_t> active_notes_;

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

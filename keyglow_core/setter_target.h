#pragma once
// The agent's lighting setters as the host tool drives them.
//   setter_target_t     the agent's twelve setters; apply_settings and the script executor call
//   them color_off ..       color numbers the agent has names for; any other number passes
//   through max_keys            the most keys the tool accepts for one agent
// The agent counts notes from 1 (MIDI note number + 1) and keys and channels from 1.

namespace keyglow_core {

class setter_target_t {
public:
    virtual ~setter_target_t() = default;
    virtual void set_midi_prio(unsigned prio) = 0;
    virtual void set_direct_notes_prio(unsigned prio) = 0;
    virtual void set_direct_keys_prio(unsigned prio) = 0;
    virtual void set_enable(bool enable) = 0;
    virtual void set_transpose(int semitones) = 0;
    virtual void set_key(unsigned key, unsigned color) = 0;
    virtual void set_note(unsigned note, unsigned color) = 0;
    virtual void set_channel_color(unsigned channel, unsigned color) = 0;
    virtual void set_enable_direct_keys_for_color(unsigned color, bool enable) = 0;
    virtual void set_enable_direct_notes_for_color(unsigned color, bool enable) = 0;
    virtual void set_enable_midi_for_color(unsigned color, bool enable) = 0;
    virtual void set_note_for_key(unsigned key, unsigned note, bool refresh) = 0;
};

inline constexpr unsigned color_off = 0;
inline constexpr unsigned color_green = 1;
inline constexpr unsigned color_orange = 2;
inline constexpr unsigned color_red = 3;

// Key counts size tables and loops, so an absurd count must not get that far.
inline constexpr unsigned max_keys = 1024;

} // namespace keyglow_core

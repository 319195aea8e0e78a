#pragma once
// A target with the agent's twelve setters that keeps every call, for comparing with the calls
// expected.
//   recording_target_t   calls: every call in order; texts(): the calls as script lines

#include "keyglow_core/setter_call.h"

#include <string>
#include <vector>

namespace keyglow_core {

class recording_target_t {
public:
    std::vector<setter_call_t> calls;

    std::vector<std::string> texts() const {
        std::vector<std::string> texts;
        for (const setter_call_t& call : calls)
            texts.push_back(setter_call_text(call));
        return texts;
    }

    void set_midi_prio(unsigned prio) { calls.push_back(set_midi_prio_t{prio}); }
    void set_direct_notes_prio(unsigned prio) { calls.push_back(set_direct_notes_prio_t{prio}); }
    void set_direct_keys_prio(unsigned prio) { calls.push_back(set_direct_keys_prio_t{prio}); }
    void set_enable(bool enable) { calls.push_back(set_enable_t{enable}); }
    void set_transpose(int semitones) { calls.push_back(set_transpose_t{semitones}); }
    void set_key(unsigned key, unsigned color) { calls.push_back(set_key_t{key, color}); }
    void set_note(unsigned note, unsigned color) { calls.push_back(set_note_t{note, color}); }
    void set_channel_color(unsigned channel, unsigned color) {
        calls.push_back(set_channel_color_t{channel, color});
    }
    void set_enable_direct_keys_for_color(unsigned color, bool enable) {
        calls.push_back(set_enable_direct_keys_for_color_t{color, enable});
    }
    void set_enable_direct_notes_for_color(unsigned color, bool enable) {
        calls.push_back(set_enable_direct_notes_for_color_t{color, enable});
    }
    void set_enable_midi_for_color(unsigned color, bool enable) {
        calls.push_back(set_enable_midi_for_color_t{color, enable});
    }
    void set_note_for_key(unsigned key, unsigned note, bool refresh) {
        calls.push_back(set_note_for_key_t{key, note, refresh});
    }
};

} // namespace keyglow_core

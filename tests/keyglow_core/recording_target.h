#pragma once
// A setter_target_t that writes down every call, for comparing with the expected calls.
//   recording_target_t   each call becomes a line like "set_key 3 1" in calls

#include "keyglow_core/setter_target.h"

#include <string>
#include <vector>

namespace keyglow_core {

class recording_target_t : public setter_target_t {
public:
    std::vector<std::string> calls;

    void set_midi_prio(unsigned prio) override { record("set_midi_prio", prio); }
    void set_direct_notes_prio(unsigned prio) override { record("set_direct_notes_prio", prio); }
    void set_direct_keys_prio(unsigned prio) override { record("set_direct_keys_prio", prio); }
    void set_enable(bool enable) override { record("set_enable", enable); }
    void set_transpose(int semitones) override { record("set_transpose", semitones); }
    void set_key(unsigned key, unsigned color) override { record("set_key", key, color); }
    void set_note(unsigned note, unsigned color) override { record("set_note", note, color); }
    void set_channel_color(unsigned channel, unsigned color) override {
        record("set_channel_color", channel, color);
    }
    void set_enable_direct_keys_for_color(unsigned color, bool enable) override {
        record("set_enable_direct_keys_for_color", color, enable);
    }
    void set_enable_direct_notes_for_color(unsigned color, bool enable) override {
        record("set_enable_direct_notes_for_color", color, enable);
    }
    void set_enable_midi_for_color(unsigned color, bool enable) override {
        record("set_enable_midi_for_color", color, enable);
    }
    void set_note_for_key(unsigned key, unsigned note, bool refresh) override {
        record("set_note_for_key", key, note, refresh);
    }

private:
    static std::string text(bool value) { return value ? "true" : "false"; }
    template <class T> static std::string text(T value) { return std::to_string(value); }

    template <class... Args> void record(const char* name, Args... args) {
        std::string call = name;
        ((call += ' ', call += text(args)), ...);
        calls.push_back(call);
    }
};

} // namespace keyglow_core

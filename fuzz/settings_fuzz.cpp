// Any text as a settings file. Settings either read or are refused with settings_error; settings
// that read stay within the tool's limits and apply to the agent's setters without surprise.

#include "keyglow_core/settings/settings.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "settings_fuzz: %s\n", what);
    std::abort();
}

// Checks each call against the limits that the settings promise.
class checking_target_t {
public:
    explicit checking_target_t(unsigned keys) : keys_(keys) {}
    void set_midi_prio(unsigned) {}
    void set_direct_notes_prio(unsigned) {}
    void set_direct_keys_prio(unsigned) {}
    void set_enable(bool) { ++enables; }
    void set_transpose(int) {}
    void set_key(unsigned key, unsigned) {
        if (key < 1 || key > keys_)
            fail("a direct key outside the keys");
    }
    void set_note(unsigned note, unsigned) {
        if (note < 1 || note > 128)
            fail("a direct note outside 1..128");
    }
    void set_channel_color(unsigned channel, unsigned) {
        if (channel < 1 || channel > 16)
            fail("a channel outside 1..16");
    }
    void set_enable_direct_keys_for_color(unsigned, bool) {}
    void set_enable_direct_notes_for_color(unsigned, bool) {}
    void set_enable_midi_for_color(unsigned, bool) {}
    void set_note_for_key(unsigned key, unsigned note, bool refresh) {
        if (key != ++mapped || note > 128)
            fail("keys mapped out of order or to a note outside 0..128");
        if (refresh != (key == keys_))
            fail("the refresh flag is not on the last key alone");
    }
    unsigned mapped = 0;
    unsigned enables = 0;

private:
    unsigned keys_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    keyglow_core::lighting_settings_t settings;
    try {
        settings = keyglow_core::parse_settings(text, "fuzz.json");
    } catch (const keyglow_core::settings_error&) {
        return 0;
    }
    if (settings.keys < 1 || settings.keys > keyglow_core::max_keys)
        fail("a key count outside 1..max_keys");
    const keyglow_core::key_layout_t layout = keyglow_core::key_layout(settings);
    if (layout.size() != settings.keys)
        fail("a layout that is not one note per key");
    for (const auto& note : layout)
        if (note && *note > 127)
            fail("a layout note above 127");
    checking_target_t target(settings.keys);
    keyglow_core::apply_settings(settings, target);
    if (target.mapped != settings.keys || target.enables != (settings.enable ? 1u : 0u))
        fail("not every key mapped, or the enable set other than once when given");
    return 0;
}

// The LV2 plug-in: the lighting agent between the host's MIDI input and an LED message output,
// on a driven runtime of its own that run() ticks at the frames of the cycle's events.
//
// Each instance has its own session, and so its own runtime: runtimes keep their state apart
// (their thread-locals are saved and given back around every use), and the pools they share are
// lock-free. The host's threads are never made part of a runtime for longer than a call: the
// session makes and destroys the runtime on a thread of its own, and its other calls enter it for
// their duration.
//
// Setup calls (instantiate, activate, cleanup) are never concurrent with run(), so while they
// make graph and setter calls the session ticks the runtime for them.

#include "lighting.h"

#include "keyglow/keyglow.h"
#include "keyglow_host/session.h"
#include "tavcross/tavc_realtime.h"
#include "tavw/tavw_runtime.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#define KEYGLOW_LV2_URI "urn:keyglow:lv2:keyglow"
#define KEYGLOW_LV2_SETTINGS KEYGLOW_LV2_URI "#settings"

namespace keyglow_lv2 {
namespace {

enum port_t : uint32_t {
    port_midi_in,
    port_led_out,
    port_led_protocol,
    port_keys,
    port_layout,
    port_first_note,
    port_enable,
    port_transpose,
    port_midi_prio,
    port_direct_notes_prio,
    port_direct_keys_prio,
    port_channel_1,
    port_channel_2,
    port_channel_3,
    port_channel_4,
    port_scale_root,
    port_scale_mode,
    port_scale_color,
    port_count
};

unsigned as_unsigned(const float* port, unsigned low, unsigned high, unsigned fallback) {
    if (!port || !std::isfinite(*port))
        return fallback;
    const float v = std::nearbyint(*port);
    return v <= float(low) ? low : v >= float(high) ? high : unsigned(v);
}

int as_int(const float* port, int low, int high, int fallback) {
    if (!port || !std::isfinite(*port))
        return fallback;
    const float v = std::nearbyint(*port);
    return v <= float(low) ? low : v >= float(high) ? high : int(v);
}

class instance_t;

// Ticks just before the source: applies the control changes, then sends the cycle's MIDI due at
// the tick's frame, so the setters and notes run inline on the fast thread.
class cycle_feed_t final : public tavw::clocksink_t {
public:
    explicit cycle_feed_t(instance_t& owner) : owner_(owner) {}
    void clocksink_ticked(unsigned long long from, unsigned long long to) override;

private:
    instance_t& owner_;
};

// Appends MIDI events to the cycle's output sequence at the frame of the tick in progress.
class sequence_sink_t final : public keyglow_core::led_sink_t {
public:
    void begin(LV2_Atom_Sequence* seq, LV2_URID sequence_type, LV2_URID midi_type) {
        seq_ = seq;
        midi_type_ = midi_type;
        if (!seq_)
            return;
        capacity_ = seq_->atom.size;
        seq_->atom.type = sequence_type;
        seq_->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq_->body.unit = 0;
        seq_->body.pad = 0;
    }
    void end() { seq_ = nullptr; }
    bool open() const { return seq_ != nullptr; }
    void at(int64_t frame) { frame_ = frame; }

    bool put(const std::uint8_t* bytes, unsigned length) TAVC_REALTIME override {
        if (!seq_)
            return false;
        const uint32_t need = uint32_t(sizeof(LV2_Atom_Event)) + lv2_atom_pad_size(length);
        if (seq_->atom.size + need > capacity_)
            return false;
        auto* ev = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<char*>(&seq_->body) +
                                                     seq_->atom.size);
        ev->time.frames = frame_;
        ev->body.type = midi_type_;
        ev->body.size = length;
        std::memcpy(ev + 1, bytes, length);
        seq_->atom.size += need;
        return true;
    }

private:
    LV2_Atom_Sequence* seq_ = nullptr;
    uint32_t capacity_ = 0;
    LV2_URID midi_type_ = 0;
    int64_t frame_ = 0;
};

class instance_t {
public:
    instance_t(double rate, const LV2_URID_Map* map) : rate_(rate) {
        sequence_type_ = map->map(map->handle, LV2_ATOM__Sequence);
        midi_type_ = map->map(map->handle, LV2_MIDI__MidiEvent);
        string_type_ = map->map(map->handle, LV2_ATOM__String);
        settings_key_ = map->map(map->handle, KEYGLOW_LV2_SETTINGS);
        make_lighting(controls_, state_, wanted_);
        make_format(controls_, wanted_, format_);
        writer_.set_format(format_);

        keyglow_host::session_t::options_t options;
        options.mode = tavw::runtime_t::mode_t::driven;
        options.on_fast_frame = &instance_t::on_frame;
        options.fast_context = this;
        options.own_runtime_thread = true;
        session_ = std::make_unique<keyglow_host::session_t>(std::move(options));
        session_->begin(max_keys, 1, [&](keyglow_plg::keyglow_t& agent) {
            tavw::run_on_fast_thread([&] {
                apply_lighting(applied_, wanted_, agent);
                applied_ = wanted_;
            });
        });
        session_->feed_from<cycle_feed_t>("lv2 cycle", *this);
    }

    void connect(uint32_t port, void* data) {
        if (port == port_midi_in)
            midi_in_ = static_cast<const LV2_Atom_Sequence*>(data);
        else if (port == port_led_out)
            led_out_ = static_cast<LV2_Atom_Sequence*>(data);
        else if (port < port_count)
            controls_in_[port] = static_cast<const float*>(data);
    }

    // A new run of the audio: notes held before are let go, so none stays lit.
    void activate() {
        session_->setup(
            [&] { tavw::run_on_fast_thread([&] { session_->source().release_all(now_us_); }); });
    }

    void run(uint32_t frames) {
        // The runtime's thread-locals live in a library loaded with the plug-in, so the loader
        // gives each thread its block of them on first use: once per audio thread, on its first
        // cycle, before the real-time section begins.
        (void)tavw::in_runtime_context();
        tavc::realtime_scope_t realtime;
        controls_t c = read_controls();
        if (!(c == controls_)) {
            controls_ = c;
            lighting_pending_ = true;
        }
        out_.begin(led_out_, sequence_type_, midi_type_);
        // What an earlier cycle could not send goes first.
        out_.at(0);
        writer_.flush(out_);
        event_ = midi_in_ ? lv2_atom_sequence_begin(&midi_in_->body) : nullptr;
        tick_at(0, frames);
        while (event_ && !lv2_atom_sequence_is_end(&midi_in_->body, midi_in_->atom.size, event_))
            tick_at(event_frame(event_, frames), frames);
        out_.end();
        event_ = nullptr;
        frames_done_ += frames;
    }

    // Fast thread, at the start of each tick, before the source's: the control changes, then the
    // events due.
    void on_tick() {
        if (lighting_pending_) {
            lighting_pending_ = false;
            make_lighting(controls_, state_, wanted_);
            apply_lighting(applied_, wanted_, session_->agent());
            applied_ = wanted_;
            make_format(controls_, applied_, format_);
            writer_.set_format(format_);
            writer_.flush(out_);
        }
        if (!event_ || !midi_in_)
            return;
        const uint32_t frames = cycle_frames_;
        while (!lv2_atom_sequence_is_end(&midi_in_->body, midi_in_->atom.size, event_) &&
               event_frame(event_, frames) <= tick_frame_) {
            if (event_->body.type == midi_type_)
                send_midi(reinterpret_cast<const std::uint8_t*>(event_ + 1), event_->body.size);
            event_ = lv2_atom_sequence_next(event_);
        }
    }

    LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle) {
        const std::string json = state_json(state_);
        return store(handle, settings_key_, json.c_str(), json.size() + 1, string_type_,
                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    }

    LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle) {
        size_t size = 0;
        uint32_t type = 0, flags = 0;
        const void* value = retrieve(handle, settings_key_, &size, &type, &flags);
        if (!value)
            return LV2_STATE_SUCCESS; // nothing saved: the settings stay as they are
        if (type != string_type_)
            return LV2_STATE_ERR_BAD_TYPE;
        const char* text = static_cast<const char*>(value);
        auto next = std::make_unique<state_settings_t>(state_);
        const std::string error = parse_state(std::string(text, strnlen(text, size)), *next);
        if (!error.empty())
            return LV2_STATE_ERR_UNKNOWN;
        // Applied by the next cycle, with the controls the host restores alongside.
        state_ = *next;
        lighting_pending_ = true;
        return LV2_STATE_SUCCESS;
    }

private:
    static void on_frame(void* context, uint64_t, const char*, const uint8_t* bytes,
                         unsigned length) {
        auto* self = static_cast<instance_t*>(context);
        self->writer_.show({bytes, length});
        self->writer_.flush(self->out_);
    }

    // Frames of an event, kept inside the cycle and never before the tick in progress.
    int64_t event_frame(const LV2_Atom_Event* ev, uint32_t frames) const {
        int64_t f = ev->time.frames;
        if (f < tick_frame_)
            f = tick_frame_;
        if (frames && f >= int64_t(frames))
            f = int64_t(frames) - 1;
        return f < 0 ? 0 : f;
    }

    void tick_at(int64_t frame, uint32_t frames) {
        tick_frame_ = frame;
        cycle_frames_ = frames;
        out_.at(frame);
        now_us_ = (unsigned long long)((frames_done_ + uint64_t(frame)) * 1000000.0 / rate_);
        session_->runtime().tick(now_us_);
    }

    // Channel messages only: the agent reads notes, and SysEx or real-time bytes are not ours.
    void send_midi(const std::uint8_t* bytes, uint32_t size) {
        if (size == 0 || bytes[0] < 0x80 || bytes[0] >= 0xF0)
            return;
        const std::uint8_t kind = bytes[0] & 0xF0;
        const uint32_t length = kind == 0xC0 || kind == 0xD0 ? 2 : 3;
        if (size < length)
            return;
        session_->source().send(0, now_us_, bytes, length);
    }

    controls_t read_controls() const {
        controls_t c;
        const float* const* p = controls_in_;
        c.protocol = keyglow_core::led_protocol_t(as_unsigned(
            p[port_led_protocol], 0, unsigned(std::size(keyglow_core::led_protocol_names)) - 1, 0));
        c.keys = as_unsigned(p[port_keys], 1, max_keys, 88);
        c.layout = as_unsigned(p[port_layout], 0, layout_modes - 1, 0);
        c.first_note = as_unsigned(p[port_first_note], 0, 127, 21);
        c.enable = as_unsigned(p[port_enable], 0, 1, 1) != 0;
        c.transpose = as_int(p[port_transpose], -127, 127, 0);
        c.midi_prio = as_unsigned(p[port_midi_prio], 0, 4, 1);
        c.direct_notes_prio = as_unsigned(p[port_direct_notes_prio], 0, 4, 2);
        c.direct_keys_prio = as_unsigned(p[port_direct_keys_prio], 0, 4, 3);
        const unsigned defaults[4] = {1, 3, 2, 2};
        for (unsigned ch = 0; ch < 4; ++ch)
            c.channel_color[ch] = as_unsigned(p[port_channel_1 + ch], 0, 255, defaults[ch]);
        c.scale_root = as_unsigned(p[port_scale_root], 0, 11, 0);
        c.scale_mode = as_unsigned(p[port_scale_mode], 0, scale_modes - 1, 0);
        c.scale_color = as_unsigned(p[port_scale_color], 0, 255, 2);
        return c;
    }

    double rate_;
    LV2_URID sequence_type_ = 0, midi_type_ = 0, string_type_ = 0, settings_key_ = 0;
    const LV2_Atom_Sequence* midi_in_ = nullptr;
    LV2_Atom_Sequence* led_out_ = nullptr;
    const float* controls_in_[port_count] = {};

    controls_t controls_;
    state_settings_t state_;
    lighting_t applied_;
    lighting_t wanted_;
    keyglow_core::led_format_t format_;
    keyglow_core::led_writer_t writer_;
    sequence_sink_t out_;
    bool lighting_pending_ = false;

    uint64_t frames_done_ = 0;
    unsigned long long now_us_ = 0;
    int64_t tick_frame_ = 0;
    uint32_t cycle_frames_ = 0;
    const LV2_Atom_Event* event_ = nullptr;

    // Last, so it goes first: its teardown may still bring matrices to the writer.
    std::unique_ptr<keyglow_host::session_t> session_;
};

void cycle_feed_t::clocksink_ticked(unsigned long long, unsigned long long) {
    owner_.on_tick();
}

const LV2_Feature* find_feature(const LV2_Feature* const* features, const char* uri) {
    for (; features && *features; ++features)
        if (std::strcmp((*features)->URI, uri) == 0)
            return *features;
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    const LV2_Feature* map = find_feature(features, LV2_URID__map);
    if (!map || rate <= 0)
        return nullptr;
    try {
        return new instance_t(rate, static_cast<const LV2_URID_Map*>(map->data));
    } catch (...) {
        return nullptr;
    }
}

void connect_port(LV2_Handle h, uint32_t port, void* data) {
    static_cast<instance_t*>(h)->connect(port, data);
}
void activate(LV2_Handle h) {
    static_cast<instance_t*>(h)->activate();
}
void run(LV2_Handle h, uint32_t frames) {
    static_cast<instance_t*>(h)->run(frames);
}
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle h) {
    delete static_cast<instance_t*>(h);
}

LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                      uint32_t, const LV2_Feature* const*) {
    return static_cast<instance_t*>(h)->save(store, handle);
}
LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle handle, uint32_t, const LV2_Feature* const*) {
    return static_cast<instance_t*>(h)->restore(retrieve, handle);
}

const void* extension_data(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    if (std::strcmp(uri, LV2_STATE__interface) == 0)
        return &state;
    return nullptr;
}

const LV2_Descriptor descriptor = {KEYGLOW_LV2_URI, instantiate, connect_port,  activate, run,
                                   deactivate,      cleanup,     extension_data};

} // namespace
} // namespace keyglow_lv2

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor*
lv2_descriptor(uint32_t index) {
    return index == 0 ? &keyglow_lv2::descriptor : nullptr;
}

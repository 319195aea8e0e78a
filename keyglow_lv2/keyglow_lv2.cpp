// The LV2 plug-in: the lighting agent between the host's MIDI input and an LED message output,
// on a driven runtime of its own that run() ticks at the frames of the cycle's events.
//
// Each instance has its own session, and so its own runtime: runtimes keep their state apart
// (their thread-locals are saved and given back around every use), and the pools they share are
// lock-free. The host's threads are never made part of a runtime for longer than a call: the
// session makes and destroys the runtime on a thread of its own, and its other calls enter it for
// their duration.
//
// Setup calls (instantiate, activate, restore, cleanup) are never concurrent with run(), so while
// they make graph and setter calls the session ticks the runtime for them.
//
// The controller is told the whole picture again whenever what it shows is not known: on
// activate (a reload, a late connection), after a state restore, in the cycle after the host's
// all-notes-off (a host may send its own to the LED port, which a controller may obey by going
// dark), and after a second with nothing sent. Only LED messages leave: the input's other
// messages, all-notes-off and the pedal among them, are not the controller's.
//
// A settings file chosen from the host arrives as a patch:Set of its path; the worker reads it
// with the tool's reader into a state of its own, and the next tick takes it over. One read is
// in flight at a time: the worker's state is never read while it is being written.

#include "lighting.h"

#include "keyglow/keyglow.h"
#include "keyglow_host/session.h"
#include "tavcross/tavc_realtime.h"
#include "tavw/tavw_data.h"
#include "tavw/tavw_runtime.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define KEYGLOW_LV2_URI "urn:keyglow:lv2:keyglow"
#define KEYGLOW_LV2_SETTINGS KEYGLOW_LV2_URI "#settings"
#define KEYGLOW_LV2_SETTINGS_FILE KEYGLOW_LV2_URI "#settings_file"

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
    port_midi_green, // then orange and red, then the same for direct notes and direct keys
    port_direct_keys_red = port_midi_green + 8,
    port_notify,
    port_count
};

// The longest settings file path taken, with its 0.
constexpr uint32_t max_path = 4096;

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
        held_ = false;
        wrote_ = false;
        if (!seq_)
            return;
        capacity_ = seq_->atom.size;
        seq_->atom.type = sequence_type;
        seq_->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq_->body.unit = 0;
        seq_->body.pad = 0;
    }
    void end() { seq_ = nullptr; }
    // A cycle of no frames has no frame to put a message at: they wait for the next.
    void hold() { held_ = true; }
    bool open() const { return seq_ != nullptr; }
    void at(int64_t frame) { frame_ = frame; }
    // Whether anything went out since begin.
    bool wrote() const { return wrote_; }

    bool put(const std::uint8_t* bytes, unsigned length) TAVC_REALTIME override {
        if (!seq_ || held_)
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
        wrote_ = true;
        return true;
    }

private:
    LV2_Atom_Sequence* seq_ = nullptr;
    bool held_ = false;
    bool wrote_ = false;
    uint32_t capacity_ = 0;
    LV2_URID midi_type_ = 0;
    int64_t frame_ = 0;
};

const LV2_Feature* find_feature(const LV2_Feature* const* features, const char* uri) {
    for (; features && *features; ++features)
        if (std::strcmp((*features)->URI, uri) == 0)
            return *features;
    return nullptr;
}

template <class T> T* feature_data(const LV2_Feature* const* features, const char* uri) {
    const LV2_Feature* f = find_feature(features, uri);
    return f ? static_cast<T*>(f->data) : nullptr;
}

// A path the host gave in its own form, as a file's; null when there is none.
struct host_path_t {
    char* text = nullptr;
    void (*release)(LV2_State_Free_Path_Handle, char*) = nullptr;
    LV2_State_Free_Path_Handle handle = nullptr;
    ~host_path_t() {
        if (text && release)
            release(handle, text);
        else
            std::free(text);
    }
};

// What run() asks of the worker, and what the worker answers: the read of one settings file,
// for the state generation it was asked in.
struct load_request_t {
    uint32_t generation;
    char path[max_path];
};
struct load_answer_t {
    uint32_t generation;
    bool loaded;
};

class instance_t {
public:
    instance_t(double rate, const LV2_Feature* const* features)
        : rate_(rate), one_second_(uint64_t(rate)) {
        const auto* map = feature_data<LV2_URID_Map>(features, LV2_URID__map);
        schedule_ = feature_data<LV2_Worker_Schedule>(features, LV2_WORKER__schedule);
        lv2_log_logger_init(&logger_, const_cast<LV2_URID_Map*>(map),
                            feature_data<LV2_Log_Log>(features, LV2_LOG__log));
        lv2_atom_forge_init(&forge_, const_cast<LV2_URID_Map*>(map));
        const auto urid = [map](const char* uri) { return map->map(map->handle, uri); };
        sequence_type_ = urid(LV2_ATOM__Sequence);
        midi_type_ = urid(LV2_MIDI__MidiEvent);
        string_type_ = urid(LV2_ATOM__String);
        path_type_ = urid(LV2_ATOM__Path);
        urid_type_ = urid(LV2_ATOM__URID);
        object_type_ = urid(LV2_ATOM__Object);
        patch_set_ = urid(LV2_PATCH__Set);
        patch_get_ = urid(LV2_PATCH__Get);
        patch_property_ = urid(LV2_PATCH__property);
        patch_value_ = urid(LV2_PATCH__value);
        settings_key_ = urid(KEYGLOW_LV2_SETTINGS);
        settings_file_key_ = urid(KEYGLOW_LV2_SETTINGS_FILE);
        loaded_ = std::make_unique<state_settings_t>();
        request_ = std::make_unique<load_request_t>();
        make_lighting(controls_, state_, wanted_);
        make_format(controls_, wanted_, format_);
        writer_.set_format(format_);
        saved_.json = state_json(state_);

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
        reserve_matrices();
    }

    void connect(uint32_t port, void* data) {
        if (port == port_midi_in)
            midi_in_ = static_cast<const LV2_Atom_Sequence*>(data);
        else if (port == port_led_out)
            led_out_ = static_cast<LV2_Atom_Sequence*>(data);
        else if (port == port_notify)
            notify_ = static_cast<LV2_Atom_Sequence*>(data);
        else if (port < port_count)
            controls_in_[port] = static_cast<const float*>(data);
    }

    // A new run of the audio: notes held before are let go, so none stays lit, and the controller,
    // which may have been connected or reset meanwhile, is told the whole picture.
    void activate() {
        session_->setup(
            [&] { tavw::run_on_fast_thread([&] { session_->source().release_all(now_us_); }); });
        for (auto& channel : held_)
            for (bool& note : channel)
                note = false;
        resend_due_ = true;
        quiet_frames_ = 0;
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
        if (frames == 0)
            out_.hold();
        // What an earlier cycle could not send goes first.
        out_.at(0);
        writer_.flush(out_);
        event_ = midi_in_ ? lv2_atom_sequence_begin(&midi_in_->body) : nullptr;
        tick_at(0, frames);
        // The whole picture once the first tick has brought the lighting and the notes of frame 0.
        if (resend_due_ || quiet_frames_ >= one_second_) {
            resend_due_ = false;
            quiet_frames_ = 0;
            writer_.resend();
            writer_.flush(out_);
        }
        while (event_ && !lv2_atom_sequence_is_end(&midi_in_->body, midi_in_->atom.size, event_))
            tick_at(event_frame(event_, frames), frames);
        quiet_frames_ = out_.wrote() ? 0 : quiet_frames_ + frames;
        out_.end();
        event_ = nullptr;
        frames_done_ += frames;
        // The host may follow its all-notes-off with its own messages to the controller in this
        // cycle: the picture goes again in the next.
        if (notes_off_seen_) {
            notes_off_seen_ = false;
            resend_due_ = true;
        }
        write_notify();
    }

    // Fast thread, at the start of each tick, before the source's: a settings file read, the
    // control changes, then the events due.
    void on_tick() {
        take_loaded();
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
            else if (event_->body.type == object_type_)
                on_patch(reinterpret_cast<const LV2_Atom_Object*>(&event_->body));
            event_ = lv2_atom_sequence_next(event_);
        }
    }

    // May run beside run(), so it reads only what the threads that change the settings besides
    // the audio thread (restore, the worker) keep for it.
    LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle,
                          const LV2_Feature* const* features) {
        std::string json, file;
        {
            const std::lock_guard<std::mutex> lock(saved_.lock);
            json = saved_.json;
            file = saved_.path;
        }
        const LV2_State_Status status =
            store(handle, settings_key_, json.c_str(), json.size() + 1, string_type_,
                  LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
        if (status != LV2_STATE_SUCCESS || file.empty())
            return status;
        // The file's name, for the host to show; the settings themselves are in the text above.
        host_path_t abstract;
        const char* path = file.c_str();
        if (auto* map = feature_data<LV2_State_Map_Path>(features, LV2_STATE__mapPath)) {
            abstract.text = map->abstract_path(map->handle, path);
            if (auto* free_path =
                    feature_data<LV2_State_Free_Path>(features, LV2_STATE__freePath)) {
                abstract.release = free_path->free_path;
                abstract.handle = free_path->handle;
            }
            if (abstract.text)
                path = abstract.text;
        }
        return store(handle, settings_file_key_, path, std::strlen(path) + 1, path_type_,
                     LV2_STATE_IS_POD);
    }

    LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                             const LV2_Feature* const* features) {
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
        if (!error.empty()) {
            lv2_log_error(&logger_, "keyglow: %s\n", error.c_str());
            return LV2_STATE_ERR_UNKNOWN;
        }
        // Applied by the next cycle, with the controls the host restores alongside; a settings
        // file still being read belongs to the state before.
        state_ = *next;
        ++generation_;
        lighting_pending_ = true;
        resend_due_ = true;
        restore_path(retrieve, handle, features);
        notify_path_ = true;
        const std::lock_guard<std::mutex> lock(saved_.lock);
        saved_.json = state_json(state_);
        saved_.path = path_;
        saved_.generation = generation_;
        return LV2_STATE_SUCCESS;
    }

    // The worker's thread: reads the file run() asked for into the worker's own state.
    LV2_Worker_Status work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                           uint32_t size, const void* data) {
        if (size < sizeof(uint32_t) + 1 || size > sizeof(load_request_t))
            return LV2_WORKER_ERR_UNKNOWN;
        load_request_t request{};
        std::memcpy(&request, data, size);
        request.path[size - sizeof(uint32_t) - 1] = 0;
        load_answer_t answer{request.generation, false};
        std::string error;
        try {
            error = read_state_file(request.path, *loaded_);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error.empty()) {
            std::memcpy(loaded_path_, request.path, sizeof(loaded_path_));
            answer.loaded = true;
            // What a save from now on keeps, unless a restore came after the request.
            const std::lock_guard<std::mutex> lock(saved_.lock);
            if (saved_.generation == request.generation) {
                saved_.json = state_json(*loaded_);
                saved_.path = request.path;
            }
        } else {
            lv2_log_error(&logger_, "keyglow: %s\n", error.c_str());
        }
        return respond(handle, sizeof(answer), &answer);
    }

    // The audio thread, within run() or between cycles: the next tick takes the file's settings.
    LV2_Worker_Status work_response(uint32_t size, const void* data) {
        if (size != sizeof(load_answer_t))
            return LV2_WORKER_ERR_UNKNOWN;
        load_answer_t answer;
        std::memcpy(&answer, data, size);
        loading_ = false;
        if (answer.loaded && answer.generation == generation_)
            loaded_ready_ = true;
        return LV2_WORKER_SUCCESS;
    }

private:
    // A lighting change brings a matrix of the agent's max_keys for each setter call that changes
    // a key, all in one cycle: up to a direct key each and a note each. The runtime's pools keep a
    // few dozen such blocks spare, and a pool that runs dry in the audio thread asks the system,
    // so the blocks for a whole change are taken here, off that thread, and given back for the
    // cycles to find. The pools are the plug-in's, so a second instance finds them there.
    static void reserve_matrices() {
        constexpr unsigned matrices = max_keys + 128 + 16 + 3 * max_applied_enables + 8;
        std::vector<tavw::data_nb_t> blocks;
        blocks.reserve(matrices);
        for (unsigned i = 0; i < matrices; ++i) {
            unsigned char* bytes = nullptr;
            blocks.push_back(tavw::makeblob_nb_ex(2, 0, max_keys, &bytes));
        }
    }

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
        if (f >= int64_t(frames))
            f = frames ? int64_t(frames) - 1 : 0;
        return f < 0 ? 0 : f;
    }

    void tick_at(int64_t frame, uint32_t frames) {
        tick_frame_ = frame;
        cycle_frames_ = frames;
        out_.at(frame);
        // The clock never goes back, whatever frames the host's cycles claim.
        const uint64_t us =
            keyglow_host::saturating_us(double(frames_done_ + uint64_t(frame)) * 1e6 / rate_);
        if (us > now_us_)
            now_us_ = us;
        session_->runtime().tick(now_us_);
    }

    // Channel messages only: the agent reads notes, and SysEx or real-time bytes are not ours.
    // All-notes-off and all-sound-off end the channel's notes here, since the agent reads no
    // controller.
    void send_midi(const std::uint8_t* bytes, uint32_t size) {
        if (size == 0 || bytes[0] < 0x80 || bytes[0] >= 0xF0)
            return;
        const std::uint8_t kind = bytes[0] & 0xF0;
        const unsigned channel = bytes[0] & 0x0F;
        const uint32_t length = kind == 0xC0 || kind == 0xD0 ? 2 : 3;
        if (size < length)
            return;
        if (kind == 0xB0 && (bytes[1] == 120 || bytes[1] == 123)) {
            release_channel(channel);
            notes_off_seen_ = true;
            return;
        }
        if (kind == 0x90 || kind == 0x80)
            held_[channel][bytes[1] & 0x7F] = kind == 0x90 && bytes[2] != 0;
        session_->source().send(0, now_us_, bytes, length);
    }

    void release_channel(unsigned channel) {
        for (unsigned note = 0; note < 128; ++note)
            if (held_[channel][note]) {
                held_[channel][note] = false;
                const std::uint8_t off[3] = {std::uint8_t(0x80 | channel), std::uint8_t(note), 0};
                session_->source().send(0, now_us_, off, 3);
            }
    }

    // The host's patch messages: a settings file chosen, or the one in use asked for.
    void on_patch(const LV2_Atom_Object* object) {
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(object, patch_property_, &property, patch_value_, &value, 0);
        const bool ours =
            property && property->type == urid_type_ &&
            reinterpret_cast<const LV2_Atom_URID*>(property)->body == settings_file_key_;
        if (object->body.otype == patch_get_ && (!property || ours))
            notify_path_ = true;
        if (object->body.otype != patch_set_ || !ours || !value || value->type != path_type_)
            return;
        const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
        const uint32_t length = uint32_t(strnlen(path, value->size));
        if (length == 0 || length >= max_path)
            return;
        std::memcpy(next_path_, path, length);
        next_path_[length] = 0;
        asked_ = true;
        schedule_load();
    }

    // One read at a time: a file chosen while another is read waits for that one's answer.
    void schedule_load() {
        if (!asked_ || loading_ || !schedule_)
            return;
        asked_ = false;
        const uint32_t length = uint32_t(std::strlen(next_path_));
        request_->generation = generation_;
        std::memcpy(request_->path, next_path_, length + 1);
        loading_ = true;
        if (schedule_->schedule_work(schedule_->handle, uint32_t(sizeof(uint32_t)) + length + 1,
                                     request_.get()) != LV2_WORKER_SUCCESS) {
            loading_ = false;
            asked_ = true; // tried again at the next tick
        }
    }

    // Fast thread: a file read for the state in use becomes the state; the next one asked goes.
    void take_loaded() {
        if (loaded_ready_) {
            loaded_ready_ = false;
            state_ = *loaded_;
            std::memcpy(path_, loaded_path_, sizeof(path_));
            lighting_pending_ = true;
            notify_path_ = true;
        }
        schedule_load();
    }

    void restore_path(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                      const LV2_Feature* const* features) {
        size_t size = 0;
        uint32_t type = 0, flags = 0;
        const void* value = retrieve(handle, settings_file_key_, &size, &type, &flags);
        path_[0] = 0;
        if (!value || type != path_type_)
            return;
        host_path_t absolute;
        const char* path = static_cast<const char*>(value);
        std::string saved(path, strnlen(path, size));
        if (auto* map = feature_data<LV2_State_Map_Path>(features, LV2_STATE__mapPath)) {
            absolute.text = map->absolute_path(map->handle, saved.c_str());
            if (auto* free_path =
                    feature_data<LV2_State_Free_Path>(features, LV2_STATE__freePath)) {
                absolute.release = free_path->free_path;
                absolute.handle = free_path->handle;
            }
            if (absolute.text)
                saved = absolute.text;
        }
        if (saved.size() < max_path)
            std::memcpy(path_, saved.c_str(), saved.size() + 1);
    }

    // The settings file in use, when the host asked or it changed; the sequence is empty
    // otherwise.
    void write_notify() {
        if (!notify_)
            return;
        const uint32_t capacity = notify_->atom.size;
        lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(notify_), capacity);
        LV2_Atom_Forge_Frame sequence;
        if (!lv2_atom_forge_sequence_head(&forge_, &sequence, 0))
            return;
        if (notify_path_) {
            notify_path_ = false;
            LV2_Atom_Forge_Frame set;
            lv2_atom_forge_frame_time(&forge_, 0);
            lv2_atom_forge_object(&forge_, &set, 0, patch_set_);
            lv2_atom_forge_key(&forge_, patch_property_);
            lv2_atom_forge_urid(&forge_, settings_file_key_);
            lv2_atom_forge_key(&forge_, patch_value_);
            lv2_atom_forge_path(&forge_, path_, uint32_t(std::strlen(path_)));
            lv2_atom_forge_pop(&forge_, &set);
        }
        lv2_atom_forge_pop(&forge_, &sequence);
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
        for (unsigned source = 0; source < 3; ++source)
            for (unsigned color = 0; color < 3; ++color)
                c.color_enabled[source][color] =
                    as_unsigned(p[port_midi_green + source * 3 + color], 0, 1, 1) != 0;
        return c;
    }

    double rate_;
    uint64_t one_second_; // frames
    LV2_URID sequence_type_ = 0, midi_type_ = 0, string_type_ = 0, path_type_ = 0, urid_type_ = 0,
             object_type_ = 0;
    LV2_URID patch_set_ = 0, patch_get_ = 0, patch_property_ = 0, patch_value_ = 0;
    LV2_URID settings_key_ = 0, settings_file_key_ = 0;
    LV2_Log_Logger logger_{};
    LV2_Atom_Forge forge_{};
    const LV2_Worker_Schedule* schedule_ = nullptr;
    const LV2_Atom_Sequence* midi_in_ = nullptr;
    LV2_Atom_Sequence* led_out_ = nullptr;
    LV2_Atom_Sequence* notify_ = nullptr;
    const float* controls_in_[port_count] = {};

    controls_t controls_;
    state_settings_t state_;
    lighting_t applied_;
    lighting_t wanted_;
    keyglow_core::led_format_t format_;
    keyglow_core::led_writer_t writer_;
    sequence_sink_t out_;
    bool lighting_pending_ = false;
    bool resend_due_ = false;
    bool notes_off_seen_ = false;
    uint64_t quiet_frames_ = 0; // since the last message went out
    bool held_[16][128] = {};   // the notes on, by channel, for all-notes-off

    // The settings file: the one in use, the one asked for next, and the worker's side.
    char path_[max_path] = {};
    char next_path_[max_path] = {};
    bool asked_ = false;
    bool loading_ = false;
    bool loaded_ready_ = false;
    bool notify_path_ = false;
    uint32_t generation_ = 0; // a restore makes a read still in flight stale
    // What save() stores: the settings and the file of the latest restore or read.
    struct saved_t {
        std::mutex lock;
        std::string json;
        std::string path;
        uint32_t generation = 0;
    } saved_;
    std::unique_ptr<load_request_t> request_;
    std::unique_ptr<state_settings_t> loaded_; // written by the worker only while loading_
    char loaded_path_[max_path] = {};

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

// Rates below a frame a second, or not numbers at all, would make times no clock can hold.
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    if (!find_feature(features, LV2_URID__map) || !std::isfinite(rate) || rate < 1)
        return nullptr;
    try {
        return new instance_t(rate, features);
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
                      uint32_t, const LV2_Feature* const* features) {
    return static_cast<instance_t*>(h)->save(store, handle, features);
}
LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle handle, uint32_t, const LV2_Feature* const* features) {
    return static_cast<instance_t*>(h)->restore(retrieve, handle, features);
}

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    return static_cast<instance_t*>(h)->work(respond, handle, size, data);
}
LV2_Worker_Status work_response(LV2_Handle h, uint32_t size, const void* data) {
    return static_cast<instance_t*>(h)->work_response(size, data);
}

const void* extension_data(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    static const LV2_Worker_Interface worker = {work, work_response, nullptr};
    if (std::strcmp(uri, LV2_STATE__interface) == 0)
        return &state;
    if (std::strcmp(uri, LV2_WORKER__interface) == 0)
        return &worker;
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

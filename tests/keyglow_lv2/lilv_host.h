#pragma once
// An LV2 host in the test's process, through lilv: loads the bundle from the build tree, runs
// cycles with MIDI events at frames, returns the MIDI events of the LED output, saves and
// restores the plug-in's state, chooses a settings file as a host's file chooser does and runs
// the plug-in's worker when the test says, as a worker thread would.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEYGLOW_LV2_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEYGLOW_LV2_TEST_SANITIZED 1
#endif
#endif
#ifdef KEYGLOW_LV2_TEST_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace lv2test {

inline constexpr const char* plugin_uri = "urn:keyglow:lv2:keyglow";
inline constexpr const char* settings_uri = "urn:keyglow:lv2:keyglow#settings";
inline constexpr const char* settings_file_uri = "urn:keyglow:lv2:keyglow#settings_file";

#ifdef KEYGLOW_LV2_TEST_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Bytes the process's allocator has handed out and not had back; the plug-in has its own runtime
// and pools, so only the allocator sees what it keeps.
inline int64_t heap_in_use() {
#ifdef KEYGLOW_LV2_TEST_SANITIZED
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    return int64_t(mallinfo2().uordblks);
#endif
}

using bytes_t = std::vector<std::uint8_t>;

struct event_t {
    std::int64_t frame;
    bytes_t bytes;
    friend bool operator==(const event_t&, const event_t&) = default;
};

// Any thread, as a host's map is.
class urid_map_t {
public:
    LV2_URID map(const char* uri) {
        const std::lock_guard<std::mutex> lock(lock_);
        auto [it, added] = ids_.try_emplace(uri, LV2_URID(ids_.size() + 1));
        if (added)
            uris_.push_back(it->first);
        return it->second;
    }
    const char* unmap(LV2_URID id) const {
        const std::lock_guard<std::mutex> lock(lock_);
        return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr;
    }
    LV2_URID_Map map_feature{this, [](LV2_URID_Map_Handle h, const char* uri) {
                                 return static_cast<urid_map_t*>(h)->map(uri);
                             }};
    LV2_URID_Unmap unmap_feature{this, [](LV2_URID_Unmap_Handle h, LV2_URID id) {
                                     return static_cast<urid_map_t*>(h)->unmap(id);
                                 }};

private:
    mutable std::mutex lock_;
    std::map<std::string, LV2_URID> ids_;
    std::deque<std::string> uris_; // where unmap's answers stay
};

class world_t {
public:
    // The bundle of the build tree, or the one in a folder of LV2_PATH's kind.
    explicit world_t(const std::string& bundle = KEYGLOW_LV2_BUNDLE) : world_(lilv_world_new()) {
        LilvNode* node = lilv_new_file_uri(world_, nullptr, (bundle + "/").c_str());
        lilv_world_load_bundle(world_, node);
        lilv_node_free(node);
        LilvNode* uri = lilv_new_uri(world_, plugin_uri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
    }
    ~world_t() { lilv_world_free(world_); }
    world_t(const world_t&) = delete;
    world_t& operator=(const world_t&) = delete;
    LilvWorld* get() { return world_; }
    // One map for every instance, as a host has: saved states carry its numbers.
    urid_map_t& urids() { return urids_; }
    const LilvPlugin* plugin() const { return plugin_; }

private:
    LilvWorld* world_;
    const LilvPlugin* plugin_ = nullptr;
    urid_map_t urids_;
};

class plugin_t {
public:
    // Activated; with opened, one empty cycle has run, whose picture opening() keeps.
    plugin_t(world_t& world, double rate = 48000, std::uint32_t out_capacity = 32768,
             bool opened = true)
        : world_(world), urids_(world.urids()), in_(8192 / 8 + 1), out_(out_capacity / 8 + 1),
          notify_(8192 / 8 + 1), out_capacity_(out_capacity) {
        features_[0] = {LV2_URID__map, &urids_.map_feature};
        features_[1] = {LV2_URID__unmap, &urids_.unmap_feature};
        features_[2] = {LV2_WORKER__schedule, &schedule_};
        features_[3] = {LV2_LOG__log, &log_};
        for (size_t i = 0; i < std::size(features_); ++i)
            feature_list_[i] = &features_[i];
        feature_list_[std::size(features_)] = nullptr;
        midi_type_ = urids_.map(LV2_MIDI__MidiEvent);
        sequence_type_ = urids_.map(LV2_ATOM__Sequence);
        object_type_ = urids_.map(LV2_ATOM__Object);
        path_type_ = urids_.map(LV2_ATOM__Path);
        lv2_atom_forge_init(&forge_, &urids_.map_feature);
        instance_ = lilv_plugin_instantiate(world.plugin(), rate, feature_list_);
        if (!instance_)
            return;
        worker_ = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
        const uint32_t ports = lilv_plugin_get_num_ports(world.plugin());
        controls_.assign(ports, 0.f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(world.plugin(), nullptr, nullptr, defaults.data());
        LilvNode* control_class = lilv_new_uri(world.get(), LV2_CORE__ControlPort);
        for (uint32_t p = 0; p < ports; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(world.plugin(), p);
            const std::string symbol =
                lilv_node_as_string(lilv_port_get_symbol(world.plugin(), port));
            symbols_[symbol] = p;
            if (lilv_port_is_a(world.plugin(), port, control_class)) {
                controls_[p] = defaults[p];
                lilv_instance_connect_port(instance_, p, &controls_[p]);
            } else if (symbol == "midi_in") {
                lilv_instance_connect_port(instance_, p, in_.data());
            } else if (symbol == "led_out") {
                lilv_instance_connect_port(instance_, p, out_.data());
            } else if (symbol == "notify") {
                lilv_instance_connect_port(instance_, p, notify_.data());
            }
        }
        lilv_node_free(control_class);
        lilv_instance_activate(instance_);
        if (opened)
            opening_ = run({});
    }
    ~plugin_t() {
        if (instance_) {
            lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
    }
    plugin_t(const plugin_t&) = delete;
    plugin_t& operator=(const plugin_t&) = delete;

    bool ok() const { return instance_ != nullptr; }
    const std::vector<event_t>& opening() const { return opening_; }
    void reactivate() {
        lilv_instance_deactivate(instance_);
        lilv_instance_activate(instance_);
    }
    void set(const std::string& symbol, float value) { controls_.at(symbols_.at(symbol)) = value; }
    float get(const std::string& symbol) const { return controls_.at(symbols_.at(symbol)); }

    // A settings file chosen in the host's file chooser, and the host asking which one is in
    // use: a patch message at frame 0 of the next cycle.
    void choose_settings_file(const std::string& path) { patches_.push_back(path); }
    void ask_settings_file() { patches_.push_back(std::nullopt); }
    // Runs the work the plug-in scheduled, as the host's worker thread does; its answer reaches
    // the plug-in after the next cycle. Whether there was any.
    bool work() {
        if (!job_size_)
            return false;
        const uint32_t size = job_size_;
        job_size_ = 0;
        worker_->work(
            lilv_instance_get_handle(instance_),
            [](LV2_Worker_Respond_Handle h, uint32_t answer_size, const void* data) {
                auto* self = static_cast<plugin_t*>(h);
                if (answer_size > self->answer_.size() || self->answer_size_)
                    return LV2_WORKER_ERR_NO_SPACE;
                std::memcpy(self->answer_.data(), data, answer_size);
                self->answer_size_ = answer_size;
                return LV2_WORKER_SUCCESS;
            },
            this, size, job_.data());
        return true;
    }
    bool work_pending() const { return job_size_ != 0; }
    // The settings file the plug-in last reported on its notify port, if it reported one.
    const std::optional<std::string>& notified() const { return notified_; }
    // What the plug-in logged.
    const std::vector<std::string>& log() const { return log_lines_; }

    // One cycle of frames with the given input; returns the output's MIDI events.
    std::vector<event_t> run(const std::vector<event_t>& input, std::uint32_t frames = 256) {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(in_.data());
        seq->atom.type = sequence_type_;
        seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq->body.unit = 0;
        seq->body.pad = 0;
        for (const std::optional<std::string>& path : patches_)
            append_patch(seq, path);
        patches_.clear();
        for (const event_t& e : input) {
            struct {
                LV2_Atom_Event head;
                std::uint8_t bytes[64];
            } ev{};
            ev.head.time.frames = e.frame;
            ev.head.body.type = midi_type_;
            ev.head.body.size = std::uint32_t(e.bytes.size());
            std::memcpy(ev.bytes, e.bytes.data(), e.bytes.size());
            lv2_atom_sequence_append_event(seq, std::uint32_t(in_.size() * 8), &ev.head);
        }
        auto* out = reinterpret_cast<LV2_Atom_Sequence*>(out_.data());
        out->atom.type = 0;
        out->atom.size = std::uint32_t(out_capacity_ - sizeof(LV2_Atom));
        auto* notify = reinterpret_cast<LV2_Atom_Sequence*>(notify_.data());
        notify->atom.type = 0;
        notify->atom.size = std::uint32_t(notify_.size() * 8 - sizeof(LV2_Atom));
        lilv_instance_run(instance_, frames);
        if (answer_size_) {
            worker_->work_response(lilv_instance_get_handle(instance_), answer_size_,
                                   answer_.data());
            answer_size_ = 0;
        }
        read_notify(notify);
        std::vector<event_t> got;
        if (out->atom.type != sequence_type_)
            return got;
        LV2_ATOM_SEQUENCE_FOREACH(out, ev) {
            if (ev->body.type != midi_type_)
                continue;
            const auto* b = reinterpret_cast<const std::uint8_t*>(ev + 1);
            got.push_back({ev->time.frames, bytes_t(b, b + ev->body.size)});
        }
        return got;
    }

    // The plug-in's own state interface, given settings text as the host would.
    LV2_State_Status restore_settings(const std::string& json) {
        const auto* iface = static_cast<const LV2_State_Interface*>(
            lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
        struct given_t {
            LV2_URID key, type;
            const std::string* text;
        } given{urids_.map(settings_uri), urids_.map(LV2_ATOM__String), &json};
        auto retrieve = [](LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type,
                           uint32_t* flags) -> const void* {
            auto* g = static_cast<given_t*>(h);
            if (key != g->key)
                return nullptr;
            *size = g->text->size() + 1;
            *type = g->type;
            *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            return g->text->c_str();
        };
        return iface->restore(lilv_instance_get_handle(instance_), retrieve, &given, 0,
                              feature_list_);
    }

    // The instance's state, controls included, as lilv takes it.
    LilvState* save_state() {
        return lilv_state_new_from_instance(
            world_.plugin(), instance_, &urids_.map_feature, nullptr, nullptr, nullptr, nullptr,
            [](const char* symbol, void* self, uint32_t* size, uint32_t* type) -> const void* {
                auto* p = static_cast<plugin_t*>(self);
                *size = sizeof(float);
                *type = p->urids_.map(LV2_ATOM__Float);
                return &p->controls_.at(p->symbols_.at(symbol));
            },
            this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, feature_list_);
    }
    void restore_state(const LilvState* state) {
        lilv_state_restore(
            state, instance_,
            [](const char* symbol, void* self, const void* value, uint32_t size, uint32_t type) {
                auto* p = static_cast<plugin_t*>(self);
                if (size == sizeof(float) && type == p->urids_.map(LV2_ATOM__Float))
                    p->controls_.at(p->symbols_.at(symbol)) = *static_cast<const float*>(value);
            },
            this, 0, feature_list_);
    }
    urid_map_t& urids() { return urids_; }

private:
    void append_patch(LV2_Atom_Sequence* seq, const std::optional<std::string>& path) {
        std::array<std::uint8_t, 8192> buffer{};
        lv2_atom_forge_set_buffer(&forge_, buffer.data(), buffer.size());
        LV2_Atom_Forge_Frame frame;
        auto* head = reinterpret_cast<LV2_Atom_Event*>(buffer.data());
        lv2_atom_forge_frame_time(&forge_, 0);
        lv2_atom_forge_object(&forge_, &frame, 0,
                              urids_.map(path ? LV2_PATCH__Set : LV2_PATCH__Get));
        lv2_atom_forge_key(&forge_, urids_.map(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge_, urids_.map(settings_file_uri));
        if (path) {
            lv2_atom_forge_key(&forge_, urids_.map(LV2_PATCH__value));
            lv2_atom_forge_path(&forge_, path->c_str(), std::uint32_t(path->size()));
        }
        lv2_atom_forge_pop(&forge_, &frame);
        lv2_atom_sequence_append_event(seq, std::uint32_t(in_.size() * 8), head);
    }

    void read_notify(const LV2_Atom_Sequence* notify) {
        if (notify->atom.type != sequence_type_)
            return;
        LV2_ATOM_SEQUENCE_FOREACH(notify, ev) {
            if (ev->body.type != object_type_)
                continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get(object, urids_.map(LV2_PATCH__value), &value, 0);
            if (object->body.otype == urids_.map(LV2_PATCH__Set) && value &&
                value->type == path_type_)
                notified_ = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
        }
    }

    static int log_vprintf(LV2_Log_Handle h, LV2_URID, const char* format, va_list args) {
        char line[4096];
        const int n = std::vsnprintf(line, sizeof(line), format, args);
        static_cast<plugin_t*>(h)->log_lines_.emplace_back(line);
        return n;
    }
    static int log_printf(LV2_Log_Handle h, LV2_URID type, const char* format, ...) {
        va_list args;
        va_start(args, format);
        const int n = log_vprintf(h, type, format, args);
        va_end(args);
        return n;
    }

    world_t& world_;
    urid_map_t& urids_;
    // Called from run(): keeps the one job the plug-in has in flight in memory of its own.
    LV2_Worker_Schedule schedule_{
        this, [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
            auto* self = static_cast<plugin_t*>(h);
            if (size > self->job_.size() || self->job_size_)
                return LV2_WORKER_ERR_NO_SPACE;
            std::memcpy(self->job_.data(), data, size);
            self->job_size_ = size;
            return LV2_WORKER_SUCCESS;
        }};
    LV2_Log_Log log_{this, &plugin_t::log_printf, &plugin_t::log_vprintf};
    LV2_Feature features_[4];
    const LV2_Feature* feature_list_[5];
    LV2_URID midi_type_ = 0, sequence_type_ = 0, object_type_ = 0, path_type_ = 0;
    LV2_Atom_Forge forge_{};
    LilvInstance* instance_ = nullptr;
    const LV2_Worker_Interface* worker_ = nullptr;
    std::vector<std::uint64_t> in_, out_, notify_; // 8-byte aligned atom buffers
    std::uint32_t out_capacity_;
    std::vector<float> controls_;
    std::map<std::string, uint32_t> symbols_;
    std::vector<event_t> opening_;
    std::vector<std::optional<std::string>> patches_;
    std::array<std::uint8_t, 8192> job_{};
    uint32_t job_size_ = 0;
    std::array<std::uint8_t, 256> answer_{};
    uint32_t answer_size_ = 0;
    std::optional<std::string> notified_;
    std::vector<std::string> log_lines_;
};

} // namespace lv2test

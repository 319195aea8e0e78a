#pragma once
// An LV2 host in the test's process, through lilv: loads the bundle from the build tree, runs
// cycles with MIDI events at frames, returns the MIDI events of the LED output, and saves and
// restores the plug-in's state.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lv2test {

inline constexpr const char* plugin_uri = "urn:keyglow:lv2:keyglow";
inline constexpr const char* settings_uri = "urn:keyglow:lv2:keyglow#settings";

using bytes_t = std::vector<std::uint8_t>;

struct event_t {
    std::int64_t frame;
    bytes_t bytes;
    friend bool operator==(const event_t&, const event_t&) = default;
};

class urid_map_t {
public:
    LV2_URID map(const char* uri) {
        auto [it, added] = ids_.try_emplace(uri, LV2_URID(ids_.size() + 1));
        if (added)
            uris_.push_back(it->first);
        return it->second;
    }
    const char* unmap(LV2_URID id) const {
        return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr;
    }
    LV2_URID_Map map_feature{this, [](LV2_URID_Map_Handle h, const char* uri) {
                                 return static_cast<urid_map_t*>(h)->map(uri);
                             }};
    LV2_URID_Unmap unmap_feature{this, [](LV2_URID_Unmap_Handle h, LV2_URID id) {
                                     return static_cast<urid_map_t*>(h)->unmap(id);
                                 }};

private:
    std::map<std::string, LV2_URID> ids_;
    std::vector<std::string> uris_;
};

class world_t {
public:
    world_t() : world_(lilv_world_new()) {
        LilvNode* bundle = lilv_new_file_uri(world_, nullptr, KEYGLOW_LV2_BUNDLE "/");
        lilv_world_load_bundle(world_, bundle);
        lilv_node_free(bundle);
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
    plugin_t(world_t& world, double rate = 48000, std::uint32_t out_capacity = 32768)
        : world_(world), urids_(world.urids()), in_(8192 / 8 + 1), out_(out_capacity / 8 + 1),
          out_capacity_(out_capacity) {
        features_[0] = {LV2_URID__map, &urids_.map_feature};
        features_[1] = {LV2_URID__unmap, &urids_.unmap_feature};
        feature_list_[0] = &features_[0];
        feature_list_[1] = &features_[1];
        feature_list_[2] = nullptr;
        midi_type_ = urids_.map(LV2_MIDI__MidiEvent);
        sequence_type_ = urids_.map(LV2_ATOM__Sequence);
        instance_ = lilv_plugin_instantiate(world.plugin(), rate, feature_list_);
        if (!instance_)
            return;
        const uint32_t ports = lilv_plugin_get_num_ports(world.plugin());
        controls_.assign(ports, 0.f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(world.plugin(), nullptr, nullptr, defaults.data());
        for (uint32_t p = 0; p < ports; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(world.plugin(), p);
            symbols_[lilv_node_as_string(lilv_port_get_symbol(world.plugin(), port))] = p;
            if (p >= 2) {
                controls_[p] = defaults[p];
                lilv_instance_connect_port(instance_, p, &controls_[p]);
            }
        }
        lilv_instance_connect_port(instance_, 0, in_.data());
        lilv_instance_connect_port(instance_, 1, out_.data());
        lilv_instance_activate(instance_);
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
    void reactivate() {
        lilv_instance_deactivate(instance_);
        lilv_instance_activate(instance_);
    }
    void set(const std::string& symbol, float value) { controls_.at(symbols_.at(symbol)) = value; }
    float get(const std::string& symbol) const { return controls_.at(symbols_.at(symbol)); }

    // One cycle of frames with the given input; returns the output's MIDI events.
    std::vector<event_t> run(const std::vector<event_t>& input, std::uint32_t frames = 256) {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(in_.data());
        seq->atom.type = sequence_type_;
        seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq->body.unit = 0;
        seq->body.pad = 0;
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
        out->atom.size = out_capacity_ - sizeof(LV2_Atom);
        lilv_instance_run(instance_, frames);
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
    world_t& world_;
    urid_map_t& urids_;
    LV2_Feature features_[2];
    const LV2_Feature* feature_list_[3];
    LV2_URID midi_type_ = 0, sequence_type_ = 0;
    LilvInstance* instance_ = nullptr;
    std::vector<std::uint64_t> in_, out_; // 8-byte aligned atom buffers
    std::uint32_t out_capacity_;
    std::vector<float> controls_;
    std::map<std::string, uint32_t> symbols_;
};

} // namespace lv2test

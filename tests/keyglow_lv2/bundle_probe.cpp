// A host of lilv alone for the plug-in in whatever folders LV2_PATH names: loads every bundle
// there, makes an instance, plays a note through it and prints the LED messages of that cycle,
// one a line in hex, after the path of the binary it loaded. Exits 0 when the note's key lit and
// nothing of ours came from outside the bundle's folder. It links nothing of ours, so the
// plug-in has to bring everything it needs.
#include <lilv/lilv.h>
#include <link.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One table for the whole process: the plug-in's lookups and main's own go through it, so both
// sides use the same number for a URI.
std::map<std::string, LV2_URID> ids;

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
    // The first URI gets 1, the next 2, and a known one keeps its number. Counting from 1 leaves
    // out 0, which LV2 reserves for a failed mapping.
    return ids.try_emplace(uri, LV2_URID(ids.size() + 1)).first->second;
}

// Our libraries loaded into the process from outside folder: a bundle that leans on an install.
std::vector<std::string> ours_outside(const std::string& folder) {
    // The callback is a C function pointer, so its lambda can capture nothing; the folder and the
    // list of paths reach it through the data pointer instead.
    struct found_t {
        const std::string& folder;
        std::vector<std::string> paths;
    } found{folder, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* f = static_cast<found_t*>(data);
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            const bool ours = path.find("libtav") != std::string::npos ||
                              path.find("libplg_keyglow") != std::string::npos;
            // rfind with position 0 looks only at the start of the path. The folder ends in a
            // slash, so a neighbour whose name merely begins the same does not count as inside.
            if (ours && path.rfind(f->folder, 0) != 0)
                f->paths.push_back(path);
            // Zero tells dl_iterate_phdr to go on; any other value would end the walk at this
            // library.
            return 0;
        },
        &found);
    return found.paths;
}

} // namespace

int main() {
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, "urn:keyglow:lv2:keyglow");
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    if (!plugin) {
        std::fprintf(stderr, "bundle_probe: no urn:keyglow:lv2:keyglow in LV2_PATH\n");
        return 1;
    }
    // The parsed path is allocated by lilv and must go back through lilv_free, which is done once
    // the folder has been copied out of it.
    char* binary =
        lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin)), nullptr);
    std::printf("binary %s\n", binary);
    const std::string folder = std::string(binary).substr(0, std::string(binary).rfind('/') + 1);
    lilv_free(binary);

    LV2_URID_Map map{nullptr, map_uri};
    const LV2_Feature map_feature{LV2_URID__map, &map};
    const LV2_Feature* features[] = {&map_feature, nullptr};
    LilvInstance* instance = lilv_plugin_instantiate(plugin, 48000, features);
    if (!instance) {
        std::fprintf(stderr, "bundle_probe: the plug-in did not instantiate\n");
        return 1;
    }
    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    // Starts as each control's default value. The instance gets pointers into this vector, so it
    // must not grow or go away while the instance is in use.
    std::vector<float> controls(ports);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, controls.data());
    // Atoms need 8-byte alignment, hence the 64-bit elements: 1024 of them are 8192 bytes.
    std::vector<uint64_t> in(1024), out(4096), notify(1024);
    LilvNode* control_class = lilv_new_uri(world, LV2_CORE__ControlPort);
    for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        // Ports are told apart by class and symbol, not by index, so their order in the plug-in's
        // description does not matter here.
        if (lilv_port_is_a(plugin, port, control_class))
            lilv_instance_connect_port(instance, p, &controls[p]);
        else if (symbol == "midi_in")
            lilv_instance_connect_port(instance, p, in.data());
        else if (symbol == "led_out")
            lilv_instance_connect_port(instance, p, out.data());
        else if (symbol == "notify")
            lilv_instance_connect_port(instance, p, notify.data());
    }
    lilv_node_free(control_class);
    lilv_instance_activate(instance);
    bool alone = true;
    // Looked up only now because the plug-in's binary and what it links are loaded by
    // instantiation. A finding is remembered rather than returned, so the note is still tried and
    // both results are reported.
    for (const std::string& path : ours_outside(folder)) {
        std::fprintf(stderr, "bundle_probe: loaded %s from outside the bundle\n", path.c_str());
        alone = false;
    }

    const LV2_URID sequence = map_uri(nullptr, LV2_ATOM__Sequence);
    const LV2_URID midi = map_uri(nullptr, LV2_MIDI__MidiEvent);
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(in.data());
    // An empty sequence already counts its 8-byte body header. Appending the note adds 16 bytes of
    // event header and 3 of MIDI, padded to 24, which makes the size 32.
    seq->atom = {sizeof(LV2_Atom_Sequence_Body), sequence};
    seq->body = {0, 0};
    // The MIDI bytes must follow the event header directly, as they do in a sequence. The zeroed
    // header puts the note at frame 0 of the cycle.
    struct {
        LV2_Atom_Event head;
        uint8_t bytes[8];
    } note{};
    note.head.body = {3, midi};
    note.bytes[0] = 0x90;
    note.bytes[1] = 60;
    note.bytes[2] = 100;
    lv2_atom_sequence_append_event(seq, uint32_t(in.size() * 8), &note.head);
    auto* led = reinterpret_cast<LV2_Atom_Sequence*>(out.data());
    // Before a run, the size of an output atom tells the plug-in how much room it has: 32768 bytes
    // less the 8 of the atom header. The plug-in replaces it with the size it wrote, which the
    // loop below relies on.
    led->atom.size = uint32_t(out.size() * 8 - sizeof(LV2_Atom));
    auto* notes = reinterpret_cast<LV2_Atom_Sequence*>(notify.data());
    notes->atom.size = uint32_t(notify.size() * 8 - sizeof(LV2_Atom));
    lilv_instance_run(instance, 256);

    bool lit = false;
    LV2_ATOM_SEQUENCE_FOREACH(led, ev) {
        const auto* b = reinterpret_cast<const uint8_t*>(ev + 1);
        for (uint32_t i = 0; i < ev->body.size; ++i)
            std::printf("%s%02x", i ? " " : "", b[i]);
        std::printf("\n");
        // The size is tested first, so shorter events are not read past their end. The expected
        // line is "90 3c 01": note 60 in color 1.
        lit = lit || (ev->body.size == 3 && b[0] == 0x90 && b[1] == 60 && b[2] == 1);
    }
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_world_free(world);
    if (!lit)
        std::fprintf(stderr, "bundle_probe: the note lit no key\n");
    return lit && alone ? 0 : 1;
}

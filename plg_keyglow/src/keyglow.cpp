#include "keyglow.h"

#include "tavcross/tavc_log.h"
#include "tavw/tavw_runtime.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace keyglow_plg {

namespace {

const unsigned color_green = 1;
const unsigned color_orange = 2;
const unsigned color_red = 3;

// A colour-enable map read through its subscript, remembering the last colour asked for: map
// entries stay where they are, so the remembered value is the one the subscript would give.
class enable_lookup_t {
public:
    explicit enable_lookup_t(std::map<unsigned, bool>& map) : map_(map) {}
    bool operator()(unsigned color) TAVC_REALTIME {
        if (!value_ || color != color_) {
            // The colour's first lookup makes its entry.
            value_ = &TAVC_ALLOWED_BLOCKING(map_[color]);
            color_ = color;
        }
        return *value_;
    }

private:
    std::map<unsigned, bool>& map_;
    unsigned color_ = 0;
    bool* value_ = nullptr;
};

// The sources in the order the levels consult them. Levels 1 to 3 consult the sources whose
// priority is at most the level, in the order MIDI, direct notes, direct keys; so a key shows the
// first enabled, non-zero colour in the order of (priority, that fixed order), and the sources a
// key's resolution reads are exactly those before its winner in that order. A priority of 0 acts
// like 1; a source above 3 is never consulted.
struct source_t {
    std::map<unsigned, unsigned>* colors;
    std::map<unsigned, bool>* enables;
    unsigned prio;
    unsigned** slots;
};

unsigned consult_order(keyglow_t::impl_t& agent, source_t (&order)[3]) {
    const source_t all[3] = {{&agent.color_for_keys_from_midi_, &agent.enable_midi_for_color_,
                              agent.midi_prio_, agent.midi_slots_.data()},
                             {&agent.color_for_keys_from_direct_notes_,
                              &agent.enable_direct_notes_for_color_, agent.direct_notes_prio_,
                              agent.direct_note_slots_.data()},
                             {&agent.direct_keys_, &agent.enable_direct_keys_for_color_,
                              agent.direct_keys_prio_, agent.direct_key_slots_.data()}};
    auto level = [](unsigned prio) { return prio < 1 ? 1u : prio; };
    unsigned count = 0;
    for (const source_t& s : all)
        if (s.prio <= 3)
            order[count++] = s;
    for (unsigned i = 1; i < count; ++i)
        for (unsigned j = i; j > 0 && level(order[j].prio) < level(order[j - 1].prio); --j)
            std::swap(order[j], order[j - 1]);
    return count;
}

// One source's turn over the keys still without a colour (open, count of them); the keys it
// lights leave the list. A key met for the first time is looked up by
// subscript, inserting its entry as the resolution rule's lookup does; after that its slot holds
// the entry.
void consult(const source_t& source, unsigned char* shown, unsigned* open,
             unsigned& count) TAVC_REALTIME {
    std::map<unsigned, unsigned>& colors = *source.colors;
    unsigned** slots = source.slots;
    enable_lookup_t enabled(*source.enables);
    unsigned still = 0;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned key = open[i];
        unsigned* entry = slots[key - 1];
        if (!entry) {
            entry = &TAVC_ALLOWED_BLOCKING(colors[key]);
            slots[key - 1] = entry;
        }
        const unsigned c = *entry;
        if (enabled(c) && c) // the enable is read for colour 0 too, as a lookup would
            // A matrix byte carries the colour's low 8 bits.
            shown[key - 1] = static_cast<unsigned char>(c);
        else
            open[still++] = key;
    }
    count = still;
}

class keyglow_wire_t : public simpleagent_wire_t {
public:
    keyglow_wire_t(keyglow_t::impl_t* impl, const tavw::event_data_source_t& source,
                   unsigned key_count);
    ~keyglow_wire_t() override;

    void process(unsigned signal, const tavw::data_nb_t& data,
                 unsigned long long time) TAVC_REALTIME override;
    void refresh_led_matrix() TAVC_REALTIME;
    void send_led_matrix() TAVC_REALTIME;

    unsigned char* led_matrix_;
    unsigned led_matrix_size_;

private:
    // Working space of a refresh: the new matrix, and the keys still without a colour. From the
    // non-blocking allocator, made with the wire.
    unsigned char* shown_;
    unsigned* open_;
    // The agent's change counter when this wire's matrix was last resolved.
    uint64_t refreshed_at_ = 0;
};

keyglow_wire_t::keyglow_wire_t(keyglow_t::impl_t* impl, const tavw::event_data_source_t& source,
                               unsigned key_count)
    : simpleagent_wire_t(impl, source, 1), led_matrix_(nullptr), led_matrix_size_(key_count),
      shown_(nullptr), open_(nullptr) {
    tavc::logmsg() << "enter "
                   << "keyglow_wire_t constructor";
    led_matrix_ = new unsigned char[led_matrix_size_]();
    shown_ = static_cast<unsigned char*>(tavc::nb_malloc(2, led_matrix_size_));
    open_ = static_cast<unsigned*>(tavc::nb_malloc(2, sizeof(unsigned) * led_matrix_size_));
}

keyglow_wire_t::~keyglow_wire_t() {
    tavc::logmsg() << "enter "
                   << "keyglow_wire_t destructor";
    delete[] led_matrix_;
    tavc::nb_free(shown_);
    tavc::nb_free(open_);
    shown_ = nullptr;
    open_ = nullptr;
    // The skeleton's teardown follows; a refresh reaching this wire meanwhile finds no keys.
    led_matrix_ = nullptr;
    led_matrix_size_ = 0;
}

void keyglow_wire_t::process(unsigned signal, const tavw::data_nb_t& data,
                             unsigned long long time) TAVC_REALTIME {
    // Trace lines are allowed steps (keyglow.h), here and in the rest of the input path.
    TAVC_ALLOWED_BLOCKING(tavc::logmsg() << "enter "
                                         << "keyglow_wire_t process";
                          tavc::logmsg() << "input_signal" << signal << " timestamp: " << time;)
    // Anything but a blob has no bytes to trace or read.
    const unsigned length = data.as_bloblen();
    const unsigned char* bytes = length ? data.as_blob() : nullptr;
    for (unsigned i = 0; i < length; ++i)
        TAVC_ALLOWED_BLOCKING(tavc::logmsg() << "data[" << i << "]: " << unsigned(bytes[i]);)
    if (signal != 1 || length == 0)
        return;

    const unsigned char status = bytes[0];
    const bool note_on_status = (status & 0xf0) == 0x90;
    if (!note_on_status && (status & 0xf0) != 0x80)
        return;
    // A note message cut short is ignored rather than read past its end. The velocity matters
    // only to a note-on, so a note-off of status and note alone is whole.
    if (length < 2 || (note_on_status && length < 3))
        return;

    auto* agent = static_cast<keyglow_t::impl_t*>(root_);
    const unsigned channel = (status & 0x0f) + 1u;
    const unsigned note = bytes[1] + 1u;
    const bool on = note_on_status && bytes[2] != 0;
    // A held note's record is a node of the ordinary allocator: a note-on makes it, a note-off
    // frees it.
    if (on)
        TAVC_ALLOWED_BLOCKING(agent->active_notes_.add(note, channel);)
    else
        TAVC_ALLOWED_BLOCKING(agent->active_notes_.remove(note, channel);)

    if (agent->refresh_color_for_keys_from_midi(agent->transpose(note), channel, on))
        refresh_led_matrix();
}

void keyglow_wire_t::refresh_led_matrix() TAVC_REALTIME {
    TAVC_ALLOWED_BLOCKING(tavc::logmsg() << "enter "
                                         << "keyglow_wire_t refresh_led_matrix";)
    if (led_matrix_size_ == 0)
        return;
    auto& agent = *static_cast<keyglow_t::impl_t*>(root_);
    const unsigned keys = led_matrix_size_;
    unsigned char* shown = shown_;
    unsigned open = 0;
    const uint64_t since = refreshed_at_;
    refreshed_at_ = agent.changes_;
    if (agent.all_changed_at_ > since || !agent.enable_ || agent.changes_ - since > keys) {
        std::memset(shown, 0, keys);
        for (unsigned key = 1; key <= keys; ++key)
            open_[open++] = key;
    } else {
        // A key whose inputs did not change shows what it showed; the others are resolved
        // again, reading the same entries a whole refresh would read for them. A key marked
        // more than once counts at its last mark.
        std::memcpy(shown, led_matrix_, keys);
        for (uint64_t change = since + 1; change <= agent.changes_; ++change) {
            const unsigned key = agent.recent_changes_[change % keys];
            if (agent.key_changed_at_[key - 1] == change) {
                shown[key - 1] = 0;
                open_[open++] = key;
            }
        }
        if (open == 0)
            return;
    }
    // With the master switch off every key shows 0 and no source is read.
    if (agent.enable_) {
        source_t order[3];
        const unsigned sources = consult_order(agent, order);
        for (unsigned i = 0; i < sources && open > 0; ++i)
            consult(order[i], shown, open_, open);
    }
    if (std::memcmp(shown, led_matrix_, keys) == 0)
        return;
    std::memcpy(led_matrix_, shown, keys);
    send_led_matrix();
}

void keyglow_wire_t::send_led_matrix() TAVC_REALTIME {
    TAVC_ALLOWED_BLOCKING(tavc::logmsg() << "enter "
                                         << "keyglow_wire_t send_led_matrix";)
    unsigned char* bytes = nullptr;
    tavw::data_nb_t blob = tavw::makeblob_nb_ex(2, 0, led_matrix_size_, &bytes);
    std::memcpy(bytes, led_matrix_, led_matrix_size_);
    // The handle to the queue goes at the end of the statement. Its release is a virtual call the
    // check cannot follow, and it never frees: the output buffer holds the queue too.
    TAVC_ALLOWED_BLOCKING(output_buffer_.signal(1).write_fast(blob);)
}

} // namespace

// ----- held notes -----

held_notes_t::held_notes_t()
    : head_{&head_, &head_, 0, {0, 0}}, newest_(max_note * channel_count, nullptr) {}

held_notes_t::~held_notes_t() {
    for (node_t* n = head_.next; n != &head_;)
        delete std::exchange(n, n->next);
}

void held_notes_t::add(unsigned note, unsigned channel) {
    node_t*& newest = newest_of(note, channel);
    if (newest) {
        // Struck again while held: the record moves to the end, so that the list stays bounded
        // by the notes and channels however often they are struck.
        node_t* n = newest;
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->prev = head_.prev;
        n->next = &head_;
        n->arrival = ++arrivals_;
        head_.prev->next = n;
        head_.prev = n;
        return;
    }
    auto* n = new node_t{head_.prev, &head_, ++arrivals_, {note, channel}};
    head_.prev->next = n;
    head_.prev = n;
    newest = n;
    channels_[note - 1] |= 1u << (channel - 1);
    notes_[(note - 1) / 64] |= uint64_t(1) << ((note - 1) % 64);
    ++size_;
}

void held_notes_t::remove(unsigned note, unsigned channel) {
    if (node_t* n = std::exchange(newest_of(note, channel), nullptr)) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        --size_;
        delete n;
    }
    if ((channels_[note - 1] &= ~(1u << (channel - 1))) == 0)
        notes_[(note - 1) / 64] &= ~(uint64_t(1) << ((note - 1) % 64));
}

std::pair<unsigned, uint64_t> held_notes_t::newest(unsigned note) const {
    unsigned channel = 0;
    uint64_t arrival = 0;
    for (uint32_t bits = channels_[note - 1]; bits; bits &= bits - 1) {
        const unsigned c = unsigned(__builtin_ctz(bits)) + 1;
        const uint64_t a = newest_[(note - 1) * channel_count + c - 1]->arrival;
        if (a > arrival) {
            arrival = a;
            channel = c;
        }
    }
    return {channel, arrival};
}

// ----- lighting state -----

keyglow_t::impl_t::impl_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& cookie,
                          const unsigned& count)
    : simpleagent_impl_t(domain, cookie, "key glow"), key_count_(count), transpose_(0),
      enable_(true), midi_prio_(1), direct_notes_prio_(2), direct_keys_prio_(3), midi_slots_(count),
      direct_note_slots_(count), direct_key_slots_(count), key_changed_at_(count, 0),
      recent_changes_(count, 0) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t constructor";
    for (auto* enables :
         {&enable_direct_keys_for_color_, &enable_direct_notes_for_color_, &enable_midi_for_color_})
        for (unsigned color : {color_green, color_orange, color_red})
            (*enables)[color] = true;
}

keyglow_t::impl_t::~impl_t() {
    // The members go before the root part that would close the wires: close them first, on the
    // fast thread, so that no tick or input callback reads a member that is being destroyed.
    tavw::tsd_fastcall(&impl_t::shutdown_static, this, nullptr);
}

void keyglow_t::impl_t::shutdown() {
    // A dead root resolves no cookie and makes create_wire refuse, and with the upstream link cut
    // no root callback arrives: no new input reaches us.
    tracked_invalidate();
    detach_upstream();
    last_wire_.clear();
    invalidate();
}

int keyglow_t::impl_t::shutdown_static(void* self, void*) {
    static_cast<impl_t*>(self)->shutdown();
    return 0;
}

simpleagent_wire_t* keyglow_t::impl_t::create_wire(const tavw::event_data_source_t& source) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t create_wire";
    if (!tracked_alive())
        return nullptr;
    return new keyglow_wire_t(this, source, key_count_);
}

void keyglow_t::impl_t::forget_key_slots() {
    for (auto* slots : {&midi_slots_, &direct_note_slots_, &direct_key_slots_})
        std::fill(slots->begin(), slots->end(), nullptr);
    all_keys_changed();
}

// ----- colour resolution -----

unsigned keyglow_t::impl_t::transpose(unsigned note) TAVC_REALTIME {
    TAVC_ALLOWED_BLOCKING(tavc::logmsg() << "enter "
                                         << "keyglow_t::impl_t transpose";)
    return moved(note);
}

unsigned keyglow_t::impl_t::moved(unsigned note) const TAVC_REALTIME {
    const unsigned sum = note + static_cast<unsigned>(transpose_);
    return sum < 128 ? sum : 0;
}

bool keyglow_t::impl_t::refresh_color_for_keys_from_midi(unsigned note, unsigned channel,
                                                         bool on) TAVC_REALTIME {
    TAVC_ALLOWED_BLOCKING(tavc::logmsg() << "enter "
                                         << "keyglow_t::impl_t refresh_color_for_keys_from_midi";)
    // The first lookup of a channel, a note or a key makes its map entry.
    const unsigned color = on ? TAVC_ALLOWED_BLOCKING(channel_colors_[channel]) : 0;
    bool changed = false;
    for (unsigned key : TAVC_ALLOWED_BLOCKING(keys_for_note_[note])) {
        unsigned& current = TAVC_ALLOWED_BLOCKING(color_for_keys_from_midi_[key]);
        if (current != color) {
            current = color;
            changed = true;
            key_changed(key);
        }
    }
    return changed;
}

bool keyglow_t::impl_t::refresh_color_for_keys_from_direct_note(unsigned note, unsigned color) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t refresh_color_for_keys_from_direct_note";
    bool changed = false;
    for (unsigned key : keys_for_note_[note]) {
        unsigned& current = color_for_keys_from_direct_notes_[key];
        if (current != color) {
            current = color;
            changed = true;
            key_changed(key);
        }
    }
    return changed;
}

// Refreshing each record in turn sets a key in its list to each record's channel colour: it
// ends in the newest record's, and it changes on the way unless every record's colour is the one
// it holds. The records of different transposed notes reach different keys, since a key is in
// one note's list; only note 0 gathers several notes. So one step a note gives what the walk
// over the records gives, reading and making the same map entries.
bool keyglow_t::impl_t::reapply_held_notes() {
    tavc::log_repeat({"enter keyglow_t::impl_t transpose",
                      "enter keyglow_t::impl_t refresh_color_for_keys_from_midi"},
                     active_notes_.size());
    bool changed = false;
    uint32_t out_of_range = 0;
    std::pair<unsigned, uint64_t> newest_out_of_range{0, 0};
    active_notes_.for_each_note([&](unsigned note) {
        const uint32_t channels = active_notes_.channels_of(note);
        const auto newest = active_notes_.newest(note);
        if (const unsigned key_note = moved(note)) {
            changed |= apply_records(key_note, channels, newest.first);
            return;
        }
        out_of_range |= channels;
        if (newest.second > newest_out_of_range.second)
            newest_out_of_range = newest;
    });
    if (out_of_range)
        changed |= apply_records(0, out_of_range, newest_out_of_range.first);
    return changed;
}

bool keyglow_t::impl_t::apply_records(unsigned note, uint32_t channels, unsigned newest) {
    bool one_color = true;
    unsigned first = 0;
    for (uint32_t bits = channels; bits; bits &= bits - 1) {
        const unsigned color = channel_colors_[unsigned(__builtin_ctz(bits)) + 1];
        if (bits == channels)
            first = color;
        else if (color != first)
            one_color = false;
    }
    const unsigned last = channel_colors_[newest];
    bool changed = false;
    for (unsigned key : keys_for_note_[note]) {
        unsigned& current = color_for_keys_from_midi_[key];
        if (one_color && current == last)
            continue;
        current = last;
        changed = true;
        key_changed(key);
    }
    return changed;
}

void keyglow_t::impl_t::trigger_refresh_matrix() {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t trigger_refresh_matrix";
    if (auto wire = last_wire_.lock())
        static_cast<keyglow_wire_t*>(wire.get())->refresh_led_matrix();
}

// ----- settings -----

namespace {
template <class T> bool store_changed(T& slot, const T& value) {
    if (slot == value)
        return false;
    slot = value;
    return true;
}
} // namespace

void keyglow_t::impl_t::set_midi_prio(const unsigned& priority) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_midi_prio";
    if (store_changed(midi_prio_, priority)) {
        all_keys_changed();
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_direct_notes_prio(const unsigned& priority) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_direct_notes_prio";
    if (store_changed(direct_notes_prio_, priority)) {
        all_keys_changed();
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_direct_keys_prio(const unsigned& priority) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_direct_keys_prio";
    if (store_changed(direct_keys_prio_, priority)) {
        all_keys_changed();
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_enable(const bool& enabled) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_enable";
    if (store_changed(enable_, enabled)) {
        all_keys_changed();
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_key(const unsigned& key, const unsigned& color) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_key";
    if (store_changed(direct_keys_[key], color)) {
        key_changed(key);
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_enable_direct_keys_for_color(const unsigned& color,
                                                         const bool& enabled) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_enable_direct_keys_for_color";
    if (store_changed(enable_direct_keys_for_color_[color], enabled)) {
        all_keys_changed();
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_enable_direct_notes_for_color(const unsigned& color,
                                                          const bool& enabled) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_enable_direct_notes_for_color";
    if (store_changed(enable_direct_notes_for_color_[color], enabled)) {
        all_keys_changed();
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_enable_midi_for_color(const unsigned& color, const bool& enabled) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_enable_midi_for_color";
    if (store_changed(enable_midi_for_color_[color], enabled)) {
        all_keys_changed();
        trigger_refresh_matrix();
    }
}

void keyglow_t::impl_t::set_note(const unsigned& note, const unsigned& color) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_note";
    if (!store_changed(direct_notes_[note], color))
        return;
    if (refresh_color_for_keys_from_direct_note(transpose(note), color))
        trigger_refresh_matrix();
}

void keyglow_t::impl_t::set_channel_color(const unsigned& channel, const unsigned& color) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_channel_color";
    if (!store_changed(channel_colors_[channel], color))
        return;
    // Every held note is re-applied with its own channel, not only those on this channel.
    if (reapply_held_notes())
        trigger_refresh_matrix();
}

void keyglow_t::impl_t::set_transpose(const int& semitones) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_transpose";
    transpose_ = semitones;
    // The derived maps lose their entries; the direct keys keep theirs, and so their slots.
    std::fill(midi_slots_.begin(), midi_slots_.end(), nullptr);
    color_for_keys_from_midi_.clear();
    all_keys_changed();
    reapply_held_notes();
    std::fill(direct_note_slots_.begin(), direct_note_slots_.end(), nullptr);
    color_for_keys_from_direct_notes_.clear();
    for (const auto& [note, color] : direct_notes_)
        refresh_color_for_keys_from_direct_note(transpose(note), color);
    trigger_refresh_matrix();
}

void keyglow_t::impl_t::set_note_for_key(unsigned key, unsigned note, bool refresh) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_note_for_key";
    auto mapped = note_for_key_.find(key);
    if (mapped == note_for_key_.end() || mapped->second != note) {
        if (mapped != note_for_key_.end())
            keys_for_note_[mapped->second].remove(key);
        keys_for_note_[note].push_back(key);
        note_for_key_[key] = note;
    }
    if (refresh)
        set_transpose(transpose_);
}

// ----- fast-thread trampolines -----

int keyglow_t::impl_t::set_midi_prio_static(void* self, void* args) {
    const unsigned priority = *static_cast<const unsigned*>(args);
    static_cast<impl_t*>(self)->set_midi_prio(priority);
    return 0;
}

int keyglow_t::impl_t::set_direct_notes_prio_static(void* self, void* args) {
    const unsigned priority = *static_cast<const unsigned*>(args);
    static_cast<impl_t*>(self)->set_direct_notes_prio(priority);
    return 0;
}

int keyglow_t::impl_t::set_direct_keys_prio_static(void* self, void* args) {
    const unsigned priority = *static_cast<const unsigned*>(args);
    static_cast<impl_t*>(self)->set_direct_keys_prio(priority);
    return 0;
}

int keyglow_t::impl_t::set_enable_static(void* self, void* args) {
    // Read as a byte, zero or not, whatever bit pattern the caller's bool holds.
    const bool enabled = *static_cast<const unsigned char*>(args) != 0;
    static_cast<impl_t*>(self)->set_enable(enabled);
    return 0;
}

int keyglow_t::impl_t::set_transpose_static(void* self, void* args) {
    const int semitones = *static_cast<const int*>(args);
    static_cast<impl_t*>(self)->set_transpose(semitones);
    return 0;
}

int keyglow_t::impl_t::set_key_static(void* self, void* args) {
    const auto [key, color] = *static_cast<const number_color_t*>(args);
    static_cast<impl_t*>(self)->set_key(key, color);
    return 0;
}

int keyglow_t::impl_t::set_note_static(void* self, void* args) {
    const auto [note, color] = *static_cast<const number_color_t*>(args);
    static_cast<impl_t*>(self)->set_note(note, color);
    return 0;
}

int keyglow_t::impl_t::set_channel_color_static(void* self, void* args) {
    const auto [channel, color] = *static_cast<const number_color_t*>(args);
    static_cast<impl_t*>(self)->set_channel_color(channel, color);
    return 0;
}

int keyglow_t::impl_t::set_enable_direct_keys_for_color_static(void* self, void* args) {
    const auto [color, enabled] = *static_cast<const color_flag_t*>(args);
    static_cast<impl_t*>(self)->set_enable_direct_keys_for_color(color, enabled);
    return 0;
}

int keyglow_t::impl_t::set_enable_direct_notes_for_color_static(void* self, void* args) {
    const auto [color, enabled] = *static_cast<const color_flag_t*>(args);
    static_cast<impl_t*>(self)->set_enable_direct_notes_for_color(color, enabled);
    return 0;
}

int keyglow_t::impl_t::set_enable_midi_for_color_static(void* self, void* args) {
    const auto [color, enabled] = *static_cast<const color_flag_t*>(args);
    static_cast<impl_t*>(self)->set_enable_midi_for_color(color, enabled);
    return 0;
}

int keyglow_t::impl_t::set_note_for_key_static(void* self, void* args) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_note_for_key_static";
    const auto [key, note, refresh] = *static_cast<const key_note_refresh_t*>(args);
    static_cast<impl_t*>(self)->set_note_for_key(key, note, refresh);
    return 0;
}

// ----- facade -----

keyglow_t::keyglow_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& output,
                     const unsigned& key_count)
    : impl_(new impl_t(domain, output, key_count)) {
    tavc::logmsg() << "enter "
                   << "keyglow_t constructor";
}

keyglow_t::~keyglow_t() {
    tavc::logmsg() << "enter "
                   << "keyglow_t destructor";
    delete impl_;
}

const char* keyglow_t::version() {
    return KEYGLOW_PLG_VERSION;
}

tavw::cookie_t keyglow_t::cookie() const {
    tavc::logmsg() << "enter "
                   << "keyglow_t cookie";
    return tavw::cookie_t(static_cast<tavw::root_t*>(impl_));
}

void keyglow_t::set_transpose(int semitones) {
    tavw::tsd_fastcall(&impl_t::set_transpose_static, impl_, &semitones);
}

void keyglow_t::set_enable(bool enabled) {
    tavw::tsd_fastcall(&impl_t::set_enable_static, impl_, &enabled);
}

void keyglow_t::set_direct_keys_prio(unsigned priority) {
    tavw::tsd_fastcall(&impl_t::set_direct_keys_prio_static, impl_, &priority);
}

void keyglow_t::set_direct_notes_prio(unsigned priority) {
    tavw::tsd_fastcall(&impl_t::set_direct_notes_prio_static, impl_, &priority);
}

void keyglow_t::set_midi_prio(unsigned priority) {
    tavw::tsd_fastcall(&impl_t::set_midi_prio_static, impl_, &priority);
}

void keyglow_t::set_enable_midi_for_color(unsigned color, bool enabled) {
    impl_t::color_flag_t args(color, enabled);
    tavw::tsd_fastcall(&impl_t::set_enable_midi_for_color_static, impl_, &args);
}

void keyglow_t::set_channel_color(unsigned channel, unsigned color) {
    impl_t::number_color_t args(channel, color);
    tavw::tsd_fastcall(&impl_t::set_channel_color_static, impl_, &args);
}

void keyglow_t::set_enable_direct_keys_for_color(unsigned color, bool enabled) {
    impl_t::color_flag_t args(color, enabled);
    tavw::tsd_fastcall(&impl_t::set_enable_direct_keys_for_color_static, impl_, &args);
}

void keyglow_t::set_enable_direct_notes_for_color(unsigned color, bool enabled) {
    impl_t::color_flag_t args(color, enabled);
    tavw::tsd_fastcall(&impl_t::set_enable_direct_notes_for_color_static, impl_, &args);
}

void keyglow_t::set_key(unsigned key, unsigned color) {
    impl_t::number_color_t args(key, color);
    tavw::tsd_fastcall(&impl_t::set_key_static, impl_, &args);
}

void keyglow_t::set_note(unsigned note, unsigned color) {
    impl_t::number_color_t args(note, color);
    tavw::tsd_fastcall(&impl_t::set_note_static, impl_, &args);
}

void keyglow_t::set_note_for_key(unsigned key, unsigned note, bool refresh) {
    tavc::logmsg() << "enter "
                   << "keyglow_t::impl_t set_note_for_key";
    impl_t::key_note_refresh_t args{key, note, refresh};
    tavw::tsd_fastcall(&impl_t::set_note_for_key_static, impl_, &args);
}

} // namespace keyglow_plg

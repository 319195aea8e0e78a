#pragma once
// The key lighting agent, as a host drives it.
//
// The agent reads MIDI note-on and note-off messages on signal 1 of every input wire and sends,
// on signal 1 of the matching output wire, an LED matrix: a blob of one byte per key, byte k-1
// for key k, timestamp 0. A matrix goes out only when some byte changed.
//
// Colours are numbers: 0 dark, 1 green, 2 orange, 3 red. Any other number is stored like a
// colour and shown only where that source has it enabled. A matrix byte carries the colour's
// low 8 bits, so 256 shows as 0 (dark) and 257 as 1.
//
// Numbering: keys 1..key count, notes are the MIDI note number plus 1 (1..128), channels 1..16.
// Notes are moved by the transposition before they are looked up; a note that leaves 1..127
// counts as note 0. Setters validate nothing; values out of range are stored and never shown.
//
// Threads: construct, destroy and call the facade from host threads inside the runtime (a
// tavw::runtime_t::context_t). Each setter runs its change on the runtime's fast thread and
// returns once it has been applied. Do not call a setter or cookie() while or after the facade
// is destroyed.

#if defined(__GNUC__)
#define KEYGLOW_PLG_EXPORT __attribute__((visibility("default")))
#else
#define KEYGLOW_PLG_EXPORT
#endif

namespace tavw {
class clockdomain_ctl_t;
class cookie_t;
} // namespace tavw

namespace keyglow_plg {

class KEYGLOW_PLG_EXPORT keyglow_t {
public:
    class impl_t;

    // Registers the agent's clock in domain and connects its output to output; key_count is the
    // length of every LED matrix. Throws what the construction throws, leaving nothing behind.
    keyglow_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& output,
              const unsigned& key_count);
    ~keyglow_t();
    keyglow_t(const keyglow_t&) = delete;
    keyglow_t& operator=(const keyglow_t&) = delete;

    // The plug-in's ABI version as built ("MAJOR.MINOR"). Any thread, no runtime needed.
    static const char* version();

    // The agent's input connection point; connect the upstream here.
    tavw::cookie_t cookie() const;

    // Semitones added to every note before it is looked up (initially 0).
    void set_transpose(int semitones);
    // Master switch (initially on); while off every key shows dark.
    void set_enable(bool enabled);
    // Source priorities (initially MIDI 1, direct notes 2, direct keys 3): a lower number wins,
    // ties go MIDI, direct notes, direct keys; 0 acts like 1 and above 3 silences the source.
    void set_direct_keys_prio(unsigned priority);
    void set_direct_notes_prio(unsigned priority);
    void set_midi_prio(unsigned priority);
    // Whether a source may show a colour (initially colours 1, 2 and 3 for every source).
    void set_enable_midi_for_color(unsigned color, bool enabled);
    void set_enable_direct_keys_for_color(unsigned color, bool enabled);
    void set_enable_direct_notes_for_color(unsigned color, bool enabled);
    // Colour of the notes held on a MIDI channel (initially none).
    void set_channel_color(unsigned channel, unsigned color);
    // Colour of one physical key, and of the keys mapped to one (untransposed) note.
    void set_key(unsigned key, unsigned color);
    void set_note(unsigned note, unsigned color);
    // Maps key to note, away from any note it was mapped to. With refresh false nothing is
    // recomputed until a later call with refresh true or a set_transpose.
    void set_note_for_key(unsigned key, unsigned note, bool refresh);

private:
    impl_t* impl_;
};

} // namespace keyglow_plg

// Drives the lighting agent from a program: a two-octave controller, channel 1 green, the C major
// scale lit orange through direct notes, and a C major chord played over it.
#include "keyglow/chain.h"

#include <cstdio>

int main() {
    keyglow_plg::chain_t chain(25); // keys 1..25 are MIDI notes 48..72
    keyglow_plg::keyglow_t& agent = chain.agent();
    chain.map_keys_from(48);
    agent.set_channel_color(1, 1); // green
    const bool in_c_major[12] = {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};
    for (unsigned note = 48; note <= 72; ++note)
        if (in_c_major[note % 12])
            agent.set_note(note + 1, 2); // orange; the agent counts notes from 1
    const unsigned char c_major_chord[] = {60, 64, 67};
    for (unsigned char note : c_major_chord)
        chain.midi(1000, {0x90, note, 100});
    std::printf("keys:");
    for (unsigned char colour : chain.leds())
        std::printf(" %u", colour);
    std::printf("\n");
    return 0;
}

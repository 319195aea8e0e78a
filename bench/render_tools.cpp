// The render benchmark's two programs in one:
//   render_tools make NOTES OUT.mid [TRACKS [TEMPO_EVERY]]   writes a generated song of NOTES
//                                              notes, its tempo changing every TEMPO_EVERY notes
//   render_tools direct IN.mid OUT.jsonl       the direct render of a file, for time and memory
#include "direct_render.h"
#include "song_generator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "make") == 0) {
        const std::uint64_t notes = std::strtoull(argv[2], nullptr, 10);
        const unsigned tracks = argc > 4 ? unsigned(std::atoi(argv[4])) : 1;
        const unsigned tempo_every = argc > 5 ? unsigned(std::atoi(argv[5])) : 0;
        const auto bytes = tempo_every
                               ? bench::generated_file(notes, tracks, 1, tempo_every)
                               : keyglow_core::write_midi(bench::generated_song(notes, tracks));
        std::ofstream(argv[3], std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "direct") == 0) {
        const auto song = keyglow_core::streamed_song_t::open_file(argv[2], {});
        std::ofstream out(argv[3], std::ios::binary);
        bench::direct_render(song, out);
        out.close();
        return out ? 0 : 1;
    }
    std::fprintf(
        stderr,
        "usage: render_tools make NOTES OUT.mid [TRACKS [TEMPO_EVERY]] | direct IN.mid OUT\n");
    return 2;
}

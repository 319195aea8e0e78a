// The render benchmark's two programs in one:
//   render_tools make NOTES OUT.mid [TRACKS [TEMPO_EVERY]]   writes a generated song of NOTES
//                                              notes, its tempo changing every TEMPO_EVERY notes
//   render_tools direct IN.mid OUT.jsonl       the direct render of a file, for time and memory
#include "direct_render.h"
#include "song_generator.h"

#include "keyglow_core/midi/midifile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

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
        const int song = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (song < 0 || out < 0) {
            std::perror("render_tools direct");
            return 1;
        }
        try {
            bench::direct_render(song, out);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        return ::close(out) == 0 && ::close(song) == 0 ? 0 : 1;
    }
    std::fprintf(
        stderr,
        "usage: render_tools make NOTES OUT.mid [TRACKS [TEMPO_EVERY]] | direct IN.mid OUT\n");
    return 2;
}

// keyglow live on the ALSA sequencer, where the machine has one (/dev/snd/seq).
#include "live_process.h"

#include <RtMidi.h>
#include <gtest/gtest.h>

#include <mutex>

namespace livetest {
namespace {

using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;

struct alsa_lights_t {
    std::mutex mutex;
    std::vector<bytes_t> received;

    static void arrived(double, std::vector<unsigned char>* message, void* self) {
        auto* lights = static_cast<alsa_lights_t*>(self);
        std::lock_guard<std::mutex> lock(lights->mutex);
        lights->received.emplace_back(message->begin(), message->end());
    }
    std::vector<bytes_t> take(size_t count, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (received.size() >= count || std::chrono::steady_clock::now() >= until) {
                    std::vector<bytes_t> out;
                    out.swap(received);
                    return out;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

TEST(live_alsa, notes_light_keys_and_ctrl_c_darks_them) {
    if (access("/dev/snd/seq", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq): the ALSA path is not tested";
    const std::string tag = std::to_string(getpid());
    RtMidiOut player(RtMidi::LINUX_ALSA, "kgt-alsa-player-" + tag);
    RtMidiIn lights_port(RtMidi::LINUX_ALSA, "kgt-alsa-lights-" + tag);
    alsa_lights_t lights;
    lights_port.setCallback(&alsa_lights_t::arrived, &lights);
    player.openVirtualPort("out");
    lights_port.openVirtualPort("in");
    live_process_t process({"--api", "alsa", "--name", "kgt-alsa-" + tag, "--in",
                            "kgt-alsa-player-" + tag, "--out", "kgt-alsa-lights-" + tag});
    // The sequencer tells us nothing of connections: send until the first answer comes back.
    const bytes_t on = {0x90, 60, 100};
    std::vector<bytes_t> got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.empty() && process.running() && std::chrono::steady_clock::now() < until) {
        player.sendMessage(&on);
        got = lights.take(1, 200ms);
    }
    ASSERT_FALSE(got.empty()) << process.err();
    EXPECT_EQ(got[0], (bytes_t{0x90, 60, 1}));
    lights.take(100, 300ms); // answers to the repeated note-ons, if any
    process.signal(SIGINT);
    EXPECT_EQ(lights.take(1, 3s), (std::vector<bytes_t>{{0x90, 60, 0}}));
    EXPECT_EQ(process.wait(10s), 130) << process.err();
}

} // namespace
} // namespace livetest

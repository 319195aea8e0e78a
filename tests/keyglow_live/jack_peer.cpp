#include "jack_peer.h"

#include "keyglow_core/output/led_protocol.h"

#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

namespace livetest {

namespace {

jack_client_t* open_client(const std::string& name, const std::string& server) {
    jack_status_t status{};
    int options = JackNoStartServer | JackUseExactName;
    // PipeWire's JACK fails an open now and then as other clients' ports go (keyglow live tries
    // again too).
    for (int attempt = 1;; ++attempt) {
        jack_client_t* client =
            server.empty()
                ? jack_client_open(name.c_str(), jack_options_t(options), &status)
                : jack_client_open(name.c_str(), jack_options_t(options | JackServerName), &status,
                                   server.c_str());
        if (client || !(status & JackInitFailure) || attempt == 5)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// jackd's libjack can hang in jack_client_close, on a lock a thread of its own that it ended
// still holds (seen on a loaded machine): the close gets two seconds on a thread of its own,
// past which it is left to the end of the process. The client is inactive by then, so nothing
// of ours is called back.
void close_client(jack_client_t* client) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::thread closer([client, closed] {
        jack_client_close(client);
        closed->store(true);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!closed->load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (closed->load())
        closer.join();
    else
        closer.detach();
}

} // namespace

bool jack_peer_t::server_running(const std::string& server) {
    jack_set_error_function([](const char*) {});
    jack_client_t* c = open_client("keyglow-probe-" + std::to_string(getpid()), server);
    jack_set_error_function([](const char* text) { std::fprintf(stderr, "%s\n", text); });
    if (!c)
        return false;
    close_client(c);
    return true;
}

bool jack_peer_t::pipewire() {
    return std::string(jack_get_version_string()).find("PipeWire") != std::string::npos;
}

jack_peer_t::jack_peer_t(const std::string& name, const std::string& server, reads_t reads,
                         size_t in_flight)
    : name_(name), reads_(reads), outgoing_(in_flight), sent_(in_flight), incoming_(in_flight * 4) {
    client_ = open_client(name, server);
    if (!client_)
        return;
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &jack_peer_t::process, this);
    jack_set_xrun_callback(client_, &jack_peer_t::xrun, this);
    if (!out_ || !in_ || jack_activate(client_) != 0)
        close();
}

jack_peer_t::~jack_peer_t() {
    close();
}

void jack_peer_t::close() {
    if (client_) {
        jack_deactivate(client_);
        close_client(client_);
    }
    client_ = nullptr;
}

std::uint32_t jack_peer_t::period() const {
    return client_ ? jack_get_buffer_size(client_) : 0;
}

std::uint32_t jack_peer_t::rate() const {
    return client_ ? jack_get_sample_rate(client_) : 0;
}

int jack_peer_t::process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<jack_peer_t*>(arg);
    const std::uint32_t cycle = jack_last_frame_time(self->client_);
    if (self->cycled_ && cycle != self->next_cycle_)
        self->xruns_.fetch_add(1);
    self->next_cycle_ = cycle + frames;
    self->cycled_ = true;
    void* out = jack_port_get_buffer(self->out_, frames);
    jack_midi_clear_buffer(out);
    const unsigned most = self->per_cycle_.load();
    jack_nframes_t last = 0;
    out_record_t o;
    for (unsigned n = 0; (most == 0 || n < most) && self->outgoing_.try_pop(o); ++n) {
        const jack_nframes_t at = std::max(last, std::min<jack_nframes_t>(o.offset, frames - 1));
        if (jack_midi_event_write(out, at, o.bytes, o.length) == 0)
            self->sent_.try_push(cycle);
        last = at;
    }
    void* in = jack_port_get_buffer(self->in_, frames);
    const jack_nframes_t n = jack_midi_get_event_count(in);
    for (jack_nframes_t i = 0; i < n; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) != 0)
            continue;
        in_record_t r;
        r.frame = cycle + e.time;
        r.cycle = cycle;
        r.length = std::uint16_t(std::min<size_t>(e.size, sizeof(r.bytes)));
        std::copy(e.buffer, e.buffer + r.length, r.bytes);
        if (self->reads_ == reads_t::leds)
            if (auto key = keyglow_core::decode_led_note({e.buffer, e.size})) {
                r.bytes[0] = 0x90;
                r.bytes[2] = key->color;
            }
        self->incoming_.try_push(r);
    }
    return 0;
}

int jack_peer_t::xrun(void* arg) {
    static_cast<jack_peer_t*>(arg)->xruns_.fetch_add(1);
    return 0;
}

std::uint32_t jack_peer_t::frame_now() const {
    return client_ ? jack_frame_time(client_) : 0;
}

void jack_peer_t::send(const bytes_t& message, std::uint32_t offset) {
    out_record_t o;
    o.offset = offset;
    o.length = std::uint8_t(std::min(message.size(), sizeof(o.bytes)));
    std::copy(message.begin(), message.begin() + o.length, o.bytes);
    outgoing_.try_push(o);
}

std::vector<std::uint32_t> jack_peer_t::sent_frames() {
    std::vector<std::uint32_t> out;
    std::uint32_t f;
    while (sent_.try_pop(f))
        out.push_back(f);
    return out;
}

std::vector<received_t> jack_peer_t::take(size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        in_record_t r;
        while (incoming_.try_pop(r))
            pending_.push_back({r.frame, bytes_t(r.bytes, r.bytes + r.length), r.cycle});
        if (pending_.size() >= count || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<received_t> out;
    const size_t n = std::min(count, pending_.size());
    out.assign(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
    return out;
}

bool jack_peer_t::wait_connected(std::chrono::milliseconds timeout, bool out, bool in) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (client_ && std::chrono::steady_clock::now() < until) {
        if ((!out || jack_port_connected(out_) > 0) && (!in || jack_port_connected(in_) > 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool jack_peer_t::connect(const std::string& from, const std::string& to) {
    return client_ && jack_connect(client_, from.c_str(), to.c_str()) == 0;
}

bool jack_peer_t::port_exists(const std::string& port) const {
    return client_ && jack_port_by_name(client_, port.c_str()) != nullptr;
}

} // namespace livetest

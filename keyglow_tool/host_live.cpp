#include "host_live.h"

#include "host_session.h"

#include "tavcross/tavc_thread_posix.h"
#include "tavw/tavw_runtime.h"

#include <RtMidi.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>

namespace keyglow_tool {

// ----- LED protocols -----

namespace {

constexpr std::uint8_t note_on_channel_1 = 0x90;
constexpr size_t sysex_max_keys = 0x3FFF; // what the 14-bit count can say

// Velocities are 7-bit; a brighter colour byte still shows lit rather than wrapping to dark.
std::uint8_t velocity_of(std::uint8_t colour) {
    return std::min<std::uint8_t>(colour, 127);
}

class note_encoder_t final : public led_encoder_t {
public:
    note_encoder_t(const key_layout_t& layout, unsigned keys) : layout_(layout), shown_(keys, 0) {}

    std::vector<midi_bytes_t> encode(std::span<const std::uint8_t> matrix) override {
        std::vector<midi_bytes_t> out;
        for (size_t k = 0; k < matrix.size() && k < shown_.size(); ++k)
            show(k, velocity_of(matrix[k]), out);
        return out;
    }

    std::vector<midi_bytes_t> dark() override {
        std::vector<midi_bytes_t> out;
        for (size_t k = 0; k < shown_.size(); ++k)
            show(k, 0, out);
        return out;
    }

private:
    void show(size_t key, std::uint8_t velocity, std::vector<midi_bytes_t>& out) {
        if (shown_[key] == velocity)
            return;
        shown_[key] = velocity;
        if (key < layout_.size() && layout_[key] && *layout_[key] < 128)
            out.push_back({note_on_channel_1, *layout_[key], velocity});
    }

    key_layout_t layout_;
    std::vector<std::uint8_t> shown_; // the velocity the controller was last sent, per key
};

midi_bytes_t sysex_leds(std::span<const std::uint8_t> matrix) {
    const size_t n = std::min(matrix.size(), sysex_max_keys);
    midi_bytes_t m(std::begin(sysex_leds_header), std::end(sysex_leds_header));
    m.reserve(sizeof(sysex_leds_header) + 3 + n + (n + 6) / 7);
    m.push_back(std::uint8_t(n >> 7));
    m.push_back(std::uint8_t(n & 0x7F));
    for (size_t g = 0; g < n; g += 7) {
        const size_t len = std::min<size_t>(7, n - g);
        std::uint8_t high = 0;
        for (size_t i = 0; i < len; ++i)
            if (matrix[g + i] & 0x80)
                high |= std::uint8_t(1u << i);
        m.push_back(high);
        for (size_t i = 0; i < len; ++i)
            m.push_back(matrix[g + i] & 0x7F);
    }
    m.push_back(0xF7);
    return m;
}

class sysex_encoder_t final : public led_encoder_t {
public:
    explicit sysex_encoder_t(unsigned keys) : keys_(keys) {}
    std::vector<midi_bytes_t> encode(std::span<const std::uint8_t> matrix) override {
        return {sysex_leds(matrix)};
    }
    std::vector<midi_bytes_t> dark() override {
        return {sysex_leds(std::vector<std::uint8_t>(keys_, 0))};
    }

private:
    unsigned keys_;
};

} // namespace

std::unique_ptr<led_encoder_t> make_led_encoder(led_protocol_t protocol, const key_layout_t& layout,
                                                unsigned keys) {
    if (protocol == led_protocol_t::sysex)
        return std::make_unique<sysex_encoder_t>(keys);
    return std::make_unique<note_encoder_t>(layout, keys);
}

std::optional<std::vector<std::uint8_t>> decode_sysex_leds(std::span<const std::uint8_t> message) {
    const size_t head = sizeof(sysex_leds_header);
    if (message.size() < head + 3 ||
        !std::equal(message.begin(), message.begin() + head, std::begin(sysex_leds_header)))
        return std::nullopt;
    if (message.back() != 0xF7 || message[head] > 0x7F || message[head + 1] > 0x7F)
        return std::nullopt;
    const size_t n = (size_t(message[head]) << 7) | message[head + 1];
    if (message.size() != head + 3 + n + (n + 6) / 7)
        return std::nullopt;
    std::vector<std::uint8_t> matrix;
    matrix.reserve(n);
    size_t at = head + 2;
    for (size_t g = 0; g < n; g += 7) {
        const size_t len = std::min<size_t>(7, n - g);
        const std::uint8_t high = message[at++];
        if (high >> len)
            return std::nullopt; // a bit for a byte the group does not have
        for (size_t i = 0; i < len; ++i) {
            const std::uint8_t low = message[at++];
            if (low > 0x7F)
                return std::nullopt;
            matrix.push_back(std::uint8_t(low | (((high >> i) & 1) << 7)));
        }
    }
    return matrix;
}

// ----- ports -----

std::optional<size_t> find_port(const std::vector<std::string>& names, const std::string& wanted,
                                std::string& error) {
    auto list = [&names](const std::vector<size_t>& which) {
        std::string s;
        for (size_t i : which)
            s += "\n  " + names[i];
        return s;
    };
    if (wanted.empty()) {
        error = "no port name given";
        return std::nullopt;
    }
    std::vector<size_t> hits;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == wanted)
            return i;
        if (names[i].find(wanted) != std::string::npos)
            hits.push_back(i);
    }
    if (hits.size() == 1)
        return hits[0];
    if (hits.empty()) {
        std::vector<size_t> all(names.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        error = "no port named \"" + wanted + "\"; " +
                (names.empty() ? std::string("there are no ports") : "ports:" + list(all));
    } else {
        error = "\"" + wanted + "\" names several ports:" + list(hits);
    }
    return std::nullopt;
}

// ----- the feeder -----

live_feeder_t::live_feeder_t(tavw::clockdomain_ctl_t* domain, host_source_t& source, unsigned wire,
                             size_t ring_records, uint64_t renew_after)
    : source_(source), wire_(wire), renew_after_(renew_after), ring_(ring_records) {
    domain->sink(this, "live midi");
    tick_enable(false);
    source_.add_upstream(this);
}

live_feeder_t::~live_feeder_t() {
    tick_disable();
}

void live_feeder_t::push(const std::uint8_t* bytes, size_t length) {
    for (size_t at = 0; at < length; at += record_bytes) {
        record_t r;
        r.length = std::uint8_t(std::min<size_t>(record_bytes, length - at));
        std::copy(bytes + at, bytes + at + r.length, r.bytes);
        // Stop at the first record that does not fit: a tail without its head could be read
        // as notes under the running status before it.
        if (!ring_.try_push(r)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

void live_feeder_t::clocksink_ticked(unsigned long long, unsigned long long to) {
    record_t r;
    while (ring_.try_pop(r)) {
        for (unsigned i = 0; i < r.length; ++i) {
            if (std::optional<channel_message_t> m = normaliser_.feed(r.bytes[i])) {
                source_.send(wire_, to, m->bytes, m->length);
                ++sent_;
                ++in_event_;
            }
        }
    }
    if (in_event_ >= renew_after_ && source_.notes_on() == 0) {
        source_.end(wire_, to);
        source_.start(wire_, to);
        in_event_ = 0;
        ++renewed_;
    }
}

// ----- the live session -----

namespace {

std::string port_name(const std::string& client) {
    return client + ":midi";
}

// A portless JACK client that learns when the server stops and sees which ports exist; RtMidi
// tells neither (after the server stops its port lists still show the old ports).
class jack_watch_t {
public:
    static std::unique_ptr<jack_watch_t> open(const std::string& name, std::string& error) {
        // No server is an answer we report ourselves, without the library's lines about it.
        jack_set_error_function([](const char*) {});
        jack_status_t status{};
        jack_client_t* c =
            jack_client_open(name.c_str(), jack_options_t(JackNoStartServer), &status);
        jack_set_error_function([](const char* text) { std::fprintf(stderr, "%s\n", text); });
        if (!c) {
            error = (status & JackServerFailed) ? std::string("no JACK server is running")
                                                : "the JACK server refused a client";
            return nullptr;
        }
        std::unique_ptr<jack_watch_t> w(new jack_watch_t(c));
        jack_on_shutdown(c, &jack_watch_t::server_stopped, w.get());
        if (jack_activate(c) != 0) {
            error = "the JACK server refused a client";
            return nullptr;
        }
        return w;
    }
    ~jack_watch_t() { jack_client_close(client_); } // after the server stopped too: its thread ends
    bool server_gone() const { return gone_.load(); }
    uint64_t period_us() const {
        const jack_nframes_t rate = jack_get_sample_rate(client_);
        return rate ? uint64_t(jack_get_buffer_size(client_)) * 1000000 / rate : 0;
    }
    bool port_exists(const std::string& name) const {
        return !gone_.load() && jack_port_by_name(client_, name.c_str()) != nullptr;
    }
    // Names of the MIDI ports that send (outputs) or receive.
    std::vector<std::string> ports(bool outputs) const {
        std::vector<std::string> names;
        const char** list = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                           outputs ? JackPortIsOutput : JackPortIsInput);
        for (const char** p = list; p && *p; ++p)
            names.push_back(*p);
        if (list)
            jack_free(list);
        return names;
    }
    bool connect(const std::string& from, const std::string& to) const {
        return jack_connect(client_, from.c_str(), to.c_str()) == 0;
    }
    bool client_exists(const std::string& name) const {
        char* uuid = jack_get_uuid_for_client_name(client_, name.c_str());
        if (!uuid)
            return false;
        jack_free(uuid);
        return true;
    }

private:
    explicit jack_watch_t(jack_client_t* c) : client_(c) {}
    static void server_stopped(void* self) { static_cast<jack_watch_t*>(self)->gone_.store(true); }

    jack_client_t* client_;
    std::atomic<bool> gone_{false};
};

std::vector<std::string> port_names(RtMidi& midi) {
    std::vector<std::string> names;
    const unsigned n = midi.getPortCount();
    for (unsigned i = 0; i < n; ++i)
        names.push_back(midi.getPortName(i));
    return names;
}

// The port's thread: one message, straight into the feeder's ring.
void midi_arrived(double, std::vector<unsigned char>* message, void* feeder) {
    if (message && !message->empty())
        static_cast<live_feeder_t*>(feeder)->push(message->data(), message->size());
}

struct open_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The port named wanted among names, leaving out our own clients: connecting to them would feed
// the LEDs back in.
std::string choose_port(const std::vector<std::string>& names, const std::string& wanted,
                        const std::string& ours, const char* direction) {
    std::vector<std::string> candidates;
    for (const std::string& n : names)
        if (!n.empty() && n.rfind(ours + "-in:", 0) != 0 && n.rfind(ours + "-out:", 0) != 0)
            candidates.push_back(n);
    std::string error;
    std::optional<size_t> hit = find_port(candidates, wanted, error);
    if (!hit)
        throw open_error(std::string(direction) + " port: " + error);
    return candidates[*hit];
}

// Opens our port on midi, connected to the port named wanted or left for others to connect;
// returns the full name of the port connected to. JACK connects by name. RtMidi opens by index,
// and ports come and go meanwhile, so the index is checked to still name the chosen port.
std::string open_port(RtMidi& midi, const jack_watch_t* watch, const std::string& wanted,
                      const std::string& ours, bool input) {
    const char* direction = input ? "input" : "output";
    if (wanted.empty() || watch) {
        midi.openVirtualPort("midi");
        if (wanted.empty())
            return {};
        const std::string peer = choose_port(watch->ports(input), wanted, ours, direction);
        const std::string mine = port_name(ours + (input ? "-in" : "-out"));
        if (!(input ? watch->connect(peer, mine) : watch->connect(mine, peer)))
            throw open_error(std::string(direction) + " port: cannot connect to " + peer);
        return peer;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string peer = choose_port(port_names(midi), wanted, ours, direction);
        const std::vector<std::string> names = port_names(midi);
        auto at = std::find(names.begin(), names.end(), peer);
        if (at != names.end() && midi.getPortName(unsigned(at - names.begin())) == peer) {
            midi.openPort(unsigned(at - names.begin()), "midi");
            return peer;
        }
    }
    throw open_error(std::string(direction) + " port: the ports keep changing");
}

class live_run_t {
public:
    live_run_t(const live_options_t& options,
               const std::function<void(const led_frame_t&, uint64_t)>& on_frame, std::ostream& err)
        : options_(options), on_frame_(on_frame), err_(err),
          encoder_(make_led_encoder(options.protocol, key_layout(options.settings),
                                    options.settings.keys)),
          started_(std::chrono::steady_clock::now()) {}

    int run(const std::atomic<bool>& stop) {
        if (!open())
            return 2;
        std::string reason;
        auto next_check = std::chrono::steady_clock::now();
        while (!stop.load()) {
            session_->take_frames();
            auto now = std::chrono::steady_clock::now();
            if (now >= next_check) {
                next_check = now + std::chrono::milliseconds(50);
                reason = gone();
                if (!reason.empty())
                    break;
            }
            tavc::sleep_us(1000);
        }
        if (!reason.empty())
            err_ << "keyglow live: " << reason << "; ending\n";
        finish();
        return 0;
    }

    ~live_run_t() { close(); }

private:
    bool open() {
        const std::string& name = options_.name;
        std::string error;
        if (options_.api == midi_api_t::jack) {
            watch_ = jack_watch_t::open(name + "-watch", error);
            if (!watch_) {
                err_ << "keyglow live: " << error << '\n';
                return false;
            }
            for (const char* side : {"-in", "-out"})
                if (watch_->client_exists(name + side)) {
                    err_ << "keyglow live: a JACK client named " << name << side
                         << " exists already; choose another --name\n";
                    return false;
                }
        }
        session_ = std::make_unique<session_t>(
            tavw::runtime_t::mode_t::real, [this](const led_frame_t& f) { frame(f); }, nullptr);
        session_->make_agent(options_.settings.keys);
        session_->source().open("1");
        tavw::run_on_fast_thread([this] { session_->source().start(0, tavw::tsd_time()); });
        // With the wire there, keys lit by the settings alone show from the start.
        agent_setters_t setters(session_->agent());
        apply_settings(options_.settings, setters);
        feeder_ =
            std::make_unique<live_feeder_t>(session_->runtime().domain(), session_->source(), 0);

        const RtMidi::Api api =
            options_.api == midi_api_t::alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
        try {
            // Output first, so the matrices of the settings have somewhere to go.
            out_ = std::make_unique<RtMidiOut>(api, name + "-out");
            out_peer_ = open_port(*out_, watch_.get(), options_.out_port, name, false);
            in_ = std::make_unique<RtMidiIn>(api, name + "-in");
            in_->ignoreTypes(false, false, false); // the normaliser deals with every kind
            in_->setCallback(&midi_arrived, feeder_.get());
            in_peer_ = open_port(*in_, watch_.get(), options_.in_port, name, true);
        } catch (const open_error& e) {
            err_ << "keyglow live: " << e.what() << '\n';
            return false;
        } catch (const RtMidiError& e) {
            err_ << "keyglow live: " << e.getMessage() << '\n';
            return false;
        }
        if (watch_)
            for (const char* side : {"-in", "-out"})
                if (!watch_->port_exists(port_name(name + side))) {
                    err_ << "keyglow live: JACK did not give us the port " << port_name(name + side)
                         << '\n';
                    return false;
                }
        return true;
    }

    // Why the session should end, or nothing.
    std::string gone() {
        if (watch_) {
            if (watch_->server_gone())
                return "the JACK server stopped";
            for (const char* side : {"-in", "-out"})
                if (!watch_->port_exists(port_name(options_.name + side)))
                    return "our port " + port_name(options_.name + side) + " went away";
        }
        if (!out_ok_)
            return "the output port failed";
        auto listed = [this](RtMidi& midi, const std::string& peer) {
            if (watch_)
                return watch_->port_exists(peer);
            std::vector<std::string> names = port_names(midi);
            return std::find(names.begin(), names.end(), peer) != names.end();
        };
        if (!in_peer_.empty() && !listed(*in_, in_peer_))
            return "input port " + in_peer_ + " went away";
        if (!out_peer_.empty() && !listed(*out_, out_peer_))
            return "output port " + out_peer_ + " went away";
        return {};
    }

    void frame(const led_frame_t& f) {
        if (closed_)
            return;
        send(encoder_->encode(f.bytes));
        if (on_frame_)
            on_frame_(f, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - started_)
                                      .count()));
    }

    void send(const std::vector<midi_bytes_t>& messages) {
        for (const midi_bytes_t& m : messages) {
            if (!out_ok_ || !out_)
                return;
            try {
                out_->sendMessage(m.data(), m.size());
            } catch (const RtMidiError& e) {
                err_ << "keyglow live: " << e.getMessage() << '\n';
                out_ok_ = false;
            }
        }
    }

    // Input stops first, then the agent lets go of every held note, then the keys go dark.
    void finish() {
        in_.reset(); // its thread has ended once this returns: nothing pushes any more
        const uint64_t period = session_->runtime().period_us();
        tavc::sleep_us(3 * period); // the feeder takes what was queued
        tavw::run_on_fast_thread([this] { session_->source().release_all(tavw::tsd_time()); });
        tavc::sleep_us(3 * period); // the note-offs reach the controller
        session_->take_frames();
        send(encoder_->dark());
        tavw::run_on_fast_thread([this] { session_->source().end(0, tavw::tsd_time()); });
        if (uint64_t n = feeder_->dropped())
            err_ << "keyglow live: " << n
                 << " incoming messages were dropped: the agent fell behind\n";
        if (uint64_t n = session_->frames_dropped())
            err_ << "keyglow live: " << n << " LED matrices were dropped: sending fell behind\n";
        close();
    }

    // In this order: no input pushes into a feeder that is gone, and the output sends what it
    // was given before it closes.
    void close() {
        in_.reset();
        if (out_) {
            // RtMidi's close waits for the cycle that writes out what is queued, then takes the
            // port away at once, which can be before the ports after ours in the graph have
            // read that cycle; a few more cycles let them.
            if (watch_ && !watch_->server_gone())
                tavc::sleep_us(3 * watch_->period_us() + 2000);
            else if (!watch_)
                tavc::sleep_us(10000);
        }
        out_.reset();
        closed_ = true;
        feeder_.reset();
        session_.reset();
        watch_.reset();
    }

    const live_options_t& options_;
    const std::function<void(const led_frame_t&, uint64_t)>& on_frame_;
    std::ostream& err_;
    std::unique_ptr<led_encoder_t> encoder_;
    std::chrono::steady_clock::time_point started_;
    std::unique_ptr<jack_watch_t> watch_;
    std::unique_ptr<session_t> session_;
    std::unique_ptr<live_feeder_t> feeder_;
    std::unique_ptr<RtMidiOut> out_;
    std::unique_ptr<RtMidiIn> in_;
    std::string in_peer_, out_peer_;
    bool out_ok_ = true;
    bool closed_ = false;
};

} // namespace

int run_live(const live_options_t& options,
             const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
             const std::atomic<bool>& stop, std::ostream& err) {
    live_run_t run(options, on_frame, err);
    return run.run(stop);
}

} // namespace keyglow_tool

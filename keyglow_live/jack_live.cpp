#include "jack_live.h"

#include "ports.h"

#include "keyglow/keyglow.h"
#include "keyglow_core/output/led_protocol.h"
#include "keyglow_core/setter_call.h"
#include "keyglow_host/live_feeder.h"
#include "keyglow_host/session.h"
#include "tavcross/tavc_realtime.h"
#include "tavcross/tavc_ring.h"
#include "tavcross/tavc_thread_posix.h"
#include "tavw/tavw_runtime.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/session.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace keyglow_live {

using keyglow_core::led_frame_t;
using keyglow_host::live_feeder_t;
using keyglow_host::session_t;

namespace {

// A message from the input port on its way from the callback to a live host. Longer ones can
// only be SysEx, which practice has no use for.
struct input_record_t {
    uint8_t length;
    uint8_t bytes[15];
};

// jackd's libjack can hang in jack_client_close, on a lock that a thread of its own, ended
// meanwhile, still holds (when the server stops at that moment, or on a loaded machine). The
// close gets two seconds on a thread of its own, past which it is left to the end of the
// process, keeping keep alive.
void close_client(jack_client_t* client, std::shared_ptr<const void> keep = nullptr) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::thread closer([client, closed, keep] {
        jack_client_close(client);
        closed->store(true);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!closed->load() && std::chrono::steady_clock::now() < give_up)
        tavc::sleep_us(1000);
    if (closed->load())
        closer.join();
    else
        closer.detach();
}

class jack_live_t final : keyglow_core::led_sink_t {
public:
    jack_live_t(const live_options_t& options,
                const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                const keyglow_host::reporter_t& report)
        : options_(options), on_frame_(on_frame), report_(report),
          writer_(keyglow_core::led_format(options.protocol,
                                           keyglow_core::key_layout(options.settings),
                                           options.settings.keys)) {}

    ~jack_live_t() { close(); }

    int run(const std::atomic<bool>& stop) {
        if (!open())
            return 2;
        std::string& reason = ending_reason_;
        auto next_check = std::chrono::steady_clock::now();
        live_since_ = next_check;
        while (!stop.load()) {
            session_->take_frames();
            if (options_.host && !host_step())
                break;
            auto now = std::chrono::steady_clock::now();
            if (now >= next_check) {
                next_check = now + std::chrono::milliseconds(50);
                reason = gone();
                if (!reason.empty())
                    break;
            }
            // Only the display, the watch and a host wait on this; the notes never do, but a
            // host's judgement of them does, so it is stepped more often.
            tavc::sleep_us(options_.host ? 1000 : 2000);
        }
        if (!reason.empty())
            report_(reason + "; ending");
        finish();
        return 0;
    }

private:
    bool open() {
        const std::string& name = options_.name;
        // The library's own lines stay off the terminal for the client's whole life (a server
        // that stops makes it print several); what happened, we say once.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        jack_status_t status{};
        client_ = open_client(name, jack_options_t(JackNoStartServer | JackUseExactName), status);
        if (!client_) {
            if (status & JackServerFailed)
                report_("no JACK server is running" + pipewire_beside());
            else if (name_in_use())
                report_("a JACK client named " + name + " exists already; choose another --name");
            else
                report_("the JACK server refused a client");
            return false;
        }
        // A server may open a client under a name in use all the same, and show it to others
        // under another (PipeWire's JACK does), so the name must come back as ours alone.
        if (name != jack_get_client_name(client_) || !name_is_ours()) {
            report_("a JACK client named " + name + " exists already; choose another --name");
            return false;
        }
        for (const char* side : {"-in", "-out"})
            if (jack_port_by_name(client_, port_name(name + side).c_str())) {
                report_("a JACK client named " + name + side +
                        " exists already; choose another --name");
                return false;
            }
        base_us_ = jack_get_time();
        make_session();
        // The ports show only once the chain is made, just before the client runs: PipeWire's
        // JACK can leave a link that another client makes to the port of a client not yet
        // active carrying nothing.
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (options_.host)
            play_ =
                jack_port_register(client_, "play", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!in_ || !out_ || (options_.host && !play_)) {
            report_("JACK did not give us our ports");
            return false;
        }

        jack_on_shutdown(client_, &jack_live_t::server_stopped, server_gone_.get());
        jack_set_process_callback(client_, &jack_live_t::process, this);
        ticking_.store(true);
        input_open_.store(true);
        if (jack_activate(client_) != 0) {
            report_("the JACK server refused a client");
            return false;
        }
        active_ = true;
        if (options_.latency && pipewire())
            jack_set_buffer_size(client_, options_.latency);
        watching_.store(true);
        watch_.start("keyglow-watch", [this] { watch(); });
        // Named as the other names only once they can be connected to.
        for (const auto& [port, alias] : aliases())
            if (jack_port_set_alias(port, alias.c_str()) != 0) {
                report_("JACK did not give us our ports");
                return false;
            }
        const bool aliases_kept = aliases_seen();
        try {
            // Input first: JACK then runs a client that feeds us and reads us back (a loop)
            // before us, so its note and our reply share a cycle.
            in_peer_ = connect(options_.in_port, true);
            out_peer_ = connect(options_.out_port, false);
            if (play_)
                play_peer_ = connect(options_.play_port, false, play_);
        } catch (const open_error& e) {
            report_(e.what());
            return false;
        }
        // Said before anything goes out.
        if (!aliases_kept)
            report_("the JACK server keeps no port aliases; our ports are " + our_port_names());
        wait_until_carried(out_, out_peer_);
        wait_until_carried(play_, play_peer_);
        // What lit before there was anywhere to send it goes out now, as one matrix.
        output_ready_.store(true, std::memory_order_release);
        if (options_.control)
            options_.control->attach(session_->runtime(), session_->agent());
        if (options_.latency)
            check_period();
        return true;
    }

    // A PipeWire server that jackd's libjack cannot see: the reason a desktop's user unit would
    // otherwise fail start after start without saying why. Nothing on PipeWire's libjack.
    static std::string pipewire_beside() {
        if (pipewire())
            return {};
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || !*dir)
            dir = std::getenv("XDG_RUNTIME_DIR");
        const char* remote = std::getenv("PIPEWIRE_REMOTE");
        if (!dir || !*dir)
            return {};
        const std::string socket =
            std::string(dir) + "/" + (remote && *remote ? remote : "pipewire-0");
        struct stat st {};
        if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return {};
        return "; PipeWire listens at " + socket +
               ", which keyglow reaches only through PipeWire's libjack (pw-jack, or the "
               "system's switch to it)";
    }

    // PipeWire's JACK fails an open (JackInitFailure) when objects of other clients it binds to
    // go meanwhile, as their clients close; such an open is tried again.
    static jack_client_t* open_client(const std::string& name, jack_options_t options,
                                      jack_status_t& status) {
        for (int attempt = 1;; ++attempt) {
            jack_client_t* client = jack_client_open(name.c_str(), options, &status);
            if (client || !(status & JackInitFailure) || attempt == 5)
                return client;
            tavc::sleep_us(20000);
        }
    }

    // f given a client of our own beside ours, which sees the server as others do; nothing
    // without one.
    template <class F> void with_probe(F&& f) {
        jack_status_t ignored{};
        if (jack_client_t* probe =
                open_client(options_.name + "-probe", JackNoStartServer, ignored)) {
            f(probe);
            close_client(probe);
        }
    }

    // JACK tells a name in use from other refusals only to a client that asks.
    bool name_in_use() {
        bool taken = false;
        with_probe([&](jack_client_t* probe) {
            if (char* uuid = jack_get_uuid_for_client_name(probe, options_.name.c_str())) {
                jack_free(uuid);
                taken = true;
            }
        });
        return taken;
    }

    // Whether the client the server names as ours is this one. Without both answers it is.
    bool name_is_ours() {
        char* mine = jack_client_get_uuid(client_);
        char* named = jack_get_uuid_for_client_name(client_, options_.name.c_str());
        const bool ours = !mine || !named || std::strcmp(mine, named) == 0;
        if (mine)
            jack_free(mine);
        if (named)
            jack_free(named);
        return ours;
    }

    // Our ports with their aliases, NAME-in:midi and the like.
    std::vector<std::pair<jack_port_t*, std::string>> aliases() const {
        std::vector<std::pair<jack_port_t*, std::string>> all = {
            {in_, port_name(options_.name + "-in")}, {out_, port_name(options_.name + "-out")}};
        if (play_)
            all.emplace_back(play_, port_name(options_.name + "-play"));
        return all;
    }

    // Whether other clients find our ports by their aliases: a server may keep an alias to the
    // client that set it (PipeWire's JACK does), and our ports then go by their own names only.
    bool aliases_seen() {
        bool seen = true;
        with_probe([&](jack_client_t* probe) {
            for (const auto& [port, alias] : aliases())
                seen = seen && jack_port_by_name(probe, alias.c_str());
        });
        return seen;
    }

    std::string our_port_names() const {
        std::string names = jack_port_name(in_);
        names += play_ ? ", " : " and ";
        names += jack_port_name(out_);
        if (play_)
            names += std::string(" and ") + jack_port_name(play_);
        return names;
    }

    // PipeWire's JACK turns a client's buffer size into a quantum forced on the graph while that
    // client runs (a quantum merely asked for, node.latency, gives way to the one other JACK
    // clients lock), so --latency sets it there. jackd's period is the server's own, for every
    // client and after us, so it stays as it is.
    static bool pipewire() { return std::strstr(jack_get_version_string(), "PipeWire"); }

    // The period we run at against the one asked for; PipeWire settles it once our node runs.
    void check_period() {
        jack_nframes_t period = jack_get_buffer_size(client_);
        for (int i = 0; i < 50 && period != options_.latency; ++i) {
            tavc::sleep_us(2000);
            period = jack_get_buffer_size(client_);
        }
        if (period != options_.latency)
            report_("the JACK server runs " + std::to_string(period) + " frames a cycle, not the " +
                    std::to_string(options_.latency) + " of --latency");
    }

    // The chain with the settings applied, before the callback runs: until it does, the session
    // hosts the ticks at JACK's time, so each setter takes a moment rather than a JACK cycle.
    void make_session() {
        session_t::options_t o;
        o.mode = tavw::runtime_t::mode_t::driven;
        // A run that never went live shows nothing: the settings' matrices had nowhere to go.
        if (on_frame_)
            o.on_frame = [this](const led_frame_t& f) {
                if (output_ready_.load(std::memory_order_acquire))
                    on_frame_(f, f.time_us);
            };
        o.on_fast_frame = &jack_live_t::frame_arrived;
        o.fast_context = this;
        o.setup_clock = [this] { return uint64_t(jack_get_time() - base_us_); };
        session_ = std::make_unique<session_t>(std::move(o));
        session_->begin(options_.settings.keys, 1, [this](keyglow_plg::keyglow_t& agent) {
            keyglow_core::apply_settings(options_.settings, agent);
            if (options_.host)
                for (const keyglow_core::setter_call_t& call : options_.host->setup())
                    keyglow_core::call_setter(call, agent);
        });
        feeder_ = &session_->feed_from<live_feeder_t>("live midi", session_->source(), 0u);
        feeder_->set_sustain(options_.sustain);
    }

    // Our port connected to the one named wanted, or left for others to connect; the peer's name.
    std::string connect(const std::string& wanted, bool input, jack_port_t* ours = nullptr) {
        if (wanted.empty())
            return {};
        const char* direction = input ? "input" : "output";
        std::vector<std::string> names;
        const char** list = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                           input ? JackPortIsOutput : JackPortIsInput);
        for (const char** p = list; p && *p; ++p)
            names.push_back(*p);
        if (list)
            jack_free(list);
        const std::string peer = choose_port(names, wanted, options_.name, direction);
        const char* mine = jack_port_name(ours ? ours : input ? in_ : out_);
        const int failed = input ? jack_connect(client_, peer.c_str(), mine)
                                 : jack_connect(client_, mine, peer.c_str());
        if (failed)
            throw open_error(std::string(direction) + " port: cannot connect to " + peer);
        return peer;
    }

    // Until a connection we made carries data. PipeWire's JACK links the ports a cycle or a few
    // after jack_connect returns, losing what goes out meanwhile, and reports our port
    // connected only then; jackd at once.
    void wait_until_carried(jack_port_t* port, const std::string& peer) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!peer.empty() && jack_port_connected(port) <= 0 && !server_gone_->load() &&
               std::chrono::steady_clock::now() < give_up)
            tavc::sleep_us(500);
    }

    // Why the session should end, or nothing.
    std::string gone() {
        if (server_gone_->load())
            return "the JACK server stopped";
        if (ticks_over_.load())
            return "the JACK server stopped running our cycles";
        for (jack_port_t* p : {in_, out_})
            if (!jack_port_by_name(client_, jack_port_name(p)))
                return std::string("our port ") + jack_port_name(p) + " went away";
        if (!in_peer_.empty() && !jack_port_by_name(client_, in_peer_.c_str()))
            return "input port " + in_peer_ + " went away";
        if (!out_peer_.empty() && !jack_port_by_name(client_, out_peer_.c_str()))
            return "output port " + out_peer_ + " went away";
        return {};
    }

    // The JACK process callback: the note's whole path, in one cycle.
    static int process(jack_nframes_t frames, void* self) {
        return static_cast<jack_live_t*>(self)->cycle(frames);
    }

    int cycle(jack_nframes_t frames) {
        tavc::realtime_scope_t realtime;
        void* out = jack_port_get_buffer(out_, frames);
        jack_midi_clear_buffer(out);
        if (play_) {
            // The rest of the song, as the host handed it on, at the start of the cycle.
            void* play = jack_port_get_buffer(play_, frames);
            jack_midi_clear_buffer(play);
            input_record_t r;
            while (played_out_.try_pop(r))
                if (jack_midi_event_write(play, 0, r.bytes, r.length) != 0)
                    messages_lost_.fetch_add(1, std::memory_order_relaxed);
        }
        // Paired with stop_ticking: either this sees the stop or the stop waits for this cycle.
        in_cycle_.store(true);
        if (!ticking_.load()) {
            in_cycle_.store(false);
            return 0;
        }
        jack_nframes_t start_frame;
        jack_time_t start_us, next_us;
        float period_us;
        if (jack_get_cycle_times(client_, &start_frame, &start_us, &next_us, &period_us) != 0 ||
            next_us <= start_us) {
            start_us = jack_get_time();
            next_us = start_us + jack_time_t(frames) * 1000000 / jack_get_sample_rate(client_);
        }
        const uint64_t from = start_us > base_us_ ? start_us - base_us_ : 0;
        const uint64_t to = next_us > base_us_ ? next_us - base_us_ : 0;
        // The notes of a cycle may take half of it: the rest is the server's and the other
        // clients', and the period may change under us (PipeWire's quantum).
        feeder_->set_budget_us((to - from) / 2);
        // Replies go out at the frame of the cycle's last note, so none leaves before its note.
        reply_frame_ = 0;
        if (input_open_.load(std::memory_order_acquire)) {
            void* in = jack_port_get_buffer(in_, frames);
            const jack_nframes_t n = jack_midi_get_event_count(in);
            for (jack_nframes_t i = 0; i < n; ++i) {
                jack_midi_event_t e;
                if (jack_midi_event_get(&e, in, i) != 0)
                    continue;
                const jack_nframes_t at = std::min<jack_nframes_t>(e.time, frames - 1);
                reply_frame_ = at;
                if (options_.host) {
                    input_record_t r;
                    if (e.size > sizeof(r.bytes))
                        continue;
                    r.length = uint8_t(e.size);
                    std::memcpy(r.bytes, e.buffer, e.size);
                    if (!input_.try_push(r))
                        input_dropped_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                feeder_->push(e.buffer, e.size, from + (to - from) * at / frames);
            }
        }
        out_buffer_ = out;
        out_room_ = jack_midi_max_event_size(out);
        // First what an earlier cycle could not send: matrices from before our ports were
        // connected, or messages a full buffer refused.
        if (output_ready_.load(std::memory_order_acquire))
            writer_.flush(*this);
        session_->runtime().tick(to);
        if (dark_wanted_.exchange(false)) {
            writer_.dark();
            writer_.flush(*this);
            dark_written_.store(true);
        }
        led_owed_.store(writer_.owed());
        out_buffer_ = nullptr;
        cycles_.fetch_add(1);
        in_cycle_.store(false);
        return 0;
    }

    // Fast thread, inside the callback's tick, or on the thread tearing down after the ticks
    // ended, when there is no cycle to write into.
    static void frame_arrived(void* context, uint64_t, const char*, const uint8_t* bytes,
                              unsigned length) {
        auto* self = static_cast<jack_live_t*>(context);
        // With nowhere to send it yet, the newest matrix waits for the first cycle that can.
        self->writer_.show({bytes, length});
        if (self->out_buffer_ && self->output_ready_.load(std::memory_order_acquire))
            self->writer_.flush(*self);
    }

    // An LED message into the cycle's buffer. One the buffer has no room for stays owed for the
    // next cycle, which starts with an empty buffer; one that even an empty buffer cannot take is
    // lost. The room is asked first, since JACK prints a line for every write it refuses.
    bool put(const uint8_t* bytes, unsigned length) TAVC_REALTIME override {
        // JACK's MIDI buffer calls work in the port's buffer and neither block nor allocate.
        TAVC_ALLOWED_BLOCKING(const size_t room = jack_midi_max_event_size(out_buffer_);)
        if (length > room && length <= out_room_)
            return false;
        bool written = false;
        if (length <= room) {
            TAVC_ALLOWED_BLOCKING(
                written = jack_midi_event_write(out_buffer_, reply_frame_, bytes, length) == 0;)
        }
        if (written)
            messages_sent_.fetch_add(1, std::memory_order_relaxed);
        else
            messages_lost_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    static void server_stopped(void* gone) { static_cast<std::atomic<bool>*>(gone)->store(true); }

    uint64_t live_us() const {
        return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - live_since_)
                            .count());
    }

    // The calling thread: what was played since the last step, through the host, on to the
    // agent. False once the host's run is complete.
    bool host_step() {
        take_input();
        const bool more = options_.host->step(live_us(), played_, host_out_);
        played_.clear();
        deliver(host_out_);
        return more;
    }

    void take_input() {
        input_record_t r;
        while (input_.try_pop(r))
            for (unsigned i = 0; i < r.length; ++i)
                if (std::optional<keyglow_core::channel_message_t> m =
                        input_normaliser_.feed(r.bytes[i]))
                    played_.push_back(*m);
    }

    // The player's notes before the setter calls: the notes reach the agent in the next cycle's
    // tick, which runs after that cycle's fast calls, so the calls wait a cycle more. A pressed
    // key then turns from "now" straight to how it was pressed, without a dark matrix between.
    void deliver(keyglow_core::practice_output_t& out) {
        for (const keyglow_core::channel_message_t& m : out.to_agent)
            feeder_->push(m.bytes, m.length);
        for (const keyglow_core::channel_message_t& m : out.accompaniment) {
            input_record_t r;
            r.length = m.length;
            std::memcpy(r.bytes, m.bytes, m.length);
            if (!played_out_.try_push(r))
                messages_lost_.fetch_add(1, std::memory_order_relaxed);
        }
        // A fast call waits for a cycle; once the ticks are over it runs here (watch).
        if (!out.setters.empty()) {
            if (!out.to_agent.empty())
                tavw::run_on_fast_thread([] {});
            tavw::run_on_fast_thread([this, &out] {
                for (const keyglow_core::setter_call_t& call : out.setters)
                    keyglow_core::call_setter(call, session_->agent());
            });
        }
        out.clear();
    }

    // Returns once the callback has run count more cycles, or the ticks are over (watch ends
    // them when the cycles stop).
    bool wait_cycles(uint64_t count) {
        const uint64_t until = cycles_.load() + count;
        while (cycles_.load() < until) {
            if (ticks_over_.load())
                return false;
            tavc::sleep_us(200);
        }
        return true;
    }

    // The watch thread: every wait for a cycle comes to an end. Once the server is gone, or once
    // no cycle has come for a while that a thread waits for one (a fast call, finish), the ticks
    // end, so that a thread waiting for a fast call runs it itself; the run then ends.
    void watch() {
        constexpr auto patience = std::chrono::seconds(2);
        uint64_t seen = cycles_.load();
        auto last_cycle = std::chrono::steady_clock::now();
        while (watching_.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (const uint64_t c = cycles_.load(); c != seen) {
                seen = c;
                last_cycle = now;
            }
            const bool waited =
                finishing_.load() || session_->runtime().stats().fastcalls_waiting > 0;
            if (server_gone_->load() || (waited && now - last_cycle > patience)) {
                end_ticks();
                return;
            }
            tavc::sleep_us(2000);
        }
    }

    // After this no cycle ticks, and none is still ticking. A server that died mid-cycle never
    // finishes it; its thread does not come back.
    void stop_ticking() {
        ticking_.store(false);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (in_cycle_.load() && std::chrono::steady_clock::now() < give_up)
            tavc::sleep_us(50);
    }

    // Input stops first, then the agent lets go of every held note, then the keys go dark; the
    // callback runs on until they have gone out.
    void finish() {
        finishing_.store(true);
        input_open_.store(false);
        if (server_gone_->load())
            end_ticks(); // no cycle will come to run the calls below, nor a control's
        wait_cycles(2);  // past the last cycle that read input
        if (options_.host) {
            // The last input still counts; then the host lets go of every key it lit.
            take_input();
            options_.host->step(live_us(), played_, host_out_);
            played_.clear();
            deliver(host_out_);
            options_.host->finish(live_us(), host_out_);
            deliver(host_out_);
            wait_cycles(2); // the feeder hands the last notes to the agent
        }
        if (options_.control)
            options_.control->detach();
        session_->finish();
        if (!ticks_over_.load()) {
            dark_wanted_.store(true);
            // Written in the next cycle; a client that reads us through a loop does so a cycle
            // later, and one more lets the last of them read it before our port goes.
            wait_cycles(3);
            // What a full buffer held back: each cycle sends at least one message of it.
            if (led_owed_.load()) {
                for (unsigned k = 0; k <= options_.settings.keys && led_owed_.load(); ++k)
                    if (!wait_cycles(1))
                        break;
                wait_cycles(2);
            }
        }
        if (!dark_written_.load() && ending_reason_.empty())
            report_(server_gone_->load() ? "the JACK server stopped before the keys went dark"
                                         : "the JACK server stopped running our cycles before the "
                                           "keys went dark");
        session_->take_frames();
        if (uint64_t n = feeder_->dropped() + input_dropped_.load())
            report_(std::to_string(n) + " incoming messages were dropped: the agent fell behind");
        if (uint64_t n = messages_lost_.load())
            report_(std::to_string(n) +
                    " LED messages were dropped: the output port's buffer was full");
        if (uint64_t n = session_->frames_dropped())
            report_(std::to_string(n) + " LED matrices were not shown: the display fell behind");
        close();
    }

    // After this no cycle ticks, and a thread waiting for a fast call runs it itself. The
    // calling thread or the watch thread.
    void end_ticks() {
        const std::lock_guard lock(ending_);
        if (ticks_over_.load() || !session_)
            return;
        stop_ticking();
        session_->runtime().end_ticks();
        ticks_over_.store(true);
    }

    // The callback stops before the chain goes, so its teardown runs on this thread; the client
    // closes last.
    void close() {
        if (!client_)
            return;
        watching_.store(false);
        watch_.join();
        end_ticks();
        if (session_)
            session_->end_ticks();
        if (options_.control)
            options_.control->detach();
        if (active_ && !server_gone_->load())
            jack_deactivate(client_);
        active_ = false;
        feeder_ = nullptr;
        session_.reset();
        // The one thing of ours the library may still call, the shutdown callback, sets the
        // flag, which the close keeps.
        close_client(client_, server_gone_);
        client_ = nullptr;
    }

    const live_options_t& options_;
    const std::function<void(const led_frame_t&, uint64_t)>& on_frame_;
    const keyglow_host::reporter_t& report_;
    keyglow_core::led_writer_t writer_;

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* play_ = nullptr; // with a host: the rest of the song
    std::string in_peer_, out_peer_, play_peer_;
    bool active_ = false;
    jack_time_t base_us_ = 0;
    std::string ending_reason_; // what run told, if anything, before finishing

    std::unique_ptr<session_t> session_;
    live_feeder_t* feeder_ = nullptr; // the session's

    std::atomic<bool> ticking_{false};
    std::atomic<bool> in_cycle_{false};
    std::atomic<bool> input_open_{false};
    std::atomic<bool> dark_wanted_{false};
    std::atomic<bool> output_ready_{false};
    std::atomic<bool> led_owed_{false}; // the callback's writer still owes messages
    // Set by the library's shutdown callback, which may outlive us (close_client).
    std::shared_ptr<std::atomic<bool>> server_gone_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> dark_written_{false};
    std::atomic<uint64_t> cycles_{0};

    // Ending the ticks, by the calling thread or the watch thread, whichever comes first.
    std::mutex ending_;
    std::atomic<bool> ticks_over_{false};
    std::atomic<bool> finishing_{false};
    std::atomic<bool> watching_{false};
    tavc::thread_t watch_;
    std::atomic<uint64_t> messages_sent_{0};
    std::atomic<uint64_t> messages_lost_{0};

    // The callback's, for its cycle only.
    void* out_buffer_ = nullptr;
    size_t out_room_ = 0; // the longest message the empty buffer takes
    jack_nframes_t reply_frame_ = 0;

    // A live host's: the input the callback hands over, and the calling thread's work on it.
    tavc::ring_t<input_record_t> input_{4096};
    tavc::ring_t<input_record_t> played_out_{4096}; // host thread to the callback
    std::atomic<uint64_t> input_dropped_{0};
    keyglow_core::midi_stream_normaliser_t input_normaliser_;
    std::vector<keyglow_core::channel_message_t> played_;
    keyglow_core::practice_output_t host_out_;
    std::chrono::steady_clock::time_point live_since_;
};

} // namespace

int run_jack_live(const live_options_t& options,
                  const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
                  const std::atomic<bool>& stop, const keyglow_host::reporter_t& report) {
    jack_live_t run(options, on_frame, report);
    return run.run(stop);
}

} // namespace keyglow_live

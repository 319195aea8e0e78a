#pragma once
// The lighting agent wired between a MIDI source and an LED sink, on a runtime of its own: what a
// program needs to drive the agent without writing agents of its own.
//
//   keyglow_plg::chain_t chain(61);            // 61 keys; manual mode; trace lines dropped
//   chain.map_keys_from(36);                   // key 1 is MIDI note 36, then a semitone a key
//   chain.agent().set_channel_color(1, 1);     // channel 1 green
//   chain.midi(1000, {0x90, 60, 100});         // note 60 on at 1 ms; the chain ticks to 1 ms
//   chain.leds();                              // the last matrix: one colour byte per key
//
// The agent starts with no key map and no channel colours, so a fresh chain lights nothing:
// map the keys (map_keys_from or agent().set_note_for_key) and give channels colours first.
//
// Time is virtual and moves only by midi() and tick(), in microseconds that never go back. The
// chain runs on the thread that made it, which is the runtime's fast thread: use it from that
// thread only. A setter's matrix reaches leds() at the next tick.
//
// Header only: it builds on the runtime's public classes and the agent's facade, so the plug-in
// keeps exporting the facade alone.

#include "keyglow.h"

#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyglow_plg {

class chain_t {
public:
    using leds_t = std::vector<unsigned char>;

    struct options_t {
        // Where the runtime's trace lines go: nowhere unless asked (about 40 lines a note).
        bool trace_to_stderr = false;
        std::function<void(std::string_view)> on_trace; // takes precedence over stderr
        // Every matrix that reaches the sink, with the time of the tick that delivered it.
        std::function<void(const leds_t&, unsigned long long)> on_leds;
    };

    explicit chain_t(unsigned key_count) : chain_t(key_count, options_t{}) {}
    chain_t(unsigned key_count, options_t options)
        : rt_(runtime_options(options)), sink_(rt_.domain(), std::move(options.on_leds)),
          leds_(key_count, 0), key_count_(key_count) {
        sink_.shown = &leds_;
        sink_.now = &now_;
        agent_ = std::make_unique<keyglow_t>(rt_.domain(), sink_.cookie(), key_count);
        source_ = std::make_unique<source_t>(rt_.domain(), agent_->cookie());
    }
    ~chain_t() {
        source_.reset();
        agent_.reset();
    }
    chain_t(const chain_t&) = delete;
    chain_t& operator=(const chain_t&) = delete;

    keyglow_t& agent() { return *agent_; }
    tavw::runtime_t& runtime() { return rt_; }

    // Maps key k to MIDI note first_midi_note + k - 1 (keys past note 127 stay unmapped).
    void map_keys_from(unsigned first_midi_note) {
        for (unsigned key = 1; key <= key_count_; ++key) {
            const unsigned note = first_midi_note + key - 1;
            if (note <= 127)
                agent_->set_note_for_key(key, note + 1, false);
        }
        agent_->set_transpose(0); // one refresh for the whole map
    }

    // One MIDI message at time_us, then a tick to time_us, so its matrix is in leds() on return.
    void midi(unsigned long long time_us, std::initializer_list<unsigned char> bytes) {
        midi(time_us, bytes.begin(), unsigned(bytes.size()));
    }
    void midi(unsigned long long time_us, const unsigned char* bytes, unsigned length) {
        source_->write(time_us, bytes, length);
        tick(time_us);
    }
    void tick(unsigned long long time_us) {
        if (time_us > now_)
            now_ = time_us;
        rt_.tick(now_);
    }
    unsigned long long now() const { return now_; }
    // Input events so far: one, then one more every 4096 messages.
    unsigned events() const { return source_->events(); }

    // The matrix the controller shows now (all dark before the first one).
    const leds_t& leds() const { return leds_; }

private:
    static tavw::runtime_t::options_t runtime_options(const options_t& o) {
        tavw::runtime_t::options_t r;
        r.mode = tavw::runtime_t::mode_t::manual;
        r.log_target = tavw::runtime_t::log_target_t::discard;
        if (o.on_trace) {
            r.log_target = tavw::runtime_t::log_target_t::callback;
            r.log_callback = o.on_trace;
        } else if (o.trace_to_stderr) {
            r.log_target = tavw::runtime_t::log_target_t::stderr_prefixed;
        }
        return r;
    }

    // Opens one wire into the agent and keeps one event open on it; its clock drives the agent.
    // An event keeps every message it is given, so the event is renewed every renew_every
    // messages, before one of a later time (each midi() ticks): everything before it has been
    // read by then, and the agent's held notes outlive events.
    class source_t : public tavw::root_ctl_t, public tavw::clocksink_t {
    public:
        source_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& agent)
            : source_(tavw::makepath("1")), buffer_(1, 16) {
            domain->sink(this, "keyglow-chain-source");
            tick_enable(false);
            set_clock(this);
            connect(agent);
            connect_wire(control_, source_);
            source_.event_start(1, tavw::makenull_nb(0), buffer_);
        }
        ~source_t() override {
            tick_disable();
            tavw::run_on_fast_thread([this] { control_.disconnect(); });
        }
        void clocksink_ticked(unsigned long long, unsigned long long) override {}
        void write(unsigned long long time, const unsigned char* bytes, unsigned length) {
            if (in_event_ >= renew_every && time > last_) {
                source_.event_end(last_);
                buffer_ = tavw::xevent_data_buffer_t(1, 16);
                source_.event_start(++seq_, tavw::makenull_nb(time), buffer_);
                in_event_ = 0;
            }
            buffer_.signal(1).write_fast(tavw::makeblob_nb(time, bytes, length));
            ++in_event_;
            last_ = time > last_ ? time : last_;
        }
        unsigned events() const { return seq_; }

    private:
        static constexpr uint64_t renew_every = 4096;
        uint64_t in_event_ = 0;
        unsigned long long last_ = 0;
        unsigned seq_ = 1;
        tavw::wire_ctl_t control_;
        tavw::event_data_source_real_t source_;
        tavw::xevent_data_buffer_t buffer_;
    };

    // Takes the agent's output wires and keeps the newest matrix; it ticks after the agent.
    class sink_t : public tavw::root_t, public tavw::clocksink_t {
    public:
        class wire_t : public tavw::wire_t, public tavw::event_data_sink_t {
        public:
            wire_t(sink_t* owner, const tavw::event_data_source_t& source)
                : owner_(owner), path_(source.path().as_pathstr()) {
                subscribe_and_ping(source);
            }
            ~wire_t() override { owner_->wires_.erase(path_); }
            void wire_closed() override { delete this; }
            void event_start(unsigned, const tavw::data_nb_t&,
                             const tavw::xevent_data_buffer_t& buffer) override {
                iterator_ =
                    tavc::ref_t<tavw::evtiterator_t>::from_given(new tavw::evtiterator_t(buffer));
            }
            bool event_end(unsigned long long time) override {
                drain(time);
                return true;
            }
            void event_buffer_reset(unsigned signal, unsigned long long time,
                                    const tavw::dataqueue_t&, const tavw::dataqueue_t& q) override {
                iterator_->event_data().set_signal(signal, q);
                iterator_->reset(signal, time);
            }
            void drain(unsigned long long to) {
                if (!iterator_)
                    return;
                unsigned signal;
                tavw::data_nb_t v;
                while (iterator_->next(~uint64_t(0), signal, v, to))
                    if (signal == 1 && v.is_blob())
                        owner_->show(v.as_blob(), v.as_bloblen());
            }

        private:
            sink_t* owner_;
            std::string path_;
            tavc::ref_t<tavw::evtiterator_t> iterator_;
        };

        sink_t(tavw::clockdomain_ctl_t* domain,
               std::function<void(const leds_t&, unsigned long long)> on_leds)
            : tavw::root_t(0), on_leds_(std::move(on_leds)) {
            domain->sink(this, "keyglow-chain-sink");
            tick_enable(false);
        }
        ~sink_t() override {
            tavw::run_on_fast_thread([this] {
                tick_disable();
                while (!wires_.empty())
                    delete wires_.begin()->second;
            });
        }

        tavw::wire_t* root_wire(const tavw::event_data_source_t& source) override {
            auto* w = new wire_t(this, source);
            wires_[source.path().as_pathstr()] = w;
            return w;
        }
        void root_closed() override {}
        void root_opened() override { root_clock(); }
        void root_clock() override {
            if (upstream_)
                remove_upstream(upstream_);
            upstream_ = get_clock();
            if (upstream_)
                add_upstream(upstream_);
        }
        void root_latency() override {}
        void clocksink_ticked(unsigned long long, unsigned long long to) override {
            for (auto& [path, w] : wires_)
                w->drain(to);
        }
        tavw::cookie_t cookie() { return tavw::cookie_t(this); }

        void show(const unsigned char* bytes, unsigned length) {
            shown->assign(bytes, bytes + length);
            if (on_leds_)
                on_leds_(*shown, *now);
        }

        leds_t* shown = nullptr;
        const unsigned long long* now = nullptr;

    private:
        std::function<void(const leds_t&, unsigned long long)> on_leds_;
        std::map<std::string, wire_t*> wires_;
        bct_clocksink_s* upstream_ = nullptr;
    };

    // Destroyed in reverse: the source first, then the agent, the sink and the runtime last.
    tavw::runtime_t rt_;
    sink_t sink_;
    leds_t leds_;
    unsigned key_count_;
    unsigned long long now_ = 0;
    std::unique_ptr<keyglow_t> agent_;
    std::unique_ptr<source_t> source_;
};

} // namespace keyglow_plg

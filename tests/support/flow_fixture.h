#pragma once
// Test agents around an agent under test: an upstream that opens wires and writes events, and a
// downstream recorder that keeps everything it receives. Both run on the fast thread; in manual
// mode that is the test's own thread.

#include "tavw/tavw_bundle.h"

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace flowtest {

inline tavw::data_t path(const std::string& dotted) {
    return tavw::makepath(dotted.c_str());
}

// Opens wires on the root it is connected to and plays events into them.
class upstream_t : public tavw::root_ctl_t, public tavw::clocksink_t {
public:
    struct wire_t {
        explicit wire_t(const std::string& p) : source(path(p)) {}
        tavw::wire_ctl_t control;
        tavw::event_data_source_real_t source;
        tavw::xevent_data_buffer_t buffer;
    };

    upstream_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& downstream,
               bool with_clock = true) {
        if (with_clock) {
            domain->sink(this, "upstream");
            tick_enable(false);
            set_clock(this);
        }
        connect(downstream);
    }
    // Stops its ticks first, so that no tick reaches an upstream being torn down.
    ~upstream_t() override {
        tick_disable();
        tavw::run_on_fast_thread([this] { wires_.clear(); });
    }

    void clocksink_ticked(unsigned long long, unsigned long long) override { ++ticks; }

    void open(const std::string& p) {
        auto w = std::make_unique<wire_t>(p);
        connect_wire(w->control, w->source);
        wires_[p] = std::move(w);
    }
    void close(const std::string& p) { wires_.erase(p); }
    wire_t& wire(const std::string& p) { return *wires_.at(p); }

    // Starts an event whose id carries time (no id at all when time is omitted).
    void start(const std::string& p, unsigned seq,
               std::optional<unsigned long long> time = std::nullopt, uint64_t mask = 0xf) {
        wire_t& w = wire(p);
        w.buffer = tavw::xevent_data_buffer_t(mask, 16);
        tavw::data_nb_t id = time ? tavw::makenull_nb(*time) : tavw::data_nb_t();
        w.source.event_start(seq, id, w.buffer);
    }
    void write(const std::string& p, unsigned signal, unsigned long long time,
               const std::vector<unsigned char>& bytes) {
        wire(p).buffer.signal(signal).write_fast(
            tavw::makeblob_nb(time, bytes.data(), unsigned(bytes.size())));
    }
    bool end(const std::string& p, unsigned long long time) {
        return wire(p).source.event_end(time);
    }

    unsigned ticks = 0;

private:
    std::map<std::string, std::unique_ptr<wire_t>> wires_;
};

// One thing the recorder saw, in arrival order.
struct record_t {
    enum kind_t { opened, closed, wire_opened, wire_closed, start, item, end };
    record_t(kind_t k, std::string p = {}, unsigned sq = 0, unsigned sg = 0,
             unsigned long long t = 0)
        : kind(k), path(std::move(p)), seq(sq), signal(sg), time(t) {}
    kind_t kind;
    std::string path;
    unsigned seq;
    unsigned signal;
    unsigned long long time;
    std::vector<unsigned char> bytes;
};

// Accepts every wire and records its events and items; reads items on its own ticks, which come
// after the ticks of the clock upstream of it.
class recorder_t : public tavw::root_t, public tavw::clocksink_t {
public:
    class wire_t : public tavw::wire_t, public tavw::event_data_sink_t {
    public:
        wire_t(recorder_t* owner, const tavw::event_data_source_t& source)
            : owner_(owner), path_(source.path().as_pathstr()) {
            subscribe_and_ping(source);
        }
        ~wire_t() override { owner_->wires_.erase(path_); }
        void wire_closed() override {
            owner_->log.emplace_back(record_t::wire_closed, path_);
            delete this;
        }
        void event_start(unsigned seq, const tavw::data_nb_t& id,
                         const tavw::xevent_data_buffer_t& buffer) override {
            iterator_ =
                tavc::ref_t<tavw::evtiterator_t>::from_given(new tavw::evtiterator_t(buffer));
            owner_->log.emplace_back(record_t::start, path_, seq, 0, id.time());
            seq_ = seq;
        }
        bool event_end(unsigned long long time) override {
            drain(time);
            owner_->log.emplace_back(record_t::end, path_, seq_, 0, time);
            if (owner_->end_fails)
                throw std::bad_alloc();
            return owner_->end_result;
        }
        void event_buffer_reset(unsigned signal, unsigned long long time, const tavw::dataqueue_t&,
                                const tavw::dataqueue_t& q) override {
            iterator_->event_data().set_signal(signal, q);
            iterator_->reset(signal, time);
        }
        void drain(unsigned long long to) {
            if (!iterator_)
                return;
            unsigned signal;
            tavw::data_nb_t v;
            while (iterator_->next(~uint64_t(0), signal, v, to)) {
                record_t r(record_t::item, path_, seq_, signal, v.time());
                if (v.is_blob())
                    r.bytes.assign(v.as_blob(), v.as_blob() + v.as_bloblen());
                owner_->log.push_back(r);
            }
        }
        unsigned seq_ = 0;

    private:
        recorder_t* owner_;
        std::string path_;
        tavc::ref_t<tavw::evtiterator_t> iterator_;
    };

    explicit recorder_t(tavw::clockdomain_ctl_t* domain) : tavw::root_t(0) {
        domain->sink(this, "recorder");
        tick_enable(false);
    }
    ~recorder_t() override {
        tavw::run_on_fast_thread([this] {
            tick_disable();
            while (!wires_.empty())
                delete wires_.begin()->second;
        });
    }

    tavw::wire_t* root_wire(const tavw::event_data_source_t& source) override {
        log.emplace_back(record_t::wire_opened, source.path().as_pathstr());
        auto* w = new wire_t(this, source);
        wires_[source.path().as_pathstr()] = w;
        return w;
    }
    void root_closed() override { log.emplace_back(record_t::closed); }
    void root_opened() override {
        log.emplace_back(record_t::opened);
        root_clock();
    }
    void root_clock() override {
        if (upstream_)
            remove_upstream(upstream_);
        upstream_ = get_clock();
        if (upstream_)
            add_upstream(upstream_);
    }
    void root_latency() override {}
    void clocksink_ticked(unsigned long long, unsigned long long to) override {
        for (auto& [p, w] : wires_)
            w->drain(to);
    }

    tavw::cookie_t cookie() { return tavw::cookie_t(this); }

    // The blobs of one wire's items, in order.
    std::vector<std::vector<unsigned char>> blobs(const std::string& p) const {
        std::vector<std::vector<unsigned char>> out;
        for (const record_t& r : log)
            if (r.kind == record_t::item && r.path == p)
                out.push_back(r.bytes);
        return out;
    }

    std::vector<record_t> log;
    bool end_result = true;
    bool end_fails = false; // its wires' event_end runs out of memory after recording the end
    std::map<std::string, wire_t*> wires_;

private:
    bct_clocksink_s* upstream_ = nullptr;
};

// Collects trace lines in order (manual mode delivers them synchronously).
struct trace_t {
    std::vector<std::string> lines;
    tavw::runtime_t::options_t
    options(tavw::runtime_t::mode_t mode = tavw::runtime_t::mode_t::manual) {
        tavw::runtime_t::options_t o;
        o.mode = mode;
        o.log_target = tavw::runtime_t::log_target_t::callback;
        o.log_callback = [this](std::string_view l) { lines.emplace_back(l); };
        return o;
    }
};

} // namespace flowtest

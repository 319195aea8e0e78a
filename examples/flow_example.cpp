// A source, an agent and a sink wired through cookies on the runtime, in manual mode: the source
// plays three MIDI messages, the agent doubles every byte it reads, the sink prints what arrives.
#include "simpleagent.h"

#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include <cstdio>
#include <vector>

namespace {

class doubling_wire_t : public simpleagent_wire_t {
public:
    using simpleagent_wire_t::simpleagent_wire_t;
    void process(unsigned, const tavw::data_nb_t& data, unsigned long long) override {
        if (!data.is_blob())
            return;
        unsigned char* out = nullptr;
        tavw::data_nb_t blob = tavw::makeblob_nb_ex(2, 0, data.as_bloblen(), &out);
        for (unsigned i = 0; i < data.as_bloblen(); ++i)
            out[i] = static_cast<unsigned char>(data.as_blob()[i] * 2);
        output_buffer_.signal(1).write_fast(blob);
    }
};

class doubling_agent_t : public simpleagent_impl_t {
public:
    using simpleagent_impl_t::simpleagent_impl_t;
    ~doubling_agent_t() override {
        tavw::run_on_fast_thread([this] { invalidate(); });
    }
    simpleagent_wire_t* create_wire(const tavw::event_data_source_t& source) override {
        return new doubling_wire_t(this, source, 1);
    }
};

// Prints every item of every event it receives.
class printing_sink_t : public tavw::root_t, public tavw::wire_t, public tavw::event_data_sink_t {
public:
    printing_sink_t() : tavw::root_t(0) {}
    tavw::wire_t* root_wire(const tavw::event_data_source_t& source) override {
        std::printf("sink: wire %s opened\n", source.path().as_pathstr().c_str());
        subscribe_and_ping(source);
        return this;
    }
    void root_closed() override { std::printf("sink: closed\n"); }
    void root_clock() override {}
    void root_opened() override { std::printf("sink: opened\n"); }
    void root_latency() override {}
    void wire_closed() override { unsubscribe(); }
    void event_start(unsigned seq, const tavw::data_nb_t&,
                     const tavw::xevent_data_buffer_t& buffer) override {
        std::printf("sink: event %u starts\n", seq);
        buffer_ = buffer;
    }
    bool event_end(unsigned long long time) override {
        tavc::ref_t<tavw::evtiterator_t> it =
            tavc::ref_t<tavw::evtiterator_t>::from_given(new tavw::evtiterator_t(buffer_));
        unsigned signal;
        tavw::data_nb_t v;
        while (it->next(~uint64_t(0), signal, v, time)) {
            std::printf("sink: signal %u:", signal);
            for (unsigned i = 0; i < v.as_bloblen(); ++i)
                std::printf(" %02x", v.as_blob()[i]);
            std::printf("\n");
        }
        std::printf("sink: event ends at %llu us\n", time);
        return true;
    }
    void event_buffer_reset(unsigned, unsigned long long, const tavw::dataqueue_t&,
                            const tavw::dataqueue_t&) override {}

private:
    tavw::xevent_data_buffer_t buffer_;
};

} // namespace

int main() {
    tavw::runtime_t rt;
    printing_sink_t sink;
    auto* agent = new doubling_agent_t(rt.domain(), tavw::cookie_t(&sink), "doubler");
    {
        tavw::root_ctl_t upstream;
        upstream.connect(tavw::cookie_t(agent));
        tavw::event_data_source_real_t source(tavw::makepath("1"));
        tavw::wire_ctl_t control;
        upstream.connect_wire(control, source);
        tavw::xevent_data_buffer_t buffer(1, 16);
        source.event_start(1, tavw::makenull_nb(0), buffer);
        const std::vector<std::vector<unsigned char>> messages = {
            {0x48, 0x1e, 0x32}, {0x40, 0x1e, 0x20}, {0x10, 0x20, 0x30}};
        unsigned long long t = 0;
        for (const auto& m : messages) {
            t += 1000;
            buffer.signal(1).write_fast(tavw::makeblob_nb(t, m.data(), unsigned(m.size())));
            rt.tick(t);
        }
        source.event_end(t + 1000);
    }
    delete agent;
    return 0;
}

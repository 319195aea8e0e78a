#include "live_session.h"

#include "jack_live.h"
#include "ports.h"

#include "keyglow_core/output/led_protocol.h"
#include "keyglow_host/live_feeder.h"
#include "keyglow_host/session.h"
#include "tavcross/tavc_thread_posix.h"
#include "tavw/tavw_runtime.h"

#include <RtMidi.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace keyglow_live {

using keyglow_core::led_frame_t;
using keyglow_host::live_feeder_t;
using keyglow_host::session_t;

namespace {

// The port's thread: one message, straight into the feeder's ring.
void midi_arrived(double, std::vector<unsigned char>* message, void* feeder) {
    if (message && !message->empty())
        static_cast<live_feeder_t*>(feeder)->push(message->data(), message->size());
}

// Live on the ALSA sequencer through RtMidi; the host thread carries the matrices to the port.
class live_run_t {
public:
    live_run_t(const live_options_t& options,
               const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
               const keyglow_host::reporter_t& report)
        : options_(options), on_frame_(on_frame), report_(report),
          encoder_(keyglow_core::make_led_encoder(
              options.protocol, keyglow_core::key_layout(options.settings), options.settings.keys)),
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
            report_(reason + "; ending");
        finish();
        return 0;
    }

    ~live_run_t() { close(); }

private:
    bool open() {
        const std::string& name = options_.name;
        session_ = std::make_unique<session_t>(
            tavw::runtime_t::mode_t::real, [this](const led_frame_t& f) { frame(f); }, nullptr);
        session_->begin(options_.settings, 1);
        feeder_ = &session_->feed_from<live_feeder_t>("live midi", session_->source(), 0u);
        feeder_->set_sustain(options_.sustain);
        if (options_.control)
            options_.control->attach(session_->runtime(), session_->agent());

        try {
            // Output first, so the matrices of the settings have somewhere to go.
            out_ = alsa_output(name + "-out");
            out_peer_ = open_port(*out_, options_.out_port, name, false);
            in_ = alsa_input(name + "-in");
            in_->ignoreTypes(false, false, false); // the normaliser deals with every kind
            in_->setCallback(&midi_arrived, feeder_);
            in_peer_ = open_port(*in_, options_.in_port, name, true);
        } catch (const open_error& e) {
            report_(e.what());
            return false;
        } catch (const RtMidiError& e) {
            report_(e.getMessage());
            return false;
        }
        return true;
    }

    // Why the session should end, or nothing.
    std::string gone() {
        if (!out_ok_)
            return "the output port failed";
        auto listed = [](RtMidi& midi, const std::string& peer) {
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

    void send(const std::vector<keyglow_core::midi_bytes_t>& messages) {
        for (const keyglow_core::midi_bytes_t& m : messages) {
            if (!out_ok_ || !out_)
                return;
            try {
                out_->sendMessage(m.data(), m.size());
            } catch (const RtMidiError& e) {
                report_(e.getMessage());
                out_ok_ = false;
            }
        }
    }

    // Input stops first, then the agent lets go of every held note, then the keys go dark.
    void finish() {
        if (options_.control)
            options_.control->detach();
        in_.reset(); // its thread has ended once this returns: nothing pushes any more
        const uint64_t period = session_->runtime().period_us();
        tavc::sleep_us(3 * period); // the feeder takes what was queued
        session_->finish();
        send(encoder_->dark());
        if (uint64_t n = feeder_->dropped())
            report_(std::to_string(n) + " incoming messages were dropped: the agent fell behind");
        if (uint64_t n = session_->frames_dropped())
            report_(std::to_string(n) + " LED matrices were dropped: sending fell behind");
        close();
    }

    // In this order: no input pushes into a feeder that is gone, and the output sends what it
    // was given before it closes.
    void close() {
        if (options_.control)
            options_.control->detach();
        in_.reset();
        // The sequencer delivers what was sent a little later; closing at once could lose it.
        if (out_)
            tavc::sleep_us(10000);
        out_.reset();
        closed_ = true;
        feeder_ = nullptr;
        session_.reset();
    }

    const live_options_t& options_;
    const std::function<void(const led_frame_t&, uint64_t)>& on_frame_;
    const keyglow_host::reporter_t& report_;
    std::unique_ptr<keyglow_core::led_encoder_t> encoder_;
    std::chrono::steady_clock::time_point started_;
    std::unique_ptr<session_t> session_;
    live_feeder_t* feeder_ = nullptr; // the session's
    std::unique_ptr<RtMidiOut> out_;
    std::unique_ptr<RtMidiIn> in_;
    std::string in_peer_, out_peer_;
    bool out_ok_ = true;
    bool closed_ = false;
};

} // namespace

bool live_control_t::call(const keyglow_core::setter_call_t& call) {
    return this->call(std::vector<keyglow_core::setter_call_t>{call});
}

bool live_control_t::call(const std::vector<keyglow_core::setter_call_t>& calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!agent_)
        return false;
    tavw::runtime_t::context_t inside(*runtime_);
    for (const keyglow_core::setter_call_t& c : calls)
        keyglow_core::call_setter(c, *agent_);
    return true;
}

void live_control_t::attach(tavw::runtime_t& runtime, keyglow_plg::keyglow_t& agent) {
    std::lock_guard<std::mutex> lock(mutex_);
    runtime_ = &runtime;
    agent_ = &agent;
}

// Waits for a call in progress.
void live_control_t::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    runtime_ = nullptr;
    agent_ = nullptr;
}

int run_live(const live_options_t& options,
             const std::function<void(const led_frame_t&, uint64_t)>& on_frame,
             const std::atomic<bool>& stop, const keyglow_host::reporter_t& report) {
    if (options.api == midi_api_t::jack)
        return run_jack_live(options, on_frame, stop, report);
    live_run_t run(options, on_frame, report);
    return run.run(stop);
}

} // namespace keyglow_live

// Arbitrary data items on the lighting agent's input wires, interleaved with arbitrary setter
// calls, wires opening and closing and events starting and ending, all decoded from one input.
// Manual mode, so that one input always runs the same way. Beyond the sanitizers it checks that
// every matrix downstream is a blob of exactly the key count and that every wire made is gone.

#include "fuzz_input.h"

#include "keyglow/keyglow.h"
#include "keyglow_core/setter_call.h"

#include "flow_fixture.h"

#include "tavw/tavw_bundle.h"
#include "tavw/tavw_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace {

using keyglow_plg::keyglow_t;

const unsigned key_counts[] = {0, 1, 8, 88, 128, 1024};
// Signal 0 and 65 are outside the runtime's 1..64.
constexpr unsigned signals = 66;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "lighting_wire_fuzz: %s\n", what);
    std::abort();
}

struct counts_t {
    unsigned wires_made = 0;
    unsigned wires_gone = 0;
};

class session_t {
public:
    session_t(kgfuzz::input_t& in, unsigned keys, tavw::runtime_t& rt)
        : in_(in), rt_(rt), down_(rt.domain()), keys_(keys) {
        agent_ = std::make_unique<keyglow_t>(rt.domain(), down_.cookie(), keys);
        up_ = std::make_unique<flowtest::upstream_t>(rt.domain(), agent_->cookie());
    }

    void run() {
        for (unsigned steps = 0; !in_.empty() && steps < 4096; ++steps)
            step();
        // Ends every event and closes every wire, then the agent goes.
        for (const std::string& p : open_)
            up_->end(p, now_);
        rt_.tick(now_ += 10);
        up_.reset();
        agent_.reset();
        rt_.tick(now_ += 10);
        check_downstream();
    }

private:
    const std::string& pick_path() { return path_names_[in_.byte() % 4]; }

    tavw::data_nb_t blob(unsigned long long time) {
        unsigned length = in_.byte();
        if (length == 0xff)
            length = in_.u16();
        std::string_view bytes = in_.bytes(length);
        return tavw::makeblob_nb(time, bytes.data(), unsigned(bytes.size()));
    }

    tavw::data_nb_t any_path() {
        std::string dotted;
        for (unsigned parts = 1 + in_.byte() % 4; parts; --parts)
            dotted += std::to_string(in_.number()) + (parts > 1 ? "." : "");
        return tavw::data_nb_t(tavw::makepath(dotted.c_str()));
    }

    void write(const std::string& p, unsigned signal, const tavw::data_nb_t& item) {
        if (open_.count(p))
            up_->wire(p).buffer.signal(signal).write_fast(item);
    }

    void step() {
        const unsigned long long soon = now_ + in_.byte();
        switch (in_.byte() % 16) {
        case 0:
        case 1:
        case 2: {
            const std::string& p = pick_path();
            write(p, 1, blob(soon));
            break;
        }
        case 3: { // a well-formed note message, so that notes meet mapped keys often
            const std::string& p = pick_path();
            const uint8_t shape = in_.byte();
            const unsigned char message[3] = {
                static_cast<unsigned char>(((shape & 1) ? 0x90 : 0x80) | (shape >> 4)),
                static_cast<unsigned char>(in_.byte() & 0x7f),
                static_cast<unsigned char>(in_.byte() & 0x7f)};
            write(p, 1, tavw::makeblob_nb(soon, message, 3));
            break;
        }
        case 4: {
            const std::string& p = pick_path();
            const unsigned signal = in_.byte() % signals;
            write(p, signal, blob(soon));
            break;
        }
        case 5: { // a value that carries only a time
            const std::string& p = pick_path();
            write(p, in_.byte() % signals, tavw::makenull_nb(soon));
            break;
        }
        case 6: { // a path value
            const std::string& p = pick_path();
            const unsigned signal = in_.byte() % signals;
            write(p, signal, any_path());
            break;
        }
        case 7: { // any time at all, also far past the event's end
            const std::string& p = pick_path();
            const unsigned long long time = in_.u64();
            write(p, 1, blob(time));
            break;
        }
        case 8: {
            now_ += 10ull * in_.number();
            rt_.tick(now_);
            break;
        }
        case 9:
        case 10:
            setter();
            break;
        case 11: { // opens, or replaces the wire of that path
            const std::string& p = pick_path();
            up_->open(p);
            open_.insert(p);
            break;
        }
        case 12: {
            const std::string& p = pick_path();
            up_->close(p);
            open_.erase(p);
            break;
        }
        case 13: {
            const std::string& p = pick_path();
            const uint8_t shape = in_.byte();
            const uint64_t mask = shape & 1 ? ~uint64_t(0) : shape & 2 ? 1 : in_.u64();
            const long long id_time = shape & 4 ? -1 : static_cast<long long>(now_);
            if (open_.count(p))
                up_->start(p, in_.u32(), id_time, mask);
            break;
        }
        case 14: {
            const std::string& p = pick_path();
            const unsigned long long time = in_.byte() & 1 ? now_ : in_.u64();
            if (open_.count(p))
                up_->end(p, time);
            break;
        }
        case 15: { // the upstream swaps one signal's queue of its open event
            const std::string& p = pick_path();
            const unsigned signal = in_.byte() % signals;
            tavw::dataqueue_t queue(1 + in_.byte() % 8);
            for (unsigned n = in_.byte() % 4; n; --n)
                queue.write_fast(blob(now_ + in_.byte()));
            if (open_.count(p))
                up_->wire(p).source.event_buffer_reset(signal, now_, queue);
            break;
        }
        }
    }

    // Unsigned arguments take a and then b, a flag takes flag, and a transposition takes a
    // moved to around 0 below 250.
    struct argument_source_t {
        unsigned a, b;
        bool flag;
        unsigned taken = 0;
        void operator()(unsigned& value) { value = taken++ == 0 ? a : b; }
        void operator()(int& value) { value = a < 250 ? int(a) - 125 : int(a); }
        void operator()(bool& value) { value = flag; }
    };

    void setter() {
        using namespace keyglow_core;
        // The order in which the input byte picks setters; the corpus was made for it.
        static const setter_call_t by_input_byte[] = {
            set_transpose_t{},
            set_enable_t{},
            set_direct_keys_prio_t{},
            set_direct_notes_prio_t{},
            set_midi_prio_t{},
            set_enable_midi_for_color_t{},
            set_enable_direct_keys_for_color_t{},
            set_enable_direct_notes_for_color_t{},
            set_channel_color_t{},
            set_key_t{},
            set_note_t{},
            set_note_for_key_t{},
        };
        static_assert(std::size(by_input_byte) == setter_count);
        setter_call_t call = by_input_byte[in_.byte() % setter_count];
        const unsigned a = in_.number();
        const unsigned b = in_.number();
        argument_source_t source{a, b, (in_.byte() & 1) != 0};
        std::visit(
            [&source](auto& setter) {
                std::apply([&source](auto&... argument) { (source(argument), ...); },
                           setter_arguments(setter));
            },
            call);
        call_setter(call, *agent_);
    }

    void check_downstream() {
        for (const flowtest::record_t& r : down_.log) {
            if (r.kind != flowtest::record_t::item)
                continue;
            if (r.signal != 1)
                fail("an item downstream on a signal other than 1");
            if (r.bytes.size() != keys_)
                fail("a matrix downstream whose length is not the key count");
        }
        if (!down_.wires_.empty())
            fail("a wire downstream outlived the agent");
    }

    kgfuzz::input_t& in_;
    tavw::runtime_t& rt_;
    flowtest::recorder_t down_;
    unsigned keys_;
    std::unique_ptr<keyglow_t> agent_;
    std::unique_ptr<flowtest::upstream_t> up_;
    std::set<std::string> open_;
    unsigned long long now_ = 0;
    const std::string path_names_[4] = {"1", "2", "1.1", "3"};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kgfuzz::input_t in(data, size);
    const unsigned keys = key_counts[in.byte() % std::size(key_counts)];
    counts_t counts;
    {
        tavw::runtime_t::options_t o;
        o.mode = tavw::runtime_t::mode_t::manual;
        o.log_target = tavw::runtime_t::log_target_t::callback;
        o.log_capacity = 64; // manual mode hands each line on as it is written
        o.log_callback = [&counts](std::string_view line) {
            if (line == "enter keyglow_wire_t constructor")
                ++counts.wires_made;
            else if (line == "enter keyglow_wire_t destructor")
                ++counts.wires_gone;
        };
        tavw::runtime_t rt(o);
        session_t(in, keys, rt).run();
    }
    if (counts.wires_made != counts.wires_gone)
        fail("a wire was made and not destroyed, or destroyed twice");
    return 0;
}

#pragma once
// The agent's implementation object itself between the test upstream and the recorder, for the
// few behaviours that only its members show.

#include "keyglow.h"
#include "keyglow_fixture.h"

#include <list>

namespace kgtest {
// Local to each test unit: the implementation's class is not visible outside the agent's code.
namespace {

struct impl_chain_t : basic_chain_t<keyglow_plg::keyglow_t::impl_t> {
    explicit impl_chain_t(unsigned keys = 4) {
        agent = std::make_unique<keyglow_plg::keyglow_t::impl_t>(rt.domain(), down.cookie(), keys);
        up = std::make_unique<flowtest::upstream_t>(
            rt.domain(), tavw::cookie_t(static_cast<tavw::root_t*>(agent.get())));
    }
    ~impl_chain_t() {
        up.reset();
        agent.reset();
    }
    simpleagent_wire_t* wire(const std::string& p) {
        auto it = agent->wires_.find(flowtest::path(p));
        return it == agent->wires_.end() ? nullptr : it->second;
    }
};

// The held notes' records, oldest first.
inline std::list<keyglow_plg::note_and_channel_t> held(const keyglow_plg::keyglow_t::impl_t& a) {
    return {a.active_notes_.begin(), a.active_notes_.end()};
}

} // namespace
} // namespace kgtest

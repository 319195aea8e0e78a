#include "ports.h"

#include <algorithm>
#include <cstdio>

namespace keyglow_live {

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

std::string port_name(const std::string& client) {
    return client + ":midi";
}

std::unique_ptr<jack_watch_t> jack_watch_t::open(const std::string& name, std::string& error) {
    // No server is an answer we report ourselves, without the library's lines about it.
    jack_set_error_function([](const char*) {});
    jack_status_t status{};
    jack_client_t* c = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer), &status);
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

// After the server stopped too: its thread ends.
jack_watch_t::~jack_watch_t() {
    jack_client_close(client_);
}

uint64_t jack_watch_t::period_us() const {
    const jack_nframes_t rate = jack_get_sample_rate(client_);
    return rate ? uint64_t(jack_get_buffer_size(client_)) * 1000000 / rate : 0;
}

bool jack_watch_t::port_exists(const std::string& name) const {
    return !gone_.load() && jack_port_by_name(client_, name.c_str()) != nullptr;
}

std::vector<std::string> jack_watch_t::ports(bool outputs) const {
    std::vector<std::string> names;
    const char** list = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                       outputs ? JackPortIsOutput : JackPortIsInput);
    for (const char** p = list; p && *p; ++p)
        names.push_back(*p);
    if (list)
        jack_free(list);
    return names;
}

bool jack_watch_t::connect(const std::string& from, const std::string& to) const {
    return jack_connect(client_, from.c_str(), to.c_str()) == 0;
}

bool jack_watch_t::client_exists(const std::string& name) const {
    char* uuid = jack_get_uuid_for_client_name(client_, name.c_str());
    if (!uuid)
        return false;
    jack_free(uuid);
    return true;
}

std::vector<std::string> port_names(RtMidi& midi) {
    std::vector<std::string> names;
    const unsigned n = midi.getPortCount();
    for (unsigned i = 0; i < n; ++i)
        names.push_back(midi.getPortName(i));
    return names;
}

std::string choose_port(const std::vector<std::string>& names, const std::string& wanted,
                        const std::string& ours, const char* direction) {
    std::vector<std::string> candidates;
    for (const std::string& n : names)
        if (!n.empty() && n.rfind(ours + ":", 0) != 0 && n.rfind(ours + "-in:", 0) != 0 &&
            n.rfind(ours + "-out:", 0) != 0)
            candidates.push_back(n);
    std::string error;
    std::optional<size_t> hit = find_port(candidates, wanted, error);
    if (!hit)
        throw open_error(std::string(direction) + " port: " + error);
    return candidates[*hit];
}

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

} // namespace keyglow_live

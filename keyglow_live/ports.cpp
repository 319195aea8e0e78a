#include "ports.h"

#include <algorithm>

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

std::string open_port(RtMidi& midi, const std::string& wanted, const std::string& ours,
                      bool input) {
    const char* direction = input ? "input" : "output";
    if (wanted.empty()) {
        midi.openVirtualPort("midi");
        return {};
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

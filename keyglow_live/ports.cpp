#include "ports.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace keyglow_live {

namespace {

// The last line the ALSA library had for us, said with the RtMidi error it led to.
std::mutex alsa_mutex;
std::string alsa_said;

extern "C" void keep_alsa_line(const char*, int, const char*, int error, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string line = text;
    if (error)
        line += std::string(": ") + snd_strerror(error);
    const std::lock_guard lock(alsa_mutex);
    alsa_said = std::move(line);
}

std::string with_alsa_line(std::string text) {
    const std::lock_guard lock(alsa_mutex);
    if (alsa_said.empty())
        return text;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text + " (" + alsa_said + ")";
}

// RtMidi prints an error before it throws it, unless a callback takes it; this one throws it
// unprinted. Warnings go unsaid.
void throw_unprinted(RtMidiError::Type type, const std::string& text, void*) {
    if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING)
        throw RtMidiError(with_alsa_line(text), type);
}

template <class Port> std::unique_ptr<Port> quiet_alsa_port(const std::string& client) {
    snd_lib_error_set_handler(&keep_alsa_line);
    {
        const std::lock_guard lock(alsa_mutex);
        alsa_said.clear();
    }
    // A port's constructor fails before a callback can be given: what it prints goes nowhere.
    std::streambuf* const before = std::cerr.rdbuf(nullptr);
    std::unique_ptr<Port> port;
    try {
        port = std::make_unique<Port>(RtMidi::LINUX_ALSA, client);
    } catch (const RtMidiError& e) {
        std::cerr.rdbuf(before);
        throw RtMidiError(with_alsa_line(e.getMessage()), e.getType());
    }
    std::cerr.rdbuf(before);
    port->setErrorCallback(&throw_unprinted, nullptr);
    return port;
}

} // namespace

std::optional<size_t> find_port(const std::vector<std::string>& names, const std::string& wanted,
                                std::string& error) {
    // One line, as every message is: each name quoted.
    auto list = [&names](const std::vector<size_t>& which) {
        std::string s;
        for (size_t i : which)
            s += (s.empty() ? " \"" : ", \"") + names[i] + "\"";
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

std::unique_ptr<RtMidiOut> alsa_output(const std::string& client) {
    return quiet_alsa_port<RtMidiOut>(client);
}

std::unique_ptr<RtMidiIn> alsa_input(const std::string& client) {
    return quiet_alsa_port<RtMidiIn>(client);
}

} // namespace keyglow_live

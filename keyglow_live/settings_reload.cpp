#include "settings_reload.h"

#include <algorithm>
#include <set>

namespace keyglow_live {

namespace kc = keyglow_core;

std::optional<std::vector<kc::setter_call_t>> reload_calls(const kc::lighting_settings_t& running,
                                                           const kc::lighting_settings_t& next,
                                                           std::string& error) {
    if (next.keys != running.keys || kc::key_layout(next) != kc::key_layout(running)) {
        error = "the key count and the layout stay as they were at the start";
        return std::nullopt;
    }
    const std::vector<kc::setter_call_t> old_calls = kc::setter_calls(running);
    const std::vector<kc::setter_call_t> new_calls = kc::setter_calls(next);
    std::set<unsigned> keys, notes;
    std::set<std::pair<std::size_t, unsigned>> enables; // the setter's index, the colour
    auto enable_of = [](const kc::setter_call_t& c) -> std::optional<unsigned> {
        if (auto* e = std::get_if<kc::set_enable_midi_for_color_t>(&c))
            return e->color;
        if (auto* e = std::get_if<kc::set_enable_direct_notes_for_color_t>(&c))
            return e->color;
        if (auto* e = std::get_if<kc::set_enable_direct_keys_for_color_t>(&c))
            return e->color;
        return std::nullopt;
    };
    for (const kc::setter_call_t& c : new_calls) {
        if (auto* k = std::get_if<kc::set_key_t>(&c))
            keys.insert(k->key);
        else if (auto* n = std::get_if<kc::set_note_t>(&c))
            notes.insert(n->note);
        else if (std::optional<unsigned> color = enable_of(c))
            enables.insert({c.index(), *color});
    }
    std::vector<kc::setter_call_t> out;
    for (const kc::setter_call_t& c : old_calls) {
        if (auto* k = std::get_if<kc::set_key_t>(&c); k && !keys.count(k->key))
            out.push_back(kc::set_key_t{k->key, kc::color_off});
        else if (auto* n = std::get_if<kc::set_note_t>(&c); n && !notes.count(n->note))
            out.push_back(kc::set_note_t{n->note, kc::color_off});
        else if (std::optional<unsigned> color = enable_of(c);
                 color && !enables.count({c.index(), *color})) {
            kc::setter_call_t reset = c;
            const bool on = *color >= 1 && *color <= 3;
            std::visit(
                [on](auto& e) {
                    if constexpr (requires { e.enable; })
                        e.enable = on;
                },
                reset);
            out.push_back(reset);
        }
    }
    for (const kc::setter_call_t& c : new_calls)
        if (!std::holds_alternative<kc::set_note_for_key_t>(c))
            out.push_back(c);
    return out;
}

settings_reloader_t::settings_reloader_t(std::function<kc::lighting_settings_t()> read,
                                         kc::lighting_settings_t running, live_control_t& control,
                                         keyglow_host::reporter_t report)
    : read_(std::move(read)), running_(std::move(running)), control_(control),
      report_(std::move(report)) {
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, &previous_);
    thread_ = std::thread([this, hup] {
        for (;;) {
            int sig = 0;
            if (sigwait(&hup, &sig) != 0 || done_.load())
                return;
            reload();
        }
    });
}

settings_reloader_t::~settings_reloader_t() {
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void settings_reloader_t::reload() {
    kc::lighting_settings_t next;
    try {
        next = read_();
    } catch (const std::exception& e) {
        report_(std::string(e.what()) + "; the settings stay as they were");
        return;
    }
    std::string error;
    std::optional<std::vector<kc::setter_call_t>> calls = reload_calls(running_, next, error);
    if (!calls) {
        report_(error + "; the settings stay as they were");
        return;
    }
    if (!control_.call(*calls))
        return; // the run is ending
    running_ = std::move(next);
    report_("settings reloaded");
}

} // namespace keyglow_live

/*
 * Serves a run's key colors, coming notes and practice state to a browser page and carries the
 * page's requests back into the run. Matrices given to show are published at once and, when the
 * run has a song, also anchor a clock; a background thread reads that clock to send the next
 * seconds of notes. New settings pass through parse and apply under settings_lock_, while pause
 * and resume move the clock under clock_lock_. The song readers and the open notes need no lock,
 * since the constructor uses them first and the notes thread after it.
 */
#include "web_view.h"

#include "conventions.h"

#include "keyglow_live/settings_reload.h"

#include "keyglow_web/web_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

namespace keyglow_cli {

namespace kc = keyglow_core;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

namespace {

// How far ahead the falling notes show, in the matrices' clock, and how often they are sent: the
// page moves them on by itself between two messages.
constexpr std::uint64_t ahead_us = 3'000'000;
constexpr auto notes_period = std::chrono::milliseconds(100);
constexpr std::uint64_t kept_us = 1'000'000;
// A song dense beyond playing would otherwise make every message as large as its next seconds.
constexpr std::size_t most_falling = 4096;

std::string without_prefix(std::string_view text, std::string_view prefix) {
    return std::string(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
}

// A note whose end has been read. Keys count from 1, and both times are in the run's clock,
// already divided by the speed.
struct falling_t {
    unsigned key;
    std::uint64_t from_us, to_us;
    unsigned color;
};

} // namespace

// The song read ahead of the run on the notes thread, by a reader of its own, so the run's reader
// and the fast thread never wait for the page.
struct web_view_t::coming_t {
    coming_t(const kc::streamed_song_t& song, const kc::lighting_settings_t& settings,
             double run_speed)
        : reader(song.reader()), range_reader(song.reader()),
          speed(run_speed > 0 ? run_speed : 1.0), colors(settings.channel_colors),
          transpose(settings.transpose.value_or(0)) {
        const kc::key_layout_t layout = kc::key_layout(settings);
        key_of.fill(0);
        // Walks down so that the lowest key wins when several keys map the same note. The index is
        // stored plus one, which leaves 0 for no key: layout[39] = 60 gives key_of[60] = 40.
        for (std::size_t i = layout.size(); i-- > 0;)
            if (layout[i] && *layout[i] < key_of.size())
                key_of[*layout[i]] = unsigned(i + 1);
        started.fill(none);
    }

    // A start time of 0 is valid, so the largest value marks a note that is not sounding.
    static constexpr std::uint64_t none = ~std::uint64_t(0);

    // The sum is signed because a transposition can leave the MIDI range at either end: note 120
    // moved by 12 is 132, which gets 0, no key.
    unsigned key_for(unsigned note) const {
        const int moved = int(note) + transpose;
        return moved >= 0 && moved < 128 ? key_of[std::size_t(moved)] : 0;
    }

    // Ends the open note of this channel and pitch at the given time; an end without a start does
    // nothing. A note that has no key is dropped here, but its slot is still freed.
    void close(unsigned channel, unsigned note, std::uint64_t at) {
        std::uint64_t& from = started[channel * 128 + note];
        if (from == none)
            return;
        if (const unsigned key = key_for(note))
            notes.push_back({key, from, at, colors[channel]});
        from = none;
    }

    // Every note that sounds or is due before until, in the run's clock.
    json read_to(std::uint64_t now, std::uint64_t until) {
        // A message past until is left unpopped, so the next call begins with it and the song is
        // read once, in order.
        while (const kc::timed_message_t* m = reader.peek()) {
            // Song time becomes run time: at speed 0.5 a message at 2,000,000 µs is due at
            // 4,000,000.
            const auto at = std::uint64_t(double(m->time_us) / speed);
            if (at > until)
                break;
            const unsigned status = m->bytes[0] & 0xf0u, channel = m->bytes[0] & 0x0fu;
            const unsigned note = m->bytes[1] & 0x7fu;
            // In MIDI a note-on with velocity 0 is a note-off.
            if (status == 0x80 || (status == 0x90 && m->bytes[2] == 0))
                close(channel, note, at);
            else if (status == 0x90) {
                // A repeated note-on ends the earlier note at the same moment, since there is one
                // start slot per channel and note.
                close(channel, note, at);
                started[channel * 128 + note] = at;
            }
            reader.pop();
        }
        // Kept a while past their end: the estimate of now may run a little ahead of the run.
        std::erase_if(notes, [now](const falling_t& n) { return n.to_us + kept_us <= now; });
        // The whole view is built anew for each message, ended notes first, and both loops count
        // toward the same limit.
        json out = json::array();
        for (const falling_t& n : notes)
            if (out.size() < most_falling)
                out.push_back(
                    {{"key", n.key}, {"from", n.from_us}, {"to", n.to_us}, {"color", n.color}});
        // A note still held runs past the top of the view.
        for (unsigned i = 0; i < started.size(); ++i)
            if (started[i] != none && out.size() < most_falling)
                if (const unsigned key = key_for(i % 128))
                    out.push_back({{"key", key},
                                   {"from", started[i]},
                                   {"to", std::max(until, started[i]) + 1},
                                   {"color", colors[i / 128]}});
        return out;
    }

    // The keys the song plays, found by a reader of its own a slice at a time, so a long song
    // holds up no notes message.
    std::optional<json> range() {
        // Each call reads at most one slice. A song of 250,000 messages is finished in the third
        // call, and until then the result is empty.
        for (unsigned n = 0; n < range_slice && !range_done; ++n) {
            const kc::timed_message_t* m = range_reader.peek();
            if (!m) {
                range_done = true;
                break;
            }
            if ((m->bytes[0] & 0xf0u) == 0x90 && m->bytes[2] != 0)
                if (const unsigned key = key_for(m->bytes[1] & 0x7fu)) {
                    lowest = std::min(lowest, key);
                    highest = std::max(highest, key);
                }
            range_reader.pop();
        }
        // highest is still 0 if no note of the song lands on a key, and then there is no range to
        // give.
        if (!range_done || highest == 0)
            return std::nullopt;
        return json::array({lowest, highest});
    }

    static constexpr unsigned range_slice = 100'000;
    kc::streamed_song_t::reader_t reader;
    kc::streamed_song_t::reader_t range_reader;
    bool range_done = false;
    // Keys start at 1, so the first key found replaces both of these starting values.
    unsigned lowest = ~0u, highest = 0;
    double speed;
    std::array<unsigned, 16> colors;
    int transpose;
    std::array<unsigned, 128> key_of;            // 0: no key
    std::array<std::uint64_t, 16 * 128> started; // by channel and note
    std::vector<falling_t> notes;                // ended, still in view
    // Where the run is: the latest matrix's time, and when it came. The run's clock starts with
    // its first matrix (the settings applied); until then it stands at 0.
    bool clock_running = false;
    // The run's time at the moment anchor_at; now_us adds the steady clock's time since then.
    std::uint64_t anchor_us = 0;
    clock_type::time_point anchor_at;
    // While paused the run's clock stands at anchor_us. The matrices' own clock went on through
    // every pause: what it spent paused is taken off their times, so the page's clock, which
    // follows them, stays the song's.
    bool paused = false;
    clock_type::time_point paused_at;
    std::uint64_t paused_us = 0;

    // Called with clock_lock_ held. With the anchor at 2,000,000 µs and 40 ms gone since, it gives
    // 2,040,000.
    std::uint64_t now_us(clock_type::time_point at) const {
        if (!clock_running || paused)
            return anchor_us;
        return anchor_us +
               std::uint64_t(
                   std::chrono::duration_cast<std::chrono::microseconds>(at - anchor_at).count());
    }
};

// The closures keep a reference to lighting and the control pointer, so both must last as long as
// the returned run is used.
web_run_t live_web_run(const char* command, const lighting_options_t& lighting,
                       const keyglow_live::live_options_t& options) {
    keyglow_live::live_control_t* control = options.control;
    return {.command = command,
            .settings = options.settings,
            .settings_text = lighting.settings_text(),
            .parse = [&lighting](std::string_view text) { return lighting.parse(text, "web"); },
            .apply = [control](const kc::lighting_settings_t& running,
                               const kc::lighting_settings_t& next) -> std::optional<std::string> {
                std::string error;
                // The step from the running settings to the next is worked out first; if it cannot
                // be made, nothing is sent to the control and the page gets the reason.
                const auto calls = keyglow_live::reload_calls(running, next, error);
                if (!calls)
                    return "web: " + error;
                if (!control->call(*calls))
                    return std::string("web: the run is not live");
                return std::nullopt;
            }};
}

CLI::Option* add_web_option(CLI::App* app, std::string& endpoint) {
    return app
        ->add_option("--web", endpoint,
                     "show the keys in a browser: serve the page on [ADDR:]PORT (ADDR 127.0.0.1 "
                     "unless given, PORT 0 a free one)")
        ->option_text("[ADDR:]PORT")
        ->check([](const std::string& text) -> std::string {
            // Parsed here only to reject a bad endpoint while the command line is read; the view
            // parses the text again. An empty string tells CLI11 the value is valid.
            try {
                keyglow_web::parse_web_endpoint(text);
            } catch (const keyglow_web::web_endpoint_error& e) {
                // CLI11 names the option itself.
                return without_prefix(e.what(), "command line: --web: ");
            }
            return "";
        });
}

web_view_t::web_view_t(const std::string& endpoint, web_run_t run) : run_(std::move(run)) {
    keyglow_web::web_options_t options;
    options.endpoint = keyglow_web::parse_web_endpoint(endpoint);
    keyglow_web::web_callbacks_t callbacks;
    callbacks.get_settings = [this] {
        const std::lock_guard lock(settings_lock_);
        return run_.settings_text;
    };
    if (run_.parse && run_.apply)
        callbacks.put_settings = [this](std::string_view text) {
            kc::lighting_settings_t next;
            try {
                next = run_.parse(text);
            } catch (const kc::input_error& e) {
                return keyglow_web::web_reply_t::refused(e.what());
            }
            // Held from apply to the stored text, so two PUTs cannot mix and the next one is
            // compared with the settings that were really applied. A refusal returns before
            // anything is stored.
            const std::lock_guard lock(settings_lock_);
            if (std::optional<std::string> why = run_.apply(run_.settings, next))
                return keyglow_web::web_reply_t::refused(*why);
            run_.settings = next;
            run_.settings_text = std::string(text);
            server_->set_keyboard(keyglow_web::keyboard_for(next));
            return keyglow_web::web_reply_t::done();
        };
    else
        callbacks.put_settings = [command = run_.command](std::string_view) {
            return keyglow_web::web_reply_t::refused(
                command + ": this run keeps the settings it began with (live and learn take new "
                          "ones)");
        };
    // Must exist before the server starts, because the control callback reads coming_.
    if (run_.song)
        coming_ = std::make_unique<coming_t>(*run_.song, run_.settings, run_.speed);
    // The server refuses what is not offered before it asks.
    if (coming_ && run_.pausable)
        options.controls = {"pause", "resume"};
    if (run_.practice)
        options.controls = {"restart", "speed", "mode"};
    callbacks.control = [this](const json& asked) {
        const std::string name = asked.value("command", std::string());
        if (coming_ && run_.pausable && (name == "pause" || name == "resume"))
            return transport(name == "pause");
        if (run_.practice && (name == "restart" || name == "speed" || name == "mode"))
            return change_practice(asked);
        return keyglow_web::web_reply_t::refused(run_.command + ": '" + name +
                                                 "' is not offered in this run");
    };
    // A PUT that comes at once waits for server_.
    std::unique_lock settings_held(settings_lock_);
    // A server that cannot start becomes a usage error; its own prefix is cut so that the message
    // names the option once.
    try {
        server_ = std::make_unique<keyglow_web::web_server_t>(options, callbacks);
    } catch (const keyglow_web::web_error& e) {
        throw usage_error("--web: " + without_prefix(e.what(), "web: "));
    }
    // Set while settings_lock_ is still held, so the starting keyboard cannot overwrite that of an
    // early PUT.
    server_->set_keyboard(keyglow_web::keyboard_for(run_.settings));
    settings_held.unlock();
    std::fprintf(stderr, "%s\n", server_->url().c_str());
    std::fflush(stderr);
    if (coming_ && run_.pausable)
        server_->publish("transport", {{"paused", false}});
    if (coming_) {
        // The first message goes out on this thread before the notes thread exists, so read_to and
        // range have one user at a time.
        publish_notes();
        notes_thread_ = std::thread([this] {
            std::unique_lock lock(clock_lock_);
            while (!wake_.wait_for(lock, notes_period, [this] { return ending_; })) {
                // publish_notes takes clock_lock_ itself, and std::mutex cannot be locked twice by
                // one thread.
                lock.unlock();
                publish_notes();
                lock.lock();
            }
        });
    }
}

web_view_t::~web_view_t() {
    {
        // Setting the flag under the lock keeps the notes thread from testing it, missing the
        // notification and sleeping out another period.
        const std::lock_guard lock(clock_lock_);
        ending_ = true;
    }
    wake_.notify_all();
    if (notes_thread_.joinable())
        notes_thread_.join();
    // Goes after the join, since the notes thread publishes through the server, and before the
    // members are destroyed, since the callbacks use the locks and paused_, which are declared
    // after server_ and would go first.
    server_.reset();
}

void web_view_t::show(const kc::led_frame_t& frame, std::uint64_t) {
    if (!coming_) {
        server_->publish_matrix(frame);
        return;
    }
    std::uint64_t paused_us = 0;
    {
        const std::lock_guard lock(clock_lock_);
        paused_us = coming_->paused_us;
        // Takes the paused time off, stopping at 0 because the times are unsigned: a matrix at
        // 9,000,000 µs after 2,000,000 of pauses counts as 7,000,000.
        const std::uint64_t t = frame.time_us - std::min(frame.time_us, paused_us);
        coming_->clock_running = true;
        // A matrix still on its way as the run paused moves the standing clock no further back.
        coming_->anchor_us = coming_->paused ? std::max(coming_->anchor_us, t) : t;
        coming_->anchor_at = clock_type::now();
    }
    if (paused_us == 0)
        return server_->publish_matrix(frame);
    // The frame belongs to the caller and is const, so the shifted time goes into a copy.
    kc::led_frame_t shifted = frame;
    shifted.time_us -= std::min(frame.time_us, paused_us);
    server_->publish_matrix(shifted);
}

// Runs on the server's callback thread. Asking for the state the run is already in leaves the
// clock alone, but is still published and answered as done.
keyglow_web::web_reply_t web_view_t::transport(bool pause) {
    {
        const std::lock_guard lock(clock_lock_);
        const clock_type::time_point at = clock_type::now();
        if (pause && !coming_->paused) {
            // Must come before paused is set, as now_us returns the old anchor once it is.
            coming_->anchor_us = coming_->now_us(at);
            coming_->paused = true;
            coming_->paused_at = at;
        } else if (!pause && coming_->paused) {
            coming_->paused = false;
            // The clock goes on from the standing anchor_us. Paused at 5,000,000 µs for three
            // seconds, paused_us grows by 3,000,000, and a matrix at 8,100,000 then shows as
            // 5,100,000.
            coming_->anchor_at = at;
            // Before the first matrix the matrices' clock has not begun, so there is no paused
            // time to take off.
            if (coming_->clock_running)
                coming_->paused_us += std::uint64_t(
                    std::chrono::duration_cast<std::chrono::microseconds>(at - coming_->paused_at)
                        .count());
        }
        // The run's host thread reads this through paused() without the lock.
        paused_.store(pause);
    }
    server_->publish("transport", {{"paused", pause}});
    return keyglow_web::web_reply_t::done();
}

// The server has checked the values; the run's host thread applies the change between steps.
keyglow_web::web_reply_t web_view_t::change_practice(const json& asked) {
    using kind_t = keyglow_live::practice_change_t::kind_t;
    const std::string name = asked.value("command", std::string());
    // A restart is posted just as constructed here; the other two commands fill in their kind and
    // value.
    keyglow_live::practice_change_t change;
    if (name == "speed") {
        change.kind = kind_t::speed;
        change.speed = asked["speed"].get<double>();
    } else if (name == "mode") {
        change.kind = kind_t::mode;
        change.mode =
            asked["mode"] == "follow" ? kc::practice_mode_t::follow : kc::practice_mode_t::wait;
    }
    if (!run_.practice->post(change))
        return keyglow_web::web_reply_t::refused(run_.command +
                                                 ": too many changes at once; try again");
    return keyglow_web::web_reply_t::done();
}

void web_view_t::show_practice(const kc::practice_t& practice, const practice_view_t& view) {
    const kc::key_layout_t layout = kc::key_layout(run_.settings);
    json coming = json::array(), now = json::array(), right = json::array(), wrong = json::array();
    // Keys in order, each once, whichever of its notes it shows.
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (!layout[i] || *layout[i] >= 128)
            continue;
        const std::size_t note = *layout[i];
        const unsigned key = unsigned(i + 1);
        // The held state goes before the shown color, so a key being pressed is listed as right or
        // wrong even when it is also coming or now.
        if (practice.held()[note] == 1)
            right.push_back(key);
        else if (practice.held()[note] == 2)
            wrong.push_back(key);
        else if (practice.shown()[note] == view.colors.now)
            now.push_back(key);
        else if (practice.shown()[note] == view.colors.coming)
            coming.push_back(key);
    }
    // The practice counts time from the start of its part, while the bars carry the song's times.
    const std::uint64_t at = view.begin_us + practice.song_time_us();
    unsigned bar = 0;
    // Counts the bars begun by now: with starts at 0, 2,000,000 and 4,000,000 µs, a position of
    // 2,500,000 gives 2. The message never says less than 1.
    while (bar < view.bars.size() && view.bars[bar].start_us <= at)
        ++bar;
    const kc::loop_summary_t score = practice.summary().total();
    json message = {
        {"bar", std::max(bar, 1u)},
        {"pass", practice.pass()},
        {"speed", practice.options().speed},
        {"mode", practice.options().mode == kc::practice_mode_t::follow ? "follow" : "wait"},
        {"hand", view.hand},
        {"score",
         {{"asked", score.asked},
          {"right", score.right},
          {"wrong", score.wrong},
          {"missed", score.missed}}},
        {"keys", {{"coming", coming}, {"now", now}, {"right", right}, {"wrong", wrong}}},
        {"colors",
         {{"coming", view.colors.coming},
          {"now", view.colors.now},
          {"right", view.colors.right},
          {"wrong", view.colors.wrong}}}};
    // Comparing the serialized text covers every field at once, so steps that change nothing
    // visible send nothing.
    std::string text = message.dump();
    if (text == practice_shown_)
        return;
    practice_shown_ = std::move(text);
    server_->publish("practice", std::move(message));
}

void web_view_t::publish_notes() {
    std::uint64_t now = 0;
    bool running = false;
    {
        // Only the clock is read under the lock; the song is read after it is released, so show
        // does not wait for that.
        const std::lock_guard lock(clock_lock_);
        running = coming_->clock_running && !coming_->paused;
        now = coming_->now_us(clock_type::now());
    }
    // Rate 0 tells the page that the time stands still, either paused or before the first matrix.
    json message = {{"t", now}, {"rate", running ? 1 : 0}, {"ahead", ahead_us}};
    if (std::optional<json> range = coming_->range())
        message["range"] = std::move(*range);
    message["notes"] = coming_->read_to(now, now + ahead_us);
    server_->publish("notes", std::move(message));
}

} // namespace keyglow_cli

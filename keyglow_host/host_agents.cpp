#include "host_agents.h"

#include <algorithm>
#include <stdexcept>

namespace keyglow_host {

host_source_t::wire_t::wire_t(const std::string& p) : path(p), source(tavw::makepath(p.c_str())) {}

host_source_t::host_source_t(tavw::clockdomain_ctl_t* domain, const tavw::cookie_t& agent)
    : domain_(domain) {
    domain->sink(this, "midi source");
    set_clock(this);
    connect(agent);
    tick_enable(false);
}

host_source_t::~host_source_t() {
    tick_disable();
    wires_.clear();
}

int host_source_t::find(const std::string& path) const {
    const auto found = index_.find(path);
    return found == index_.end() ? -1 : int(found->second);
}

// The wire table is changed on the calling thread, so that its memory is never taken or given
// back on the fast thread; only the graph calls inside are carried there.
unsigned host_source_t::open(const std::string& path) {
    auto wire = std::make_unique<wire_t>(path);
    if (!wire->source.path().is_path())
        throw std::invalid_argument("'" + path + "' is not a wire path the runtime can hold");
    connect_wire(wire->control, wire->source);
    int existing = find(path);
    if (existing >= 0) {
        wires_[size_t(existing)] = std::move(wire); // the old wire closes as it goes
        return unsigned(existing);
    }
    index_.emplace(path, unsigned(wires_.size()));
    wires_.push_back(std::move(wire));
    return unsigned(wires_.size() - 1);
}

void host_source_t::close(const std::string& path) {
    const auto found = index_.find(path);
    if (found == index_.end())
        return;
    wires_[found->second].reset();
    index_.erase(found);
}

void host_source_t::start(unsigned wire, uint64_t time, uint64_t signals) {
    wire_t& w = *wires_.at(wire);
    w.signals = signals;
    w.buffer = tavw::xevent_data_buffer_t(signals, 128);
    w.source.event_start(++w.seq, tavw::makenull_nb(time), w.buffer);
}

void host_source_t::renew_if_due(uint64_t time) {
    if (!renew_due_ || (domain_->ticks() <= read_by_tick_ &&
                        (!downstream_ || downstream_->read_in_tick() < read_by_tick_)))
        return;
    renew_due_ = false;
    // Nothing is written in this tick yet, and everything before has been read: each event ends
    // at the latest time written.
    for (unsigned i = 0; i < wires_.size(); ++i)
        if (wires_[i] && wires_[i]->source.event_open()) {
            wires_[i]->source.event_end(last_write_);
            start(i, time, wires_[i]->signals);
        }
    in_events_ = 0;
    ++renewals_;
}

void host_source_t::written(uint64_t time) {
    last_write_ = std::max(last_write_, time);
    // Written in a tick, before the agent's turn in it, or between ticks, for the next one.
    const uint64_t tick = domain_->ticks();
    read_by_tick_ = in_tick_ || tick != seen_tick_ ? tick : tick + 1;
    const uint64_t shares = std::max<uint64_t>(1, wires_.size() / renewal_wires);
    if (++in_events_ >= renew_after_ * shares && renew_after_ != 0)
        renew_due_ = true;
}

bool host_source_t::end(unsigned wire, uint64_t time) {
    return wires_.at(wire)->source.event_end(time);
}

bool host_source_t::event_open(unsigned wire) const TAVC_REALTIME {
    return wire < wires_.size() && wires_[wire] && wires_[wire]->source.event_open();
}

void host_source_t::write(unsigned wire, unsigned signal, uint64_t time, const uint8_t* bytes,
                          unsigned length) {
    renew_if_due(time);
    wire_t& w = *wires_.at(wire);
    w.buffer.signal(signal).write_fast(tavw::makeblob_nb(time, bytes, length));
    written(time);
}

void host_source_t::send(unsigned wire, uint64_t time, const uint8_t* bytes,
                         unsigned length) TAVC_REALTIME {
    // Renewing ends and starts events: graph calls, which run inline on the fast thread.
    TAVC_ALLOWED_BLOCKING(renew_if_due(time);)
    wire_t& w = *wires_[wire];
    if (length >= 3 && (bytes[0] & 0xe0) == 0x80) {
        const unsigned ch = bytes[0] & 0x0f, note = bytes[1] & 0x7f;
        const bool on = (bytes[0] & 0xf0) == 0x90 && bytes[2] != 0;
        const bool was = w.is_held(ch, note);
        // A note-off ends every note-on of its note and channel, as the agent counts them.
        w.set_held(ch, note, on);
        w.notes = w.notes + on - was;
    }
    // The queue handle that signal() returns is released at once; the buffer still holds the
    // queue, so the release never frees.
    TAVC_ALLOWED_BLOCKING(w.buffer.signal(1).write_fast(tavw::makeblob_nb(time, bytes, length));)
    written(time);
}

void host_source_t::release_all(uint64_t time) {
    size_t unlimited = SIZE_MAX;
    release_wire_ = 0;
    release_some(time, unlimited);
}

bool host_source_t::release_some(uint64_t time, size_t& budget) {
    renew_if_due(time);
    for (; release_wire_ < wires_.size(); ++release_wire_) {
        wire_t* w = wires_[release_wire_].get();
        if (!w || w->notes == 0)
            continue;
        for (unsigned ch = 0; ch < 16; ++ch)
            for (unsigned note = 0; note < 128; ++note)
                if (w->is_held(ch, note)) {
                    if (budget == 0)
                        return false;
                    --budget;
                    const uint8_t off[3] = {uint8_t(0x80 | ch), uint8_t(note), 0};
                    w->set_held(ch, note, false);
                    --w->notes;
                    w->buffer.signal(1).write_fast(tavw::makeblob_nb(time, off, 3));
                    written(time);
                }
    }
    return true;
}

void host_source_t::release_paced() {
    releasing_ = true;
    release_wire_ = 0;
}

unsigned host_source_t::notes_on() const {
    unsigned n = 0;
    for (const auto& w : wires_)
        if (w)
            n += w->notes;
    return n;
}

void host_source_t::renew_after(uint64_t messages) {
    tavw::run_on_fast_thread([&] { renew_after_ = messages; });
}

void host_source_t::read_through(const host_controller_t& downstream) {
    tavw::run_on_fast_thread([&] { downstream_ = &downstream; });
}

void host_source_t::set_budget(budget_fn budget, void* context) {
    tavw::run_on_fast_thread([&] {
        budget_ = budget;
        budget_context_ = context;
    });
}

namespace {

class vector_feed_t : public message_feed_t {
public:
    explicit vector_feed_t(std::vector<scheduled_message_t> messages)
        : messages_(std::move(messages)) {}
    const scheduled_message_t* peek() override {
        return next_ < messages_.size() ? &messages_[next_] : nullptr;
    }
    void pop() override { ++next_; }

private:
    std::vector<scheduled_message_t> messages_;
    size_t next_ = 0;
};

} // namespace

void host_source_t::load(std::vector<scheduled_message_t> schedule, double speed) {
    const auto earlier = [](const scheduled_message_t& a, const scheduled_message_t& b) {
        return a.time_us < b.time_us;
    };
    if (!std::is_sorted(schedule.begin(), schedule.end(), earlier)) {
        // Time order, keeping the given order for equal times.
        std::vector<size_t> order(schedule.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return schedule[a].time_us != schedule[b].time_us
                       ? schedule[a].time_us < schedule[b].time_us
                       : a < b;
        });
        std::vector<scheduled_message_t> sorted;
        sorted.reserve(schedule.size());
        for (size_t i : order)
            sorted.push_back(schedule[i]);
        schedule = std::move(sorted);
    }
    load(std::make_unique<vector_feed_t>(std::move(schedule)), speed);
}

void host_source_t::load(std::unique_ptr<message_feed_t> feed, double speed) {
    // The feed that goes is destroyed here, not on the fast thread.
    tavw::run_on_fast_thread([&] {
        std::swap(feed_, feed);
        speed_ = speed > 0 ? speed : 1.0;
        loaded_ = true;
        playing_ = false;
        position_ = 0;
    });
}

// A loaded piece plays from the first tick after load, even one with nothing to send: its
// position still has to reach the song's end.
void host_source_t::clocksink_ticked(unsigned long long from, unsigned long long to) {
    seen_tick_ = domain_->ticks();
    in_tick_ = true;
    play(from, to);
    in_tick_ = false;
}

void host_source_t::play(unsigned long long, unsigned long long to) {
    size_t budget = budget_ ? budget_(budget_context_) : SIZE_MAX;
    if (releasing_) {
        releasing_ = !release_some(to, budget);
        return;
    }
    if (!loaded_)
        return;
    if (!playing_) {
        playing_ = true;
        origin_ = to;
    }
    uint64_t reached = saturating_us(double(to - origin_) * speed_);
    // The piece waits at a time: the origin moves so that this tick reaches no further.
    const auto wait_at = [&](uint64_t time) {
        reached = time;
        origin_ = to - std::min<uint64_t>(to - origin_, saturating_us(double(reached) / speed_));
    };
    while (feed_) {
        const scheduled_message_t* next = feed_->peek();
        if (!next) {
            // The feed is behind: the piece waits where it is until the next message comes.
            if (feed_->waiting())
                wait_at(std::min(reached, position_));
            break;
        }
        if (next->time_us > reached)
            break;
        if (budget == 0) {
            // The reader is behind: the piece waits at this message until there is room.
            wait_at(next->time_us);
            break;
        }
        --budget;
        const scheduled_message_t m = *next;
        feed_->pop();
        ++taken_;
        if (m.wire < wires_.size() && wires_[m.wire])
            send(m.wire, to, m.bytes, m.length);
    }
    position_ = std::max(position_, reached);
}

// One input wire of the controller: reads the LED matrices of one agent output. Its input's
// queue tells it of every matrix the agent writes, so a tick reads only the wires that have one.
class host_controller_t::wire_t : public tavw::wire_t,
                                  public tavw::event_data_sink_t,
                                  public tavc::element_t<40>,
                                  public tavc::element_t<41>, // its link among the pending wires
                                  public tavw::queue_watcher_t,
                                  public virtual tavc::lckobject_t {
public:
    wire_t(host_controller_t* owner, const tavw::event_data_source_t& source)
        : owner_(owner), place_(++owner->places_) {
        format_path(source.path());
        owner_->wires_.push_back(this);
        subscribe_and_ping(source);
    }
    // The watch leaves the queue here, on the fast thread that writes it.
    ~wire_t() override { watch_.unlink(); }
    void wire_closed() override { delete this; }
    void event_start(unsigned, const tavw::data_nb_t&,
                     const tavw::xevent_data_buffer_t& b) override {
        started_ = true;
        read_from(b.signal(1));
        // A new event may hold matrices already.
        owner_->mark_pending(this);
    }
    bool event_end(unsigned long long time) override {
        drain(time);
        return true;
    }
    void event_buffer_reset(unsigned signal, unsigned long long time, const tavw::dataqueue_t&,
                            const tavw::dataqueue_t& queue) override {
        if (!started_ || signal != 1)
            return;
        read_from(queue);
        while (const tavw::data_nb_t* v = peek()) {
            if (v->time() >= time)
                break;
            ++index_;
        }
        owner_->mark_pending(this);
    }
    void queue_written() TAVC_REALTIME override { owner_->mark_pending(this); }
    void drain(unsigned long long to) {
        while (const tavw::data_nb_t* v = peek()) {
            if (v->time() > to) {
                due_later_ = true;
                return;
            }
            const tavw::data_nb_t item = *v;
            ++index_;
            if (item.is_blob())
                owner_->on_frame_(owner_->context_, to, path_, item.as_blob(), item.as_bloblen());
        }
        due_later_ = false;
    }
    // Whether the last drain left matrices due after its time.
    bool due_later() const { return due_later_; }
    uint64_t place() const { return place_; }

private:
    // The dotted path into a buffer sized for the longest: this runs on the fast thread.
    void format_path(const tavw::data_t& p) {
        size_t n = 0;
        for (unsigned i = 0; i < p.as_pathlen() && n + 12 <= sizeof(path_); ++i) {
            if (i)
                path_[n++] = '.';
            char digits[10];
            unsigned d = 0;
            for (unsigned v = p.as_pathcomp(i); d == 0 || v; v /= 10)
                digits[d++] = char('0' + v % 10);
            while (d)
                path_[n++] = digits[--d];
        }
        path_[n] = 0;
    }

    // Makes queue the one read, from its start, and watches it.
    void read_from(const tavw::dataqueue_t& queue) {
        watch_.unlink();
        queue_ = queue;
        chunk_ = nullptr;
        index_ = 0;
        due_later_ = false;
        if (tavw::dataqueue_t::rep_t* q = queue_.rep()) {
            watch_.watcher = this;
            q->watch(watch_);
        }
    }
    // The next matrix unread, or null.
    const tavw::data_nb_t* peek() {
        const tavw::dataqueue_t::rep_t* q = queue_.rep();
        if (!q)
            return nullptr;
        if (!chunk_) {
            if (!q->first())
                return nullptr;
            chunk_ = q->first();
            index_ = 0;
        }
        while (index_ == chunk_->count) {
            if (index_ < chunk_->capacity || !chunk_->next)
                return nullptr;
            chunk_ = chunk_->next;
            index_ = 0;
        }
        return &chunk_->items()[index_];
    }

    host_controller_t* owner_;
    uint64_t place_; // a wire made later has a larger place
    char path_[max_dotted_path];
    // The matrices come on signal 1 alone, so the wire reads that one queue itself: a general
    // iterator over every signal would cost kilobytes a wire.
    bool started_ = false;
    tavw::dataqueue_t queue_;
    tavw::dataqueue_t::chunk_t* chunk_ = nullptr; // null: before the queue's first chunk
    uint32_t index_ = 0;
    tavw::dataqueue_t::watch_t watch_;
    bool due_later_ = false;
};

host_controller_t::host_controller_t(tavw::clockdomain_ctl_t* domain, frame_fn on_frame,
                                     void* context)
    : tavw::root_t(0), on_frame_(on_frame), context_(context) {
    domain->sink(this, "controller");
    tick_enable(false);
}

host_controller_t::~host_controller_t() {
    tick_disable();
    tavw::run_on_fast_thread([this] {
        while (wire_t* w = wires_.front())
            delete w;
    });
    tavc::nb_free(spare_wire_.exchange(nullptr));
}

void host_controller_t::reserve_wire() {
    if (void* old = spare_wire_.exchange(tavc::nb_malloc(2, sizeof(wire_t))))
        tavc::nb_free(old);
}

tavw::wire_t* host_controller_t::root_wire(const tavw::event_data_source_t& source) {
    void* block = spare_wire_.exchange(nullptr);
    if (!block)
        block = tavc::nb_malloc(2, sizeof(wire_t));
    try {
        return new (block) wire_t(this, source);
    } catch (...) {
        tavc::nb_free(block);
        throw;
    }
}

void host_controller_t::root_clock() {
    if (upstream_)
        remove_upstream(upstream_);
    upstream_ = get_clock();
    if (upstream_)
        add_upstream(upstream_);
}

void host_controller_t::clocksink_ticked(unsigned long long, unsigned long long to) {
    drain(to);
    if (domain())
        read_in_tick_ = domain()->ticks();
}

void host_controller_t::mark_pending(wire_t* wire) TAVC_REALTIME {
    tavc::element_t<41>* link = wire;
    if (!link->islinked())
        pending_.push_back(wire);
}

// The wires with something to read, in the order of wires_, as a walk along that list would
// take them: one that gets a matrix during the pass is read in it if the pass has not passed its
// place, else in the next tick. Every other wire would have read nothing.
void host_controller_t::drain(unsigned long long to) {
    const auto made_earlier = [](const wire_t* a, const wire_t* b) {
        return a->place() < b->place();
    };
    pending_.splice_back(tick_todo_);
    pending_.splice_back(tick_kept_);
    uint64_t reached = 0;
    for (;;) {
        if (!pending_.empty()) {
            pending_.sort(made_earlier);
            tick_todo_.merge(pending_, made_earlier);
        }
        wire_t* wire = tick_todo_.front();
        if (!wire)
            break;
        // Kept while it is read, so that a failing read leaves it to the next tick.
        tick_kept_.push_back(wire);
        if (wire->place() <= reached)
            continue;
        reached = wire->place();
        ++wires_read_;
        wire->drain(to);
        if (!wire->due_later())
            static_cast<tavc::element_t<41>*>(wire)->remove();
    }
    pending_.splice_back(tick_todo_);
    pending_.splice_back(tick_kept_);
}

} // namespace keyglow_host

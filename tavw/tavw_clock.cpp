#include "tavw_clock.h"

#include "tavw_runtime.h"

#include <cstring>

namespace tavw {

clocksink_t::clocksink_t() : bct_clocksink_s{this} {}

clocksink_t::~clocksink_t() {
    run_on_fast_thread([this] {
        if (domain_)
            domain_->forget(this);
    });
}

void clocksink_t::update_active() {
    bool want = tick_active();
    auto* link = static_cast<tavc::element_t<21>*>(this);
    if (want && !link->islinked()) {
        domain_->active_.push_back(this);
    } else if (!want && link->islinked()) {
        if (domain_ && domain_->cursor_ == link)
            domain_->cursor_ = link->next();
        link->remove();
    }
}

void clocksink_t::tick_enable(bool suppressed) {
    run_on_fast_thread([this, suppressed] {
        enabled_ = true;
        suppressed_ = suppressed;
        update_active();
    });
}

void clocksink_t::tick_disable() {
    run_on_fast_thread([this] {
        enabled_ = false;
        update_active();
    });
}

void clocksink_t::tick_suppress(bool suppressed) {
    run_on_fast_thread([this, suppressed] {
        suppressed_ = suppressed;
        update_active();
    });
}

void clocksink_t::add_upstream(bct_clocksink_s* upstream) {
    run_on_fast_thread([this, upstream] {
        if (!upstream || upstream->sink == this)
            return;
        for (unsigned i = 0; i < upstream_count_; ++i)
            if (upstreams_[i] == upstream)
                return;
        // More upstreams than the table holds keep ticking, only without ordering.
        if (upstream_count_ < max_upstreams)
            upstreams_[upstream_count_++] = upstream;
    });
}

void clocksink_t::remove_upstream(bct_clocksink_s* upstream) {
    run_on_fast_thread([this, upstream] {
        for (unsigned i = 0; i < upstream_count_; ++i)
            if (upstreams_[i] == upstream) {
                upstreams_[i] = upstreams_[--upstream_count_];
                upstreams_[upstream_count_] = nullptr;
                return;
            }
    });
}

void clockdomain_ctl_t::close() {
    while (clocksink_t* s = registry_.front()) {
        forget(s);
        s->clocksink_closed();
    }
}

void clockdomain_ctl_t::sink(bct_clocksink_s* clock, const char* name) {
    run_on_fast_thread([this, clock, name] {
        clocksink_t* s = clock ? clock->sink : nullptr;
        if (!s)
            return;
        if (s->domain_ && s->domain_ != this)
            s->domain_->forget(s);
        std::strncpy(s->name_, name ? name : "", sizeof(s->name_) - 1);
        if (s->domain_ != this) {
            s->domain_ = this;
            registry_.push_back(s);
        }
        s->update_active();
    });
}

unsigned clockdomain_ctl_t::sink_count() const {
    unsigned n = 0;
    auto* self = const_cast<clockdomain_ctl_t*>(this);
    for (auto* l = self->registry_.head()->next(); !self->registry_.is_head(l); l = l->next())
        ++n;
    return n;
}

void clockdomain_ctl_t::forget(clocksink_t* s) {
    s->enabled_ = false;
    s->update_active();
    static_cast<tavc::element_t<20>*>(s)->remove();
    s->domain_ = nullptr;
    // Nobody may keep ordering against a sink that is gone.
    for (auto* l = registry_.head()->next(); !registry_.is_head(l); l = l->next()) {
        clocksink_t* other = registry_.item(l);
        for (unsigned i = 0; i < other->upstream_count_;) {
            if (other->upstreams_[i] == s) {
                other->upstreams_[i] = other->upstreams_[--other->upstream_count_];
                other->upstreams_[other->upstream_count_] = nullptr;
            } else {
                ++i;
            }
        }
    }
}

void clockdomain_ctl_t::visit(clocksink_t* s, unsigned long long from, unsigned long long to,
                              unsigned depth) {
    if (s->mark_ == generation_)
        return;
    s->mark_ = generation_;
    if (depth < 64)
        for (unsigned i = 0; i < s->upstream_count_; ++i) {
            clocksink_t* up = s->upstreams_[i]->sink;
            if (up->domain_ == this && up->tick_active())
                visit(up, from, to, depth + 1);
        }
    if (s->tick_active()) {
        s->ticks_.store(s->ticks_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sink_ticks_.store(sink_ticks_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
        s->clocksink_ticked(from, to);
    }
}

void clockdomain_ctl_t::tick(unsigned long long from, unsigned long long to) {
    ticks_.store(ticks_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++generation_;
    // A sink's tick may suppress or remove sinks; the cursor is moved past any that leave.
    for (cursor_ = active_.head()->next(); !active_.is_head(cursor_);) {
        clocksink_t* s = active_.item(cursor_);
        cursor_ = cursor_->next();
        visit(s, from, to, 0);
    }
    cursor_ = nullptr;
}

} // namespace tavw

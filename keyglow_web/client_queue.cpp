#include "client_queue.h"

#include <algorithm>

namespace keyglow_web {

void client_queue_t::push(std::shared_ptr<const web_message_t> message) {
    // A few subjects at most (a wire or two, a handful of types): a scan beats a map.
    const auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& waiting) {
        return waiting->subject == message->subject;
    });
    if (same != waiting_.end()) {
        *same = std::move(message);
        ++dropped_;
    } else if (waiting_.size() < subjects_) {
        waiting_.push_back(std::move(message));
    } else {
        ++dropped_;
    }
}

std::shared_ptr<const web_message_t> client_queue_t::pop() {
    if (waiting_.empty())
        return nullptr;
    auto message = std::move(waiting_.front());
    waiting_.pop_front();
    return message;
}

} // namespace keyglow_web

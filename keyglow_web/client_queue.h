#pragma once
// What waits to be sent to one browser: a bounded queue that keeps only the newest message of
// each subject.
//   web_message_t    a message's text and its subject, shared by every client that gets it
//   client_queue_t   at most `subjects` messages; a newer one of a subject already waiting takes
//                    its place, a message of a new subject when the queue is full is refused;
//                    both count as dropped
// A subject is what a message is a picture of: the matrix of one wire, or one type of message.
// Each replaces the previous one of its subject, so a client that falls behind skips to the
// newest picture instead of piling up what it has not read.
//
// Any thread, one at a time: the server guards each queue with its lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace keyglow_web {

struct web_message_t {
    std::string subject;
    std::string text;
};

class client_queue_t {
public:
    explicit client_queue_t(std::size_t subjects) : subjects_(subjects) {}
    void push(std::shared_ptr<const web_message_t> message);
    // The oldest waiting subject's message, or null when nothing waits.
    std::shared_ptr<const web_message_t> pop();
    bool empty() const { return waiting_.empty(); }
    std::size_t size() const { return waiting_.size(); }
    std::uint64_t dropped() const { return dropped_; }

private:
    std::size_t subjects_;
    std::deque<std::shared_ptr<const web_message_t>> waiting_;
    std::uint64_t dropped_ = 0;
};

} // namespace keyglow_web

#include "coordinator/capsule_outbox.hpp"

#include <utility>

namespace qm::coord {

std::uint64_t CapsuleOutbox::publish(std::string payload, const Send& send) {
    std::unique_lock lock(mutex_);
    const std::uint64_t sequence = ++newest_;
    payload_ = std::move(payload);
    waiting_ = true;
    while (sent_ < sequence) {
        if (!sending_) {
            drain(lock, send);
        } else if (sender_ == std::this_thread::get_id()) {
            break;  // published from inside this thread's own send: the send in progress is followed by it
        } else {
            sent_changed_.wait(lock);
        }
    }
    return sequence;
}

void CapsuleOutbox::repeat(std::uint64_t sequence, const Send& send) {
    std::unique_lock lock(mutex_);
    if (sequence != newest_) return;
    waiting_ = true;
    if (!sending_) drain(lock, send);  // otherwise the thread that is sending takes it next
}

std::uint64_t CapsuleOutbox::newest() const {
    std::lock_guard lock(mutex_);
    return newest_;
}

void CapsuleOutbox::drain(std::unique_lock<std::mutex>& lock, const Send& send) {
    sending_ = true;
    sender_ = std::this_thread::get_id();
    struct Done {
        CapsuleOutbox& outbox;
        ~Done() {
            outbox.sending_ = false;
            outbox.sender_ = {};
            outbox.sent_changed_.notify_all();
        }
    } done{*this};
    while (waiting_) {
        waiting_ = false;
        const std::uint64_t sequence = newest_;
        const std::string payload = payload_;
        lock.unlock();
        try {
            send(payload);
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
        if (sequence > sent_) sent_ = sequence;
        sent_changed_.notify_all();
    }
}

}  // namespace qm::coord

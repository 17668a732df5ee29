#include "coordinator/capsule_outbox.hpp"

#include <utility>

namespace qm::coord {

std::uint64_t CapsuleOutbox::publish(std::string payload, const Send& send) {
    std::unique_lock lock(mutex_);
    const std::uint64_t sequence = ++newest_;
    payload_ = std::move(payload);
    waiting_ = true;
    drain(lock, send);
    return sequence;
}

void CapsuleOutbox::repeat(std::uint64_t sequence, const Send& send) {
    std::unique_lock lock(mutex_);
    if (sequence != newest_) return;
    waiting_ = true;
    drain(lock, send);
}

void CapsuleOutbox::drain(std::unique_lock<std::mutex>& lock, const Send& send) {
    if (sending_) return;  // the thread that is sending takes it next
    sending_ = true;
    while (waiting_) {
        waiting_ = false;
        const std::string payload = payload_;
        lock.unlock();
        try {
            send(payload);
        } catch (...) {
            lock.lock();
            sending_ = false;
            throw;
        }
        lock.lock();
    }
    sending_ = false;
}

}  // namespace qm::coord

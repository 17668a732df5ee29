#include "core/fifo_lock.hpp"

#include <utility>

namespace qm {

FifoLock::Held& FifoLock::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void FifoLock::Held::release() {
    if (FifoLock* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

FifoLock::~FifoLock() = default;

void FifoLock::lock() {
    std::unique_lock lock(mutex_);
    if (!locked_ && queue_.empty()) {
        locked_ = true;
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    queue_.push_back(waiter);
    granted_.wait(lock, [&] { return waiter->granted; });
}

bool FifoLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !queue_.empty()) return false;
    locked_ = true;
    return true;
}

void FifoLock::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        // The lock goes straight to the first in the queue: it stays taken.
        next = std::move(queue_.front());
        queue_.pop_front();
        next->granted = true;
        if (!next->then) {
            granted_.notify_all();
            return;
        }
    }
    std::function<void(Held)> then = std::move(next->then);
    then(Held(this));
}

void FifoLock::lock_then(std::function<void(Held)> then) {
    {
        std::lock_guard lock(mutex_);
        if (locked_ || !queue_.empty()) {
            auto waiter = std::make_shared<Waiter>();
            waiter->then = std::move(then);
            queue_.push_back(std::move(waiter));
            return;
        }
        locked_ = true;
    }
    then(Held(this));
}

std::size_t FifoLock::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool FifoLock::locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

}  // namespace qm

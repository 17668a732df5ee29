#include "core/fifo_lock.hpp"

#include <thread>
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

namespace {

// Queued work being handed a lock on this thread, innermost first.
struct HandOver {
    const FifoLock* lock;
    bool released;  // the work let the lock go before its call returned
    HandOver* outer;
};
thread_local HandOver* t_hand_over = nullptr;

}  // namespace

void FifoLock::unlock() {
    // Work handed the lock on this thread that lets it go at once (a lane that no longer takes work drops it):
    // the hand-over below goes on with the next in the queue, rather than one call deeper per queued piece of work.
    for (HandOver* h = t_hand_over; h != nullptr; h = h->outer) {
        if (h->lock == this) {
            h->released = true;
            return;
        }
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        // The lock goes straight to the first in the queue: it stays taken.
        std::shared_ptr<Waiter> next = std::move(queue_.front());
        queue_.pop_front();
        next->granted = true;
        if (!next->then) {
            granted_.notify_all();
            return;
        }
        std::function<void(Held)> then = std::move(next->then);
        lock.unlock();
        HandOver frame{this, false, t_hand_over};
        t_hand_over = &frame;
        struct Restore {
            HandOver& frame;
            ~Restore() { t_hand_over = frame.outer; }
        };
        {
            Restore restore{frame};
            then(Held(this));
        }
        if (!frame.released) return;  // the work keeps the lock
        lock.lock();
    }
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

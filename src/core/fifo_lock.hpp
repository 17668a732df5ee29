#pragma once
// A mutual-exclusion lock served in the order it was asked for. A thread can wait for it (lock), or a piece of work
// can queue for it without holding any thread while it waits (lock_then): a command that needs the lock behind a
// long operation then costs no thread until its turn comes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qm {

class FifoLock {
public:
    // The lock, held: let go when destroyed or at release().
    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }

        void release();
        explicit operator bool() const { return lock_ != nullptr; }

    private:
        friend class FifoLock;
        explicit Held(FifoLock* lock) : lock_(lock) {}
        FifoLock* lock_ = nullptr;
    };

    FifoLock() = default;
    // Work still queued is dropped without being called.
    ~FifoLock();
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Blocks the calling thread until its turn.
    void lock();
    void unlock();
    // Takes the lock when it is free and nobody queues for it.
    bool try_lock();

    // Queues `then` for the lock; nothing waits on a thread meanwhile. `then` receives the lock held and is called
    // at once on this thread when the lock is free, otherwise on the thread that lets the lock go before its turn:
    // it should hand its work on (post it, keeping the Held with that work) rather than do it there.
    void lock_then(std::function<void(Held)> then);

    // How many wait for the lock (threads and queued work together).
    std::size_t waiting() const;
    bool locked() const;

private:
    struct Waiter {
        bool granted = false;
        std::function<void(Held)> then;  // empty for a waiting thread
    };

    mutable std::mutex mutex_;
    std::condition_variable granted_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace qm

#pragma once
// A value with a mutex of its own: the form of every state group of the Coordinator. A group is reached only
// through these members, each of which takes the group's lock for its own duration, so the Coordinator's lock rules
// hold by construction:
//   - a group's lock is taken alone: taking another group's lock while one is held is refused;
//   - the one exception is the state lock (rank Outer) with a lock of rank Nested taken inside it, and only through
//     Guarded::with_nested, which takes both in that order.
// A refused nesting is a programming error that could deadlock two threads; it is logged and the process stops,
// so that the tests find it rather than a user.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "logging/logger.hpp"

namespace qm::coord {

enum class LockRank { Leaf, Nested, Outer };

namespace detail {

// The group locks the calling thread holds: how many, and the rank of the first.
struct HeldGroupLocks {
    int count = 0;
    LockRank first = LockRank::Leaf;
};
inline thread_local HeldGroupLocks held_group_locks;

[[noreturn]] inline void refuse_nested_lock(LockRank held, LockRank wanted) {
    log::error("[coord] state group lock taken while another is held (held rank {}, wanted rank {})",
               static_cast<int>(held), static_cast<int>(wanted));
    std::fprintf(stderr, "[coord] state group lock taken while another is held (held rank %d, wanted rank %d)\n",
                 static_cast<int>(held), static_cast<int>(wanted));
    std::abort();
}

// Holds one group lock and keeps the thread's count of held group locks.
template <LockRank R>
class GroupLock {
public:
    explicit GroupLock(std::mutex& m, bool nested = false) : lock_(m, std::defer_lock) {
        auto& held = held_group_locks;
        if (held.count > 0 && !(nested && held.count == 1 && held.first == LockRank::Outer && R == LockRank::Nested))
            refuse_nested_lock(held.first, R);
        lock_.lock();
        if (held.count == 0) held.first = R;
        ++held.count;
    }
    ~GroupLock() { --held_group_locks.count; }
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace detail

template <class T, LockRank R = LockRank::Leaf>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T copy() const {
        detail::GroupLock<R> lock(mutex_);
        return value_;
    }
    void set(T value) {
        detail::GroupLock<R> lock(mutex_);
        value_ = std::move(value);
    }
    // Takes the value out, leaving a default-constructed one.
    T take() {
        detail::GroupLock<R> lock(mutex_);
        return std::exchange(value_, T{});
    }
    T exchange(T value) {
        detail::GroupLock<R> lock(mutex_);
        return std::exchange(value_, std::move(value));
    }
    // Runs f(value) under the lock and hands back its result. f must not reach another state group.
    template <class F>
    decltype(auto) with(F&& f) {
        detail::GroupLock<R> lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        detail::GroupLock<R> lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    // The one permitted nesting: this group's lock (rank Outer), then `inner`'s (rank Nested); f(value, inner).
    template <class U, class F>
    decltype(auto) with_nested(Guarded<U, LockRank::Nested>& inner, F&& f)
        requires(R == LockRank::Outer)
    {
        detail::GroupLock<R> lock(mutex_);
        detail::GroupLock<LockRank::Nested> inner_lock(inner.mutex_, true);
        return std::forward<F>(f)(value_, inner.value_);
    }

private:
    template <class, LockRank>
    friend class Guarded;
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace qm::coord

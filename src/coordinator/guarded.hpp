#pragma once
// A value with a mutex of its own: the form of every state group of the Coordinator. Callers take the lock for a
// read, a copy or a replacement and release it before taking another one.
#include <mutex>
#include <utility>

namespace qm::coord {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Takes the value out, leaving a default-constructed one.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }
    // Runs f(value) under the lock and hands back its result.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    // For the one documented nesting (state lock, then the snapshot lock).
    std::mutex& mutex() const { return mutex_; }
    T& value_locked() { return value_; }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace qm::coord

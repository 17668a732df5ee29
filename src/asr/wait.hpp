#pragma once
// Waiting on the program's clock for the first of several events (each a stop token that is "stopped" when the
// event happens), so that tests drive the time limits by hand.
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/clock.hpp"
#include "core/deadline.hpp"  // kNoLimit
#include "core/joined_stop.hpp"

namespace qm::asr {

// A one-time event that any number of waiters can wait for.
class Event {
public:
    void set() { source_.request_stop(); }
    bool is_set() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
};

// Sleeps until one of the tokens is stopped or `limit` has passed on the clock; true when an event came first.
inline bool wait_any(Clock& clock, Clock::Duration limit, std::initializer_list<std::stop_token> tokens) {
    JoinedStop wake(tokens);
    if (wake.stop_requested() || limit <= Clock::Duration::zero()) return wake.stop_requested();
    (void)clock.sleep_for(limit, wake.token());
    return wake.stop_requested();
}

// A value handed over once from one thread to a waiter: delivered, or dropped (the sender went away without one).
template <class T>
class OneShot {
public:
    enum class Outcome { Delivered, Dropped, TimedOut };

    // The first delivery wins.
    void deliver(T value) {
        {
            std::lock_guard lock(mutex_);
            if (!value_) value_ = std::move(value);
        }
        ready_.set();
    }
    void drop() { ready_.set(); }

    // Waits until a delivery or a drop, or until `deadline` on the clock.
    Outcome wait_until(Clock& clock, Clock::SteadyTime deadline) {
        const auto now = clock.steady_now();
        wait_any(clock, deadline > now ? deadline - now : Clock::Duration::zero(), {ready_.token()});
        std::lock_guard lock(mutex_);
        if (value_) return Outcome::Delivered;
        return ready_.is_set() ? Outcome::Dropped : Outcome::TimedOut;
    }
    T take() {
        std::lock_guard lock(mutex_);
        T v = std::move(*value_);
        value_.reset();
        return v;
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    Event ready_;
};

}  // namespace qm::asr

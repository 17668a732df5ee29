#pragma once
// Waiting on the program's clock for the first of several events (each a stop token that is "stopped" when the
// event happens), so that tests drive the time limits by hand.
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/clock.hpp"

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

inline constexpr Clock::Duration kNoLimit = std::chrono::hours(24 * 365);

// Sleeps until one of the tokens is stopped or `limit` has passed on the clock; true when an event came first.
inline bool wait_any(Clock& clock, Clock::Duration limit, std::initializer_list<std::stop_token> tokens) {
    std::stop_source wake;
    for (const auto& t : tokens)
        if (t.stop_requested()) return true;
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
    for (const auto& t : tokens)
        callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
            t, std::function<void()>([&wake] { wake.request_stop(); })));
    if (limit <= Clock::Duration::zero()) return wake.stop_requested();
    clock.sleep_for(limit, wake.get_token());
    return wake.stop_requested();
}

}  // namespace qm::asr

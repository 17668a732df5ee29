#pragma once
// Drives a manual clock for work that sleeps on it: the clock moves on each time a thread sleeps on it, until the
// work is done or a generous bound of real time has passed (a test then fails instead of hanging). The bodies are
// in clock_driver.cpp, compiled once into qm_test_support.
#include <chrono>
#include <functional>
#include <future>

#include "core/clock.hpp"

namespace qm::testsupport {

// Moves `clock` on by `step` whenever a thread sleeps on it, a few milliseconds of real time apart, until `done`
// holds; false when it still does not after `limit` of real time.
bool drive_clock_until(ManualClock& clock, const std::function<bool()>& done, Clock::Duration step,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

// The same until the future is ready.
template <class T>
bool drive_clock_until_ready(ManualClock& clock, const std::future<T>& f, Clock::Duration step,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return drive_clock_until(
        clock, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, step, limit);
}

}  // namespace qm::testsupport

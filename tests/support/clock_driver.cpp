#include "support/clock_driver.hpp"

#include <thread>

namespace qm::testsupport {

bool drive_clock_until(ManualClock& clock, const std::function<bool()>& done, Clock::Duration step,
                       std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        // The woken thread gets a moment to act before the clock moves again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (clock.sleepers() > 0) clock.advance(step);
    }
    return true;
}

}  // namespace qm::testsupport

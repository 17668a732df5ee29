// Sleeping until a time on the clock: a time the clock passed before the sleep began ends it at once, a later one
// when the clock reaches it, a stop at once with false; the same on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "core/clock.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ClockSleepUntil, TheHandMovedClockWakesAtItsTimeWhenEverItMoved) {
    ManualClock clock;
    // Moved past the time between reading it and going to sleep: a span measured first would sleep on for 5 s.
    const auto passed = clock.steady_now() + 5s;
    clock.advance(10s);
    auto late = std::async(std::launch::async, [&] { return clock.sleep_until(passed); });
    ASSERT_EQ(late.wait_for(30s), std::future_status::ready) << "a time already passed was slept past";
    EXPECT_TRUE(late.get());

    const auto ahead = clock.steady_now() + 3s;
    auto waiting = std::async(std::launch::async, [&] { return clock.sleep_until(ahead); });
    ASSERT_TRUE(clock.wait_for_sleeper_with(3s));
    clock.advance(2s);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "woke before its time";
    clock.advance(1s);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return clock.sleep_until(clock.steady_now() + 1h, stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop did not end the sleep";
    EXPECT_FALSE(stopped.get());
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ClockSleepUntil, TheRealClockEndsAtThePassedTimeOrTheStop) {
    SystemClock clock;
    EXPECT_TRUE(clock.sleep_until(clock.steady_now() - 1s));
    std::stop_source unused;
    EXPECT_TRUE(clock.sleep_until(clock.steady_now() + 1ms, unused.get_token()));

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return clock.sleep_until(clock.steady_now() + 1h, stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop did not end the sleep";
    EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace qm

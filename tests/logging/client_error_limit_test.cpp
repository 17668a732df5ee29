#include <gtest/gtest.h>

#include "logging/client_error_limit.hpp"

namespace qm::log {
namespace {

TEST(ClientErrorLimit, EachWindowGetsItsShareInEveryPeriod) {
    auto clock = std::make_shared<ManualClock>();
    ClientErrorLimit limit({.per_period = 3, .period = std::chrono::seconds(60), .run_budget_bytes = 1 << 20}, clock);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.admit("main", 100).write) << i;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.admit("main", 100).write) << i;
    // Another window is not silenced by the noisy one.
    EXPECT_TRUE(limit.admit("capsule", 100).write);
    clock->advance(std::chrono::seconds(59));
    EXPECT_FALSE(limit.admit("main", 100).write);
    clock->advance(std::chrono::seconds(1));
    // A new period: written again, with the six left out reported once.
    auto next = limit.admit("main", 100);
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.dropped, 6u);
    EXPECT_EQ(limit.admit("main", 100).dropped, 0u);
}

TEST(ClientErrorLimit, TheRunBudgetKeepsTheLogWithinItsRotationSize) {
    auto clock = std::make_shared<ManualClock>();
    ClientErrorLimit limit({.per_period = 1000, .period = std::chrono::seconds(1), .run_budget_bytes = 10'000}, clock);
    std::size_t written = 0;
    for (int minute = 0; minute < 600; ++minute) {  // a page that keeps failing for ten hours
        for (int i = 0; i < 10; ++i)
            if (limit.admit("main", 2062).write) written += 2062;
        clock->advance(std::chrono::seconds(60));
    }
    EXPECT_LE(written, 10'000u);
    EXPECT_GT(written, 0u);
}

TEST(ClientErrorLimit, TheShippedLimitsHoldAPageInALoopFarBelowTheRotationSize) {
    auto clock = std::make_shared<ManualClock>();
    ClientErrorLimit limit(ClientErrorLimit::Options{}, clock);
    std::size_t written = 0;
    // Four windows, each reporting the largest record a thousand times a second, for a day.
    for (int second = 0; second < 24 * 3600; second += 10) {
        for (const char* label : {"main", "capsule", "qa", "lark-computer"})
            for (int i = 0; i < 100; ++i)
                if (limit.admit(label, 2062).write) written += 2062;
        clock->advance(std::chrono::seconds(10));
    }
    EXPECT_LT(written, 10u * 1024 * 1024);
}

}  // namespace
}  // namespace qm::log

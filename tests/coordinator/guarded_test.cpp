#include "coordinator/guarded.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace qm::coord {
namespace {

// The lock rules of the Coordinator's state groups: each lock alone, except the state lock around a nested one.
class GuardedLockRules : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    Guarded<int, LockRank::Outer> state{0};
    Guarded<std::optional<int>, LockRank::Nested> cooldown;
    Guarded<std::string> slot;
    Guarded<std::string> other_slot;
};

TEST_F(GuardedLockRules, OneLockAtATimeAndTheDocumentedNestingWork) {
    state.set(3);
    slot.set("a");
    // Sequential use of several groups, and a copy taken after the lambda returned.
    const int seen = state.with([](int& v) { return ++v; });
    slot.with([&](std::string& s) { s += std::to_string(seen); });
    EXPECT_EQ(slot.copy(), "a4");

    state.with_nested(cooldown, [](int& v, std::optional<int>& until) { until = v + 600; });
    EXPECT_EQ(cooldown.copy(), std::optional<int>(604));
    // The thread's bookkeeping is back to zero: another lock can be taken after the nesting.
    EXPECT_EQ(other_slot.exchange("b"), "");
}

TEST_F(GuardedLockRules, NestingAnyOtherPairStopsTheProcess) {
    EXPECT_DEATH(slot.with([&](std::string&) { other_slot.copy(); }), "lock taken while another is held");
    EXPECT_DEATH(state.with([&](int&) { slot.set("x"); }), "lock taken while another is held");
    // Even the nested rank may only be taken through with_nested.
    EXPECT_DEATH(state.with([&](int&) { cooldown.copy(); }), "lock taken while another is held");
    EXPECT_DEATH(cooldown.with([&](std::optional<int>&) { state.copy(); }), "lock taken while another is held");
}

TEST_F(GuardedLockRules, LocksOnOtherThreadsDoNotCount) {
    slot.with([&](std::string& s) {
        std::thread t([&] { other_slot.set("from another thread"); });
        t.join();
        s = "held meanwhile";
    });
    EXPECT_EQ(other_slot.copy(), "from another thread");
    EXPECT_EQ(slot.copy(), "held meanwhile");
}

}  // namespace
}  // namespace qm::coord

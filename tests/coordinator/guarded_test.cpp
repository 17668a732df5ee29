#include "coordinator/guarded.hpp"

#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qm::coord {
namespace {

// The lock rules of the Coordinator's state groups: each lock alone, except the state lock around a nested one.
class GuardedLockRules : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    Guarded<int, LockRank::Outer> state{"state", 0};
    Guarded<std::optional<int>, LockRank::Nested> cooldown{"cooldown"};
    Guarded<std::string> slot{"slot"};
    Guarded<std::string> other_slot{"other_slot"};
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

TEST_F(GuardedLockRules, TheStopNamesBothGroups) {
    EXPECT_DEATH(slot.with([&](std::string&) { other_slot.copy(); }),
                 "held \"slot\" \\(rank Leaf\\), wanted \"other_slot\" \\(rank Leaf\\)");
    EXPECT_DEATH(state.with_nested(cooldown, [&](int&, std::optional<int>&) { slot.copy(); }),
                 "held \"cooldown\" \\(rank Nested\\), wanted \"slot\"");
}

// The shipped program logs a wrong nesting with both names and goes on; a thread that reaches the group it already
// holds does not hang on its own lock. Sanitizer builds keep the nesting fatal, so there is nothing to see there.
TEST_F(GuardedLockRules, TheShippedProgramLogsAWrongNestingAndGoesOn) {
    if constexpr (kSanitizerBuild) GTEST_SKIP() << "a wrong nesting stays fatal in sanitizer builds";
    struct Restore {
        ~Restore() { detail::keep_running_on_wrong_nesting.store(false); }
    } restore;
    keep_running_on_wrong_lock_nesting();
    log::Capture capture;
    slot.set("a");
    const std::string seen = slot.with([&](std::string& s) {
        other_slot.set("b");
        s += "+";
        return slot.copy();  // the same group again, on the thread that holds it
    });
    EXPECT_EQ(seen, "a+");
    EXPECT_EQ(other_slot.copy(), "b");
    EXPECT_TRUE(capture.contains(
        "[coord] state group lock taken while another is held: held \"slot\" (rank Leaf), wanted \"other_slot\" "
        "(rank Leaf)"));
    EXPECT_TRUE(capture.contains("held \"slot\" (rank Leaf), wanted \"slot\" (rank Leaf)"));
    // The bookkeeping is back to zero: the next lock is taken without a word.
    EXPECT_EQ(detail::held_group_lock_count(), 0);
    const std::size_t lines = capture.records().size();
    other_slot.set("c");
    EXPECT_EQ(capture.records().size(), lines);
}

// A value replaced by set() goes after the lock is released: its destructor may take locks of its own (stop a
// thread, close a connection) without nesting under the group's lock.
TEST_F(GuardedLockRules, AReplacedValueIsDestroyedAfterTheUnlock) {
    struct Probe {
        std::shared_ptr<int> held_at_destruction = std::make_shared<int>(-1);
        bool armed = false;
        Probe() = default;
        explicit Probe(bool a) : armed(a) {}
        Probe(Probe&& o) noexcept : held_at_destruction(o.held_at_destruction), armed(std::exchange(o.armed, false)) {}
        Probe& operator=(Probe&& o) noexcept {
            held_at_destruction = o.held_at_destruction;
            armed = std::exchange(o.armed, false);
            return *this;
        }
        ~Probe() {
            if (armed) *held_at_destruction = detail::held_group_lock_count();
        }
    };
    Guarded<Probe> group{"probe", Probe(true)};
    const std::shared_ptr<int> first = group.with([](Probe& p) { return p.held_at_destruction; });
    group.set(Probe(true));
    EXPECT_EQ(*first, 0);  // no group lock held while the first value went
    const std::shared_ptr<int> second = group.with([](Probe& p) { return p.held_at_destruction; });
    (void)group.take();
    EXPECT_EQ(*second, 0);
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

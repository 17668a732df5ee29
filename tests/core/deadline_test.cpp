// Work handed to a worker and waited for: the result when it comes in time; the caller's stop, the limit and the
// process's end each end the wait at once and stop the work's token; a wait in steps waits on; a value handed over
// by another thread is waited for the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/deadline.hpp"
#include "core/joined_stop.hpp"
#include "core/process_end.hpp"
#include "support/eventually.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// Work that waits for its token and says when it was stopped.
struct Stoppable {
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

    std::function<int(std::stop_token)> work() const {
        return [started = started, stopped = stopped](std::stop_token token) {
            *started = true;
            SystemClock real;
            (void)real.sleep_for(120s, token);  // long past any test's patience
            *stopped = token.stop_requested();
            return 7;
        };
    }
};

TEST(RunWithDeadline, AnAnswerInTimeIsTheResult) {
    ManualClock clock;
    const auto answer = run_with_deadline<std::string>(clock, 5s, [](std::stop_token) { return std::string("ok"); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "ok");
}

TEST(RunWithDeadline, TheLimitEndsTheWaitAndStopsTheWork) {
    ManualClock clock;
    Stoppable work;
    auto waited = std::async(std::launch::async, [&] { return run_with_deadline<int>(clock, 2s, work.work()); });
    ASSERT_TRUE(clock.wait_for_sleeper_with(2s)) << "the caller never waited on the clock";
    clock.advance(2s);
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "the limit did not end the wait";
    EXPECT_FALSE(waited.get().has_value());
    EXPECT_TRUE(eventually([&] { return work.stopped->load(); }, 30s)) << "the work's token was not stopped";
}

// The caller's stop ends the wait whatever is left of the limit, and reaches the work.
TEST(RunWithDeadline, TheCallersStopEndsTheWaitAtOnceAndReachesTheWork) {
    ManualClock clock;  // never moved: only the stop can end the wait
    for (const auto limit : {Clock::Duration(60s), kNoLimit}) {
        SCOPED_TRACE(limit == kNoLimit ? "no limit" : "a limit of 60 s");
        Stoppable work;
        std::stop_source stop;
        auto waited = std::async(std::launch::async, [&] {
            return run_with_deadline<int>(clock, limit, work.work(), stop.get_token());
        });
        ASSERT_TRUE(eventually([&] { return work.started->load(); }, 30s));
        stop.request_stop();
        ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "the stop did not end the wait";
        EXPECT_FALSE(waited.get().has_value());
        EXPECT_TRUE(eventually([&] { return work.stopped->load(); }, 30s)) << "the stop did not reach the work";
    }
}

TEST(RunWithDeadline, AStopGivenBeforeTheWaitEndsItAtOnce) {
    ManualClock clock;
    Stoppable work;
    std::stop_source stop;
    stop.request_stop();
    auto waited = std::async(std::launch::async,
                             [&] { return run_with_deadline<int>(clock, kNoLimit, work.work(), stop.get_token()); });
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(waited.get().has_value());
}

// A wait in steps: the first step's limit does not give the work up; the second step gets its answer.
TEST(WorkerCall, AWaitInStepsWaitsOnAfterItsFirstLimit) {
    ManualClock clock;
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto token_seen = std::make_shared<std::atomic<bool>>(false);
    WorkerCall<int> call([gate, token_seen](std::stop_token token) {
        gate.wait();
        *token_seen = token.stop_requested();
        return 42;
    });
    auto first = std::async(std::launch::async, [&] { return call.wait_for(clock, 300ms); });
    ASSERT_TRUE(clock.wait_for_sleeper_with(300ms));
    clock.advance(300ms);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(first.get().has_value());
    EXPECT_FALSE(call.stopped());
    go.set_value();
    const auto second = call.wait_for(clock, kNoLimit);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 42);
    EXPECT_FALSE(*token_seen) << "the first step's limit gave the work up";
    EXPECT_FALSE(call.stopped());
}

TEST(Handoff, TheFirstValueIsKeptAndAnAbandonEndsTheWait) {
    ManualClock clock;
    {
        Handoff<int> handoff;
        EXPECT_TRUE(handoff.settle(1));
        EXPECT_FALSE(handoff.settle(2));
        handoff.abandon();  // a value was given: nothing to abandon
        EXPECT_FALSE(handoff.abandoned());
        EXPECT_EQ(handoff.wait_for(clock, kNoLimit), 1);
    }
    {
        auto handoff = std::make_shared<Handoff<int>>();
        auto waited = std::async(std::launch::async, [&] { return handoff->wait_for(clock, kNoLimit); });
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        handoff->abandon();
        ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(waited.get().has_value());
        EXPECT_TRUE(handoff->abandoned());
        EXPECT_FALSE(handoff->settle(3));
    }
}

TEST(JoinedStop, AnyJoinedTokenStopsIt) {
    for (int which = 0; which < 3; ++which) {
        std::stop_source a, b, c;
        JoinedStop joined{a.get_token(), b.get_token(), std::stop_token{}};
        joined.join(c.get_token());
        EXPECT_FALSE(joined.stop_requested());
        std::stop_source* sources[] = {&a, &b, &c};
        sources[which]->request_stop();
        EXPECT_TRUE(joined.token().stop_requested()) << which;
    }
}

// The process's end is a stop like any other: it ends a wait without a limit and stops the work; work handed in
// once the lane is closed is dropped unrun, and its waiter is told at once. Run in a child process: the end is
// never undone.
TEST(RunWithDeadlineAtTheEnd, TheProcessEndEndsTheWaitAndALaneClosedDropsTheWork) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child of its own from the start: the lane's threads included
    EXPECT_EXIT(
        {
            ManualClock clock;
            Stoppable work;
            auto waited =
                std::async(std::launch::async, [&] { return run_with_deadline<int>(clock, kNoLimit, work.work()); });
            if (!eventually([&] { return work.started->load(); }, 30s)) std::_Exit(2);
            begin_process_end();
            if (waited.wait_for(30s) != std::future_status::ready || waited.get()) std::_Exit(3);
            if (!eventually([&] { return work.stopped->load(); }, 30s)) std::_Exit(4);
            if (!close_workers(30s)) std::_Exit(5);
            WorkerCall<int> dropped([](std::stop_token) { return 1; });
            auto late = std::async(std::launch::async, [&] { return dropped.wait_for(clock, kNoLimit); });
            if (late.wait_for(30s) != std::future_status::ready || late.get() || !dropped.stopped()) std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm

// The delayed jobs' thread at the end of the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "coordinator/timer_queue.hpp"
#include "core/program_owners.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"

namespace qm::coord {
namespace {

using namespace std::chrono_literals;

// The end stops the thread while it sleeps towards a job an hour away, waits for it, and the job never runs; the
// queue, dropped later, has nothing left to join.
TEST(TimerQueueAtTheEnd, TheEndStopsTheThreadWhileItWaitsForALaterJob) {
    Owners owners;
    const std::size_t before = testsupport::threads_named("coord-timers");
    std::atomic<bool> ran{false};
    auto queue = std::make_unique<TimerQueue>(system_clock(), owners);
    queue->schedule_after(1h, [&] { ran = true; });
    ASSERT_TRUE(testsupport::eventually([&] { return queue->settled(); }, 10s));
    EXPECT_TRUE(owners.end(std::chrono::steady_clock::now() + 2s).empty()) << "the timer thread did not end";
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threads_named("coord-timers") == before; }, 10s))
        << "the timer thread still runs after the end";
    EXPECT_EQ(queue->pending(), 0u);
    queue.reset();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qm::coord

// The shared runtime's lanes: every blocking task gets a thread at once (tasks that wait do not hold up others), the
// compute lane takes a few at a time, idle threads beyond those kept go away, and a shutdown lets queued work finish
// while work queued for a lock holds no thread at it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/fifo_lock.hpp"
#include "framework/runtime.hpp"
#include "support/eventually.hpp"
#include "support/meeting.hpp"

namespace qm::framework {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

TEST(RuntimeLanes, BlockingTasksThatWaitAllRunAtOnceAndIdleThreadsGoAway) {
    AsyncRuntime::Options options;
    options.blocking_threads = 2;
    options.blocking_idle_limit = 50ms;
    AsyncRuntime runtime(options);
    constexpr int kTasks = 16;
    qm::testsupport::Meeting meeting(kTasks);
    std::vector<std::future<bool>> met;
    for (int i = 0; i < kTasks; ++i)
        met.push_back(runtime.submit_blocking([&] { return meeting.arrive_and_wait(60s); }));
    for (auto& m : met) {
        ASSERT_EQ(m.wait_for(90s), std::future_status::ready);
        EXPECT_TRUE(m.get());
    }
    EXPECT_GE(runtime.blocking_threads(), 2u);
    // Beyond the two kept, idle threads end.
    EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() <= 2; }, 30s));
    EXPECT_EQ(runtime.blocking_tasks_running(), 0u);
    // and new work still runs
    EXPECT_EQ(runtime.submit_blocking([] { return 7; }).get(), 7);
}

TEST(RuntimeLanes, TheComputeLaneRunsAFewAtATime) {
    AsyncRuntime::Options options;
    options.compute_threads = 2;
    AsyncRuntime runtime(options);
    std::atomic<int> now{0}, most{0}, done{0};
    for (int i = 0; i < 12; ++i) {
        runtime.spawn_compute([&] {
            const int n = ++now;
            int seen = most.load();
            while (n > seen && !most.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(2ms);
            --now;
            ++done;
        });
    }
    runtime.shutdown();
    EXPECT_EQ(done.load(), 12);
    EXPECT_LE(most.load(), 2);
}

// Calls queued for a lock behind a long operation hold no thread: a shutdown meanwhile finishes at once. Work handed
// to the stopped runtime when the lock comes free is dropped unrun, and the turn passes on, so the lock ends free.
TEST(RuntimeLanes, ShutdownWithWorkQueuedForALockLeavesNoThreadWaiting) {
    auto runtime = std::make_unique<AsyncRuntime>();
    FifoLock lock;
    lock.lock();
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        lock.lock_then([&](FifoLock::Held held) {
            auto turn = std::make_shared<FifoLock::Held>(std::move(held));
            runtime->spawn_blocking([&ran, turn] { ++ran; });
        });
    }
    EXPECT_EQ(runtime->blocking_tasks_running(), 0u);
    runtime->shutdown();  // returns: nothing waits on a thread
    EXPECT_EQ(runtime->blocking_threads(), 0u);
    lock.unlock();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(lock.locked());
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(RuntimeLanes, ShutdownLetsQueuedWorkAndItsFollowUpsFinish) {
    AsyncRuntime::Options options;
    options.blocking_threads = 1;
    options.max_blocking_threads = 2;
    AsyncRuntime runtime(options);
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
        runtime.spawn_blocking([&] {
            std::this_thread::sleep_for(1ms);
            runtime.spawn_blocking([&] { ++done; });  // handed in while the shutdown runs
            ++done;
        });
    }
    runtime.shutdown();
    EXPECT_EQ(done.load(), 20);
    runtime.spawn_blocking([&] { ++done; });  // after the shutdown: dropped
    EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace qm::framework

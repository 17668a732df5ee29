// The shared runtime's lanes: every blocking task gets a thread at once (tasks that wait do not hold up others) from
// threads kept ready, commands that wait fill only their own lane, the compute lane takes a few at a time, idle
// threads beyond those kept go away, a shutdown lets queued work finish while work queued for a lock holds no
// thread at it, and the end of the program drops queued work and waits a bounded time for what runs.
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
    options.idle_limit = 50ms;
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

// The threads a lane keeps wait ready from its start, and a task that takes the last idle thread leaves a spare
// behind it: the next task finds a thread ready instead of waiting for one to be made.
TEST(RuntimeLanes, TheKeptThreadsWaitReadyFromTheStartAndASpareFollowsTheLastIdleOne) {
    AsyncRuntime::Options options;
    options.blocking_threads = 3;
    AsyncRuntime runtime(options);
    EXPECT_EQ(runtime.blocking_threads(), 3u);  // before any work was handed in
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::vector<std::future<void>> held;
    for (int i = 0; i < 3; ++i) held.push_back(runtime.submit_blocking([gate] { gate.wait(); }));
    EXPECT_TRUE(eventually([&] { return runtime.blocking_tasks_running() == 3; }, 30s));
    EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() > 3; }, 30s));
    go.set_value();
    for (auto& h : held) h.get();
}

// Commands that wait fill only their own lane: with it full and more of them queued, the blocking lane still runs
// its work at once; the queued commands run as threads come free.
TEST(RuntimeLanes, CommandsThatWaitTakeNoRoomFromTheBlockingLane) {
    AsyncRuntime::Options options;
    options.blocking_threads = 1;
    options.max_blocking_threads = 2;
    options.command_threads = 1;
    options.max_command_threads = 2;
    AsyncRuntime runtime(options);
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i)
        runtime.spawn_command([gate, &done] {
            gate.wait();
            ++done;
        });
    EXPECT_TRUE(eventually([&] { return runtime.command_tasks_running() == 2; }, 30s));
    auto seven = runtime.submit_blocking([] { return 7; });
    ASSERT_EQ(seven.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(seven.get(), 7);
    EXPECT_EQ(done.load(), 0);
    go.set_value();
    EXPECT_TRUE(eventually([&] { return done.load() == 5; }, 30s));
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
            // Each task hands in its follow-up once the shutdown runs (two run, the rest queue behind them).
            EXPECT_TRUE(eventually([&] { return runtime.shutting_down(); }, 30s));
            runtime.spawn_blocking([&] { ++done; });
            ++done;
        });
    }
    runtime.shutdown();
    EXPECT_EQ(done.load(), 20);
    runtime.spawn_blocking([&] { ++done; });  // after the shutdown: dropped
    EXPECT_EQ(done.load(), 20);
}

// The end of the program: every lane takes no more work and drops what waits for a thread, and the wait for what
// runs ends at its deadline whether or not that has ended.
TEST(RuntimeLanes, StoppingWorkDropsWhatWaitsAndWaitsBoundedlyForWhatRuns) {
    AsyncRuntime::Options options;
    options.blocking_threads = 1;
    options.max_blocking_threads = 1;
    options.command_threads = 1;
    options.max_command_threads = 1;
    options.compute_threads = 1;
    AsyncRuntime runtime(options);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> dropped_ran{0};
    for (auto spawn : {&AsyncRuntime::spawn_blocking, &AsyncRuntime::spawn_command, &AsyncRuntime::spawn_compute}) {
        (runtime.*spawn)([&running, released] {
            ++running;
            released.wait();
        });
        (runtime.*spawn)([&dropped_ran] { ++dropped_ran; });  // waits for the one thread
    }
    ASSERT_TRUE(eventually([&] { return running.load() == 3; }, 30s));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime.stop_work(before + 100ms));  // the three still run
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    runtime.spawn_blocking([&dropped_ran] { ++dropped_ran; });  // handed in after the stop: dropped
    release.set_value();
    EXPECT_TRUE(runtime.stop_work(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(runtime.blocking_tasks_running() + runtime.command_tasks_running(), 0u);
    runtime.shutdown();
    EXPECT_EQ(dropped_ran.load(), 0);
}

}  // namespace
}  // namespace qm::framework

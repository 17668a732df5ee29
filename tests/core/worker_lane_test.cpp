// Worker lanes: every task gets a thread at once from threads that wait ready, a task that takes the last idle thread
// leaves a spare behind, threads beyond those kept go away, a task that throws is reported and the lane goes on, and
// the end of the program stops the lane's work within a bound. The process's worker lane (run_on_worker) is one.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/deadline.hpp"
#include "core/worker_lane.hpp"
#include "support/eventually.hpp"
#include "support/meeting.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// Holds the tasks handed to it until released; releases them when it goes, so a failed assert leaves no task
// waiting.
class Gate {
public:
    ~Gate() { open(); }
    void open() {
        std::call_once(opened_, [&] { go_.set_value(); });
    }
    std::shared_future<void> waiter() const { return gate_; }

private:
    std::promise<void> go_;
    std::shared_future<void> gate_ = go_.get_future().share();
    std::once_flag opened_;
};

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::set<pid_t> process_threads() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(entry.path().filename().string()));
    return ids;
}

// While every worker runs a job that waits, a job handed in starts on a thread that was already waiting for it (the
// spare the last taken thread left behind), not on one made for it after it was handed in.
TEST(ProcessWorkerLane, AJobHandedWhileEveryWorkerIsBusyRunsOnAThreadThatWasWaiting) {
    Gate gate;
    constexpr int kBusy = 3;  // more than the threads kept ready
    std::vector<std::future<void>> busy;
    for (int i = 0; i < kBusy; ++i) {
        auto started = std::make_shared<std::promise<void>>();
        busy.push_back(started->get_future());
        run_on_worker([started, wait = gate.waiter()] {
            started->set_value();
            wait.wait();
        });
    }
    for (auto& b : busy) ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(eventually([] { return workers_waiting() > 0; }, 60s)) << "no worker waits ready";
    const std::set<pid_t> before = process_threads();

    std::promise<pid_t> ran_on;
    auto ran = ran_on.get_future();
    run_on_worker([&ran_on] { ran_on.set_value(this_thread_id()); });
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(before.contains(ran.get())) << "the job ran on a thread made after it was handed in";
}

TEST(WorkerLanes, TasksThatWaitAllRunAtOnceAndIdleThreadsBeyondTheKeptGoAway) {
    WorkerLane lane({.name = "test-lane", .keep = 2, .max = 64, .idle_limit = 50ms});
    EXPECT_EQ(lane.threads(), 2u);  // before any work was handed in
    constexpr int kTasks = 16;
    testsupport::Meeting meeting(kTasks);
    std::vector<std::future<bool>> met;
    for (int i = 0; i < kTasks; ++i) {
        auto task = std::make_shared<std::packaged_task<bool()>>([&] { return meeting.arrive_and_wait(60s); });
        met.push_back(task->get_future());
        lane.post([task] { (*task)(); });
    }
    for (auto& m : met) {
        ASSERT_EQ(m.wait_for(90s), std::future_status::ready);
        EXPECT_TRUE(m.get());
    }
    EXPECT_TRUE(eventually([&] { return lane.threads() == 2; }, 30s));
    EXPECT_EQ(lane.running(), 0u);
}

// Whichever thread takes the last idle one's place, be it one just started for a task, a spare follows it.
TEST(WorkerLanes, WhileEveryThreadIsBusyASpareWaitsReady) {
    for (unsigned keep : {0u, 1u, 3u}) {
        WorkerLane lane({.name = "test-spare", .keep = keep, .max = 64});
        Gate gate;
        for (int i = 0; i < 4; ++i) lane.post([wait = gate.waiter()] { wait.wait(); });
        EXPECT_TRUE(eventually([&] { return lane.running() == 4; }, 60s)) << "keep " << keep;
        EXPECT_TRUE(eventually([&] { return lane.idle() > 0; }, 60s)) << "keep " << keep;
    }
}

TEST(WorkerLanes, ATaskThatThrowsIsReportedAndTheLaneGoesOn) {
    std::mutex mutex;
    std::vector<std::string> reports;
    WorkerLane lane({.name = "test-throw", .keep = 1, .max = 1, .report = [&](std::string_view what) {
                         std::lock_guard lock(mutex);
                         reports.emplace_back(what);
                     }});
    lane.post([] { throw std::runtime_error("disk gone"); });
    std::promise<void> next;
    lane.post([&] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(60s), std::future_status::ready);
    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("disk gone"), std::string::npos);
}

// The end of the program: the lane takes no more work, drops what is queued and waits a bounded time for what runs.
TEST(WorkerLanes, CloseAndDrainDropsQueuedTasksAndWaitsForRunningOnesUpToItsLimit) {
    WorkerLane lane({.name = "test-close", .keep = 1, .max = 1});
    Gate gate;
    std::promise<void> started;
    std::atomic<int> ran{0};
    lane.post([&, wait = gate.waiter()] {
        started.set_value();
        wait.wait();
        ++ran;
    });
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
    auto captured = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) lane.post([&ran, captured] { ++ran; });  // queued behind the running one

    EXPECT_FALSE(lane.close_and_drain(20ms));  // the running task still waits on the gate
    EXPECT_EQ(captured.use_count(), 1) << "the queued tasks were not dropped";
    lane.post([&ran] { ++ran; });  // after the close: dropped

    gate.open();
    EXPECT_TRUE(lane.close_and_drain(60s));
    EXPECT_EQ(ran.load(), 1);
    lane.join();
    EXPECT_EQ(ran.load(), 1);
}

// Work handed in by queued work while the lane is joined still runs; work handed in after the join is dropped.
TEST(WorkerLanes, JoinLetsQueuedWorkAndItsFollowUpsFinish) {
    WorkerLane lane({.name = "test-join", .keep = 1, .max = 2});
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
        lane.post([&] {
            // Each task hands in its follow-up once the join runs (two run, the rest queue behind them).
            EXPECT_TRUE(eventually([&] { return lane.joining(); }, 60s));
            lane.post([&] { ++done; });
            ++done;
        });
    }
    EXPECT_FALSE(lane.joining());
    lane.join();
    EXPECT_EQ(done.load(), 20);
    lane.post([&] { ++done; });
    EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace qm

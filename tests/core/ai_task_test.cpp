// The AI task: one task at a time, and a late release of an old task never touches a newer one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/ai_task.hpp"

namespace qm {
namespace {

TEST(AiTask, OneTaskAtATimeAndStaleStepsFindThemselvesReplaced) {
    AiTask task;
    const auto first = task.begin();
    ASSERT_EQ(first, 1u);
    EXPECT_EQ(task.begin(), std::nullopt);  // refused, the running task undisturbed
    EXPECT_TRUE(task.current(1));

    EXPECT_TRUE(task.cancel());
    EXPECT_FALSE(task.cancel());
    EXPECT_FALSE(task.current(1));
    EXPECT_EQ(task.generation(), 2u);
    EXPECT_FALSE(task.finish(1));  // the cancelled task's own ending changes nothing

    const auto second = task.begin();
    ASSERT_EQ(second, 3u);
    EXPECT_FALSE(task.finish(1));
    EXPECT_TRUE(task.running());
    EXPECT_TRUE(task.finish(3));
    EXPECT_FALSE(task.running());
    EXPECT_EQ(task.begin(), 4u);
}

// A release thread ends task A while another thread cancels A and begins B at the same moment. Whatever the
// order, B's flag survives: a release that ran before the cancel found A current, one after found it replaced.
TEST(AiTask, ReleaseRacingCancelAndBeginNeverClearsTheNewTask) {
    AiTask task;
    int b_started = 0;
    for (int round = 0; round < 5000; ++round) {
        const auto a = task.begin();
        ASSERT_TRUE(a.has_value());
        std::barrier sync(2);
        std::optional<std::uint64_t> b;
        std::thread release([&] {
            sync.arrive_and_wait();
            task.finish(*a);
        });
        std::thread restart([&] {
            sync.arrive_and_wait();
            task.cancel();
            b = task.begin();
        });
        release.join();
        restart.join();
        ASSERT_TRUE(b.has_value()) << "round " << round;
        ++b_started;
        ASSERT_TRUE(task.current(*b)) << "round " << round << ": the new task lost its running flag";
        ASSERT_TRUE(task.finish(*b));
    }
    EXPECT_EQ(b_started, 5000);
}

TEST(AiTask, TakeOverReplacesARunningTaskInOneStep) {
    AiTask task;
    const auto chat = task.begin();
    ASSERT_TRUE(chat.has_value());
    const std::uint64_t agent = task.take_over();
    EXPECT_GT(agent, *chat);
    EXPECT_FALSE(task.current(*chat));  // the chat reply's next step stops
    EXPECT_TRUE(task.current(agent));
    EXPECT_FALSE(task.finish(*chat));   // and its late release leaves the agent's task running
    EXPECT_TRUE(task.running());
    EXPECT_EQ(task.begin(), std::nullopt);
    EXPECT_TRUE(task.finish(agent));
    EXPECT_NE(task.take_over(), agent);  // with nothing running it simply starts one
    EXPECT_TRUE(task.running());
}

// A take-over of a running task races plain begins (chat replies starting at the same moment): the taker always
// gets the task, and it is the current one afterwards. Done as a cancel and then a begin, a begin slipping in
// between left the taker without a task.
TEST(AiTask, TakeOverRacingBeginsAlwaysGetsATask) {
    AiTask task;
    constexpr int kBeginners = 3;
    for (int round = 0; round < 500; ++round) {
        ASSERT_TRUE(task.begin().has_value());  // some task runs already
        std::barrier sync(kBeginners + 1);
        std::uint64_t taken = 0;
        std::vector<std::optional<std::uint64_t>> begun(kBeginners);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            sync.arrive_and_wait();
            taken = task.take_over();
        });
        for (int i = 0; i < kBeginners; ++i)
            threads.emplace_back([&, i] {
                sync.arrive_and_wait();
                begun[i] = task.begin();
            });
        for (auto& t : threads) t.join();
        ASSERT_NE(taken, 0u) << "round " << round;
        // The flag is set, and the newest generation handed out is the current one.
        std::uint64_t newest = taken;
        for (const auto& b : begun)
            if (b) newest = std::max(newest, *b);
        ASSERT_TRUE(task.running()) << "round " << round;
        ASSERT_TRUE(task.current(newest)) << "round " << round;
        ASSERT_EQ(task.generation(), newest) << "round " << round;
        ASSERT_TRUE(task.cancel());
    }
}

TEST(AiTask, OfManySimultaneousBeginsExactlyOneWins) {
    AiTask task;
    constexpr int kThreads = 8;
    for (int round = 0; round < 500; ++round) {
        std::barrier sync(kThreads);
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                sync.arrive_and_wait();
                if (task.begin()) ++winners;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(winners.load(), 1);
        ASSERT_TRUE(task.cancel());
    }
}

// A task's stop reaches its requests: it asks to stop when the task is cancelled, replaced or finished, and a step
// of a task that no longer runs gets a stop that has asked already.
TEST(AiTask, ATasksStopEndsWithTheTask) {
    AiTask task;
    struct Ending {
        const char* name;
        std::function<void(AiTask&, std::uint64_t)> end;
    };
    const std::vector<Ending> endings = {
        {"cancel", [](AiTask& t, std::uint64_t) { t.cancel(); }},
        {"take over", [](AiTask& t, std::uint64_t) { t.take_over(); }},
        {"finish", [](AiTask& t, std::uint64_t g) { t.finish(g); }},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        (void)task.cancel();
        const std::uint64_t generation = *task.begin();
        const std::stop_token stop = task.stop_token(generation);
        EXPECT_FALSE(stop.stop_requested());
        e.end(task, generation);
        EXPECT_TRUE(stop.stop_requested());
        EXPECT_TRUE(task.stop_token(generation).stop_requested());
    }
}

}  // namespace
}  // namespace qm

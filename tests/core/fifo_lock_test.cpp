// The lock served in arrival order: threads and queued work take turns in the order they asked, queued work holds no
// thread while it waits, and a held lock goes straight to the next in line.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fifo_lock.hpp"

namespace qm {
namespace {

bool wait_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(FifoLock, ThreadsAndQueuedWorkTakeTurnsInTheOrderTheyAsked) {
    FifoLock lock;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string who) {
        std::lock_guard l(order_mutex);
        order.push_back(std::move(who));
    };
    lock.lock();
    std::vector<FifoLock::Held> kept;  // queued work keeps its turn past its call, as a posted task would
    lock.lock_then([&](FifoLock::Held held) {
        note("work 1");
        kept.push_back(std::move(held));
    });
    std::thread waiter([&] {
        lock.lock();
        note("thread 2");
        lock.unlock();
    });
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
    lock.lock_then([&](FifoLock::Held) { note("work 3"); });  // lets go as soon as its call returns
    EXPECT_FALSE(lock.try_lock());
    EXPECT_TRUE(order.empty());

    lock.unlock();  // to work 1, which keeps it
    EXPECT_EQ(order, std::vector<std::string>{"work 1"});
    EXPECT_TRUE(lock.locked());
    kept.clear();  // to thread 2, then work 3
    waiter.join();
    ASSERT_TRUE(wait_until([&] { return !lock.locked(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"work 1", "thread 2", "work 3"}));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FifoLock, WorkOnAFreeLockRunsAtOnceAndADroppedQueueIsNeverCalled) {
    bool ran = false;
    {
        FifoLock lock;
        lock.lock_then([&](FifoLock::Held held) {
            ran = static_cast<bool>(held);
            EXPECT_TRUE(lock.locked());
        });
        EXPECT_TRUE(ran);
        EXPECT_FALSE(lock.locked());
    }
    auto dropped = std::make_shared<int>(0);
    {
        FifoLock lock;
        lock.lock();
        lock.lock_then([dropped](FifoLock::Held) { ++*dropped; });
        EXPECT_EQ(dropped.use_count(), 2);
    }  // destroyed with work queued: the work goes unrun
    EXPECT_EQ(*dropped, 0);
    EXPECT_EQ(dropped.use_count(), 1);
}

TEST(FifoLock, ALongQueueOfWorkThatLetsGoAtOnceIsServedInOrderWithoutDeepCalls) {
    // A lane that no longer takes work drops each piece, and with it the lock, inside its hand-over. Two hundred
    // thousand of them in a row must neither exhaust the stack nor lose their order.
    constexpr int kQueued = 200000;
    FifoLock lock;
    lock.lock();
    std::vector<int> order;
    order.reserve(kQueued);
    for (int i = 0; i < kQueued; ++i) lock.lock_then([&order, i](FifoLock::Held) { order.push_back(i); });
    lock.unlock();
    ASSERT_EQ(order.size(), std::size_t(kQueued));
    for (int i = 0; i < kQueued; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(lock.locked());
    // Work that keeps the lock stops the hand-over; the next in the queue waits for its release.
    FifoLock::Held kept;
    bool second = false;
    lock.lock();
    lock.lock_then([&](FifoLock::Held held) { kept = std::move(held); });
    lock.lock_then([&](FifoLock::Held) { second = true; });
    lock.unlock();
    EXPECT_TRUE(kept);
    EXPECT_FALSE(second);
    kept.release();
    EXPECT_TRUE(second);
    EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace qm

// The registry of the program's owners: the end stops them stage by stage and waits for each within its deadline,
// names those that did not end, never calls into an owner whose handle has gone, and stops at once what starts while
// it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/owned_thread.hpp"
#include "core/program_owners.hpp"
#include "support/eventually.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// What the owners were told and when they were waited for, in order.
class Trace {
public:
    void add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

// An owner that ends when the test lets it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool wait_until(Owners::Deadline deadline) {
        std::unique_lock lock(mutex_);
        return opened_.wait_until(lock, deadline, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

Owners::Deadline far() { return std::chrono::steady_clock::now() + 60s; }

TEST(ProgramOwners, TheEndStopsEachStageWholeBeforeWaitingForItAndTheStagesInOrder) {
    Owners owners;
    Trace trace;
    auto owner = [&](std::string name, EndStage stage) {
        return owners.add(
            name, [&trace, name] { trace.add("stop " + name); },
            [&trace, name](Owners::Deadline) {
                trace.add("wait " + name);
                return true;
            },
            stage);
    };
    // Added in an order that is none of the end's.
    std::vector<Owners::Handle> handles;
    handles.push_back(owner("io threads", EndStage::Threads));
    handles.push_back(owner("blocking lane", EndStage::Lanes));
    handles.push_back(owner("command lane", EndStage::Lanes));
    handles.push_back(owner("phone server", EndStage::Servers));
    handles.push_back(owner("download", EndStage::Work));
    handles.push_back(owner("dictation", EndStage::Sessions));

    EXPECT_TRUE(owners.end(far()).empty());
    EXPECT_EQ(trace.steps(), (std::vector<std::string>{
                                 "stop dictation", "wait dictation",
                                 "stop phone server", "wait phone server",
                                 "stop download", "wait download",
                                 // the lane added last is stopped first, and both before either is waited for
                                 "stop command lane", "stop blocking lane", "wait command lane", "wait blocking lane",
                                 "stop io threads", "wait io threads"}));
}

TEST(ProgramOwners, WhatDoesNotEndByTheDeadlineIsNamedAndTheOthersAreStillWaitedFor) {
    Gate never;
    Gate released;
    std::atomic<bool> later_waited{false};
    Owners owners;  // after the gates: it joins the thread of the blocking stop, which waits on one
    auto stuck = owners.add(
        "stuck download", [] {}, [&](Owners::Deadline d) { return never.wait_until(d); }, EndStage::Work);
    auto late = owners.add(
        "lane", [&] { released.open(); },
        [&](Owners::Deadline d) {
            later_waited = true;
            return released.wait_until(d);
        },
        EndStage::Lanes);
    // A blocking stop that never returns, and one owner ended by its handle that never is.
    auto blocking = owners.add_blocking("phone server", [&] { (void)never.wait_until(far()); }, EndStage::Servers);
    auto held = owners.add("listing", [] {}, EndStage::Work);

    const auto before = std::chrono::steady_clock::now();
    const auto names = owners.end(before + 200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the end waited past its deadline";
    EXPECT_EQ(names, (std::vector<std::string>{"phone server", "listing", "stuck download"}));
    EXPECT_TRUE(later_waited);
    // A second end gives the first one's answer.
    EXPECT_EQ(owners.end(far()), names);
    never.open();  // the registry's thread of the blocking stop ends, and the registry joins it
}

TEST(ProgramOwners, AnOwnerEndsWhenItsHandleIsDroppedAndAGoneOneIsNeverCalled) {
    Owners owners;
    std::promise<void> stopped;
    auto stopped_future = stopped.get_future();
    std::atomic<int> gone_calls{0};
    auto gone = owners.add("gone", [&] { ++gone_calls; }, [&](Owners::Deadline) { return ++gone_calls > 0; });
    gone.reset();
    EXPECT_EQ(owners.names(), std::vector<std::string>{});

    auto download = std::make_unique<Owners::Handle>();
    *download = owners.add("download", [&] { stopped.set_value(); }, EndStage::Work);
    // The download's own thread sees the stop and lets go of its handle as it ends.
    std::thread worker([&] {
        stopped_future.wait();
        download.reset();
    });
    EXPECT_TRUE(owners.end(far()).empty());
    worker.join();
    EXPECT_EQ(gone_calls, 0);
}

TEST(ProgramOwners, WhatStartsWhileTheEndRunsIsStoppedAtOnceAndWaitedFor) {
    Owners owners;
    Gate lane_released;
    std::atomic<bool> late_stopped{false};
    Owners::Handle late;
    std::thread starter;
    // While the end waits for the lane, a download begins.
    auto lane = owners.add(
        "lane", [] {},
        [&](Owners::Deadline d) {
            starter = std::thread([&] {
                late = owners.add("late download", [&] { late_stopped = true; }, EndStage::Work);
                lane_released.open();
            });
            return lane_released.wait_until(d);
        },
        EndStage::Lanes);
    const auto names = owners.end(std::chrono::steady_clock::now() + 300ms);
    starter.join();
    EXPECT_TRUE(late_stopped) << "what started during the end was not stopped";
    EXPECT_EQ(names, std::vector<std::string>{"late download"}) << "its handle was never dropped";
}

TEST(ProgramOwners, AThreadLetGoOfOnItselfIsJoinedByTheNextOne) {
    Owners owners;
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        std::promise<std::thread*> slot;
        auto future = slot.get_future();
        auto* thread = new std::thread([&, f = future.share()] {
            std::unique_ptr<std::thread> self(f.get());
            owners.adopt(std::move(*self));
            ++ended;
        });
        slot.set_value(thread);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return ended == 3; }, 30s));
    // The registry's end joins the last one; the sanitizers see no thread left running.
}

// A thread of its own, registered while it runs: the end's stop reaches the body's token and the end waits until
// the body has returned; one started once the end has begun is stopped at once.
TEST(ProgramOwners, AnOwnedThreadIsStoppedThroughItsTokenAndWaitedFor) {
    Owners owners;
    std::atomic<int> returned{0};
    auto wait_for_stop = [&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait(lock, stop, [] { return false; });
        ++returned;
    };
    ASSERT_TRUE(start_owned_thread("waiter", "qm-owned", std::stop_source(), wait_for_stop, EndStage::Work, owners));
    EXPECT_EQ(owners.names(), std::vector<std::string>{"waiter"});
    EXPECT_TRUE(owners.end(far()).empty());
    EXPECT_EQ(returned, 1) << "the end returned before the body";
    ASSERT_TRUE(start_owned_thread("late", "qm-owned", std::stop_source(), wait_for_stop, EndStage::Work, owners));
    EXPECT_TRUE(testsupport::eventually([&] { return returned == 2 && owners.names().empty(); }, 30s));
}

// The end may return, and its registry be destroyed, as soon as an owned thread has let go of its owner: the
// thread's last steps (handing itself over to be joined) must not reach the registry after that.
TEST(ProgramOwners, ARegistryDestroyedRightAfterItsEndOutlivesItsThreadsLastSteps) {
    for (int round = 0; round < 300; ++round) {
        auto owners = std::make_unique<Owners>();
        ASSERT_TRUE(start_owned_thread("brief", "qm-owned", std::stop_source(), [](std::stop_token) {},
                                       EndStage::Work, *owners));
        EXPECT_TRUE(owners->end(far()).empty());
        owners.reset();  // joins what was handed over; a thread still on its way there would find it gone
    }
}

}  // namespace
}  // namespace qm

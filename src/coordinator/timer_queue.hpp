#pragma once
// Delayed jobs on one thread, timed by the program's Clock: the capsule's re-emits and its return to idle, the
// delayed model releases. Jobs run in deadline order (equal deadlines in the order they were scheduled) and must
// be short; longer work is handed on to the runtime's blocking pool by the job itself.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/clock.hpp"
#include "core/program_owners.hpp"

namespace qm::coord {

class TimerQueue {
public:
    // The thread is an owner of the program: the end drops the jobs not yet run and waits for it.
    explicit TimerQueue(std::shared_ptr<Clock> clock, Owners& owners = program_owners());
    // Drops the jobs not yet run and ends the thread (joined; when the last job itself destroys the queue, handed
    // to the owners to be joined).
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    void schedule_after(Clock::Duration delay, std::function<void()> job);
    // Jobs waiting to run.
    std::size_t pending() const;
    // True while the thread waits (for the clock or for work) having taken every scheduled job into account.
    // Tests that drive a manual clock wait for this (and for the clock's sleeper) before advancing it.
    bool settled() const;
    // Blocks until the queue is idle: no job is running and none is due by the clock's present time, and the
    // thread waits having taken every scheduled job into account. Tests that check that nothing happened wait for
    // this after moving a manual clock. False when `limit` (real time) ran out first.
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    Owners* owners_;
    std::thread thread_;
    Owners::Handle owner_;
};

}  // namespace qm::coord

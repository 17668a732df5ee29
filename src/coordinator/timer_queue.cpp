#include "coordinator/timer_queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>

#include "logging/logger.hpp"

namespace qm::coord {

struct TimerQueue::Shared {
    explicit Shared(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
    std::shared_ptr<Clock> clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable waiting_changed;  // the thread began to wait, or ended
    std::multimap<Clock::SteadyTime, std::function<void()>> jobs;
    std::stop_source wake;  // interrupts the current clock sleep when an earlier job arrives or on shutdown
    bool stopping = false;
    std::uint64_t scheduled = 0;  // schedule calls so far
    std::uint64_t seen = 0;       // schedule calls the thread had seen when it last began to wait
    bool waiting = false;
    bool ended = false;  // the thread has left its loop

    // Asks the thread to end: the jobs not yet run are given back (to be destroyed outside the lock).
    std::multimap<Clock::SteadyTime, std::function<void()>> stop() {
        std::multimap<Clock::SteadyTime, std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.request_stop();
            dropped.swap(jobs);
        }
        changed.notify_all();
        return dropped;
    }
};

namespace {
void run_timers(const std::shared_ptr<TimerQueue::Shared>& s) {
    std::unique_lock lock(s->mutex);
    while (!s->stopping) {
        if (s->jobs.empty()) {
            s->seen = s->scheduled;
            s->waiting = true;
            s->waiting_changed.notify_all();
            s->changed.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
            s->waiting = false;
            continue;
        }
        const auto now = s->clock->steady_now();
        auto first = s->jobs.begin();
        if (first->first <= now) {
            auto job = std::move(first->second);
            s->jobs.erase(first);
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                log::error("[coord] delayed job failed: {}", e.what());
            }
            job = nullptr;  // its captures go before the lock is taken again
            lock.lock();
            continue;
        }
        const auto due = first->first;
        s->wake = std::stop_source();
        auto token = s->wake.get_token();
        s->seen = s->scheduled;
        s->waiting = true;
        s->waiting_changed.notify_all();
        lock.unlock();
        // Until the job's time on the clock, not a span measured here: a clock moved before the sleep begins is seen.
        s->clock->sleep_until(due, token);
        lock.lock();
        s->waiting = false;
    }
    s->ended = true;
    s->waiting_changed.notify_all();
}
}  // namespace

TimerQueue::TimerQueue(std::shared_ptr<Clock> clock, Owners& owners)
    : shared_(std::make_shared<Shared>(std::move(clock))), owners_(&owners) {
    thread_ = std::thread([s = shared_] { run_timers(s); });
    pthread_setname_np(thread_.native_handle(), "coord-timers");
    owner_ = owners.add(
        "coord-timers", [s = shared_] { (void)s->stop(); },
        [s = shared_](Owners::Deadline deadline) {
            std::unique_lock lock(s->mutex);
            return s->waiting_changed.wait_until(lock, deadline, [&] { return s->ended; });
        },
        EndStage::Threads);
}

TimerQueue::~TimerQueue() {
    (void)shared_->stop();
    if (thread_.get_id() == std::this_thread::get_id())
        owners_->adopt(std::move(thread_));  // the thread holds the shared state and is on its last steps
    else if (thread_.joinable())
        thread_.join();
}

void TimerQueue::schedule_after(Clock::Duration delay, std::function<void()> job) {
    const auto deadline =
        shared_->clock->steady_now() + std::chrono::duration_cast<Clock::SteadyTime::duration>(delay);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        shared_->jobs.emplace(deadline, std::move(job));
        ++shared_->scheduled;
        // The thread looks at the queue again (the new job may be the earliest).
        shared_->wake.request_stop();
    }
    shared_->changed.notify_all();
}

bool TimerQueue::settled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting && shared_->seen == shared_->scheduled;
}

bool TimerQueue::wait_idle(std::chrono::milliseconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(shared_->mutex);
    auto idle = [&] {
        if (!shared_->waiting || shared_->seen != shared_->scheduled) return false;
        return shared_->jobs.empty() || shared_->jobs.begin()->first > shared_->clock->steady_now();
    };
    // The clock may move without the queue hearing of it; look again now and then as well.
    while (!idle()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        shared_->waiting_changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t TimerQueue::pending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->jobs.size();
}

}  // namespace qm::coord

#include "core/worker_lane.hpp"

#include "core/program_owners.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace qm {

WorkerLane::WorkerLane(Options options)
    : options_(std::move(options)),
      max_(std::max({1u, options_.keep, options_.max})),
      keep_(std::min(options_.keep, max_)) {
    for (unsigned i = 0; i < keep_; ++i) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = reserve_thread();
        }
        start_thread(id);
    }
}

WorkerLane::~WorkerLane() { join(); }

void WorkerLane::post(std::function<void()> task) {
    std::optional<std::uint64_t> start;
    std::shared_ptr<Worker> woken;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || joined_) return;  // dropped unrun (outside the lock: the task's captures go with it)
        tasks_.push_back(std::move(task));
        if (!idle_.empty()) {
            // The thread idle last is claimed for this task: the next post does not count it again.
            woken = std::move(idle_.back());
            idle_.pop_back();
            woken->claimed = true;
        } else if (workers_.size() + starting_ < max_) {
            start = reserve_thread();
        }
    }
    // Woken after the lock is let go, the thread does not wait for it at once.
    if (woken) woken->wake.notify_one();
    if (start) start_thread(*start);
}

void WorkerLane::join() {
    {
        std::lock_guard lock(mutex_);
        if (joined_) return;
        stopping_ = true;
        for (auto& worker : idle_) worker->wake.notify_one();
        idle_.clear();
    }
    for (;;) {
        std::vector<std::thread> threads;
        std::deque<std::function<void()>> left;
        {
            std::unique_lock lock(mutex_);
            started_.wait(lock, [&] { return starting_ == 0; });
            for (auto& [id, worker] : workers_) threads.push_back(std::move(worker->thread));
            if (finished_.joinable()) threads.push_back(std::move(finished_));
            if (threads.empty()) {
                joined_ = true;
                left.swap(tasks_);  // nothing can run them any more; dropped outside the lock
                return;
            }
        }
        for (auto& t : threads) t.join();
        std::lock_guard lock(mutex_);
        std::erase_if(workers_, [](const auto& entry) { return !entry.second->thread.joinable(); });
    }
}

bool WorkerLane::close_and_drain(std::chrono::milliseconds limit) {
    std::deque<std::function<void()>> dropped;
    bool settled = false;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
        settled = settled_.wait_for(lock, limit, [&] { return running_ == 0; });
    }
    return settled;  // the dropped tasks go here, outside the lock: their captures may hand in work (dropped too)
}

bool WorkerLane::joining() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::size_t WorkerLane::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t WorkerLane::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t WorkerLane::threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size() + starting_;
}

// Counts a thread about to be started (under the lock) and gives its id.
std::uint64_t WorkerLane::reserve_thread() {
    ++starting_;
    ++arriving_;
    return next_id_++;
}

// Starts a reserved thread, outside the lock: posting goes on meanwhile.
void WorkerLane::start_thread(std::uint64_t id) {
    auto worker = std::make_shared<Worker>();
    try {
        worker->thread = std::thread([this, id, worker] { serve(id, worker); });
    } catch (const std::system_error& e) {
        report(options_.name + ": no new thread (" + e.what() + "); queued work waits for a running one");
    }
    {
        std::lock_guard lock(mutex_);
        --starting_;
        if (worker->thread.joinable())
            workers_.emplace(id, std::move(worker));
        else
            --arriving_;  // it will never look at the queue
    }
    started_.notify_all();
}

void WorkerLane::serve(std::uint64_t id, std::shared_ptr<Worker> self) {
    pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
    Worker& me = *self;
    std::unique_lock lock(mutex_);
    --arriving_;
    for (;;) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            ++running_;
            // No thread left idle and none on its way to the queue: a spare follows. A thread whose starter has
            // not yet counted it as started but that already took a task is not on its way: counting it could
            // leave every thread busy with no spare.
            std::optional<std::uint64_t> spare;
            if (idle_.empty() && arriving_ == 0 && !stopping_ && !closed_ && workers_.size() + starting_ < max_)
                spare = reserve_thread();
            lock.unlock();
            if (spare) start_thread(*spare);
            run_guarded(task);
            task = nullptr;
            lock.lock();
            if (--running_ == 0) settled_.notify_all();
            continue;
        }
        if (stopping_) return;  // join() takes this thread's handle
        me.claimed = false;
        idle_.push_back(self);
        const bool woken = me.wake.wait_for(lock, options_.idle_limit, [&] { return me.claimed || stopping_; });
        if (me.claimed) continue;  // the post took it off the idle list
        std::erase(idle_, self);
        if (stopping_) continue;
        if (!woken && workers_.size() > keep_) {
            auto registered = workers_.find(id);
            if (registered == workers_.end()) continue;  // its starter has not handed the handle over yet
            if (options_.lives_with_process) {
                // Nothing ever joins this lane: the program's owners keep the thread, joined by the next one
                // handed over (each is on its last steps then). Handed over outside the lock: it joins the one
                // handed over before.
                std::thread mine = std::move(me.thread);
                workers_.erase(registered);
                lock.unlock();
                program_owners().adopt(std::move(mine));
                return;
            }
            // Idle too long beyond the threads kept: this thread joins the one that ended before it, and the next
            // one to end (or the lane's join) joins this one.
            std::thread previous = std::exchange(finished_, std::move(me.thread));
            workers_.erase(registered);
            lock.unlock();
            if (previous.joinable()) previous.join();
            return;
        }
    }
}

void WorkerLane::run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        report(std::string("task failed: ") + e.what());
    } catch (...) {
        report("task failed");
    }
}

void WorkerLane::report(std::string_view what) {
    if (options_.report) {
        options_.report(what);
        return;
    }
    std::fprintf(stderr, "[%s] %.*s\n", options_.name.c_str(), static_cast<int>(what.size()), what.data());
}

}  // namespace qm

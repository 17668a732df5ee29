#include "framework/runtime.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/asio_runtime.hpp"
#include "logging/logger.hpp"

namespace qm::framework {

namespace {
// Set on the threads that run asynchronous tasks, for the whole life of the thread.
thread_local bool t_async_worker = false;

void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        qm::log::error("[runtime] task failed: {}", e.what());
    } catch (...) {
        qm::log::error("[runtime] task failed");
    }
}

// Threads that run queued tasks. The `keep` threads are started with the lane and wait ready; a task that finds no
// idle thread starts one, up to `max`, and tasks beyond queue for a free one. A thread that takes a task when no
// other one is idle first starts a spare, so the next task finds one ready and never waits for a thread being made.
// Threads beyond `keep` end after `idle_limit` without work. With keep == max the lane is a fixed pool.
//
// Each thread waits on a wake-up of its own, and a task wakes exactly the idle thread it claims: handing work in
// never waits for other threads woken before to get going (as one wake-up shared by all the waiting threads can,
// when the machine is busy).
class ThreadLane {
public:
    ThreadLane(const char* name, unsigned keep, unsigned max, std::chrono::milliseconds idle_limit)
        : name_(name), max_(std::max({1u, keep, max})), keep_(std::min(keep, max_)), idle_limit_(idle_limit) {
        for (unsigned i = 0; i < keep_; ++i) {
            const std::uint64_t id = reserve_thread();
            start_thread(id);
        }
    }
    ~ThreadLane() { join(); }

    void post(std::function<void()> task) {
        std::optional<std::uint64_t> start;
        std::shared_ptr<Worker> woken;
        {
            std::lock_guard lock(mutex_);
            if (joined_ || closed_) return;  // dropped unrun (outside the lock: the task's captures go with it)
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

    // Lets queued work finish (work posted by that work included) and joins every thread.
    void join() {
        {
            std::lock_guard lock(mutex_);
            if (joined_) return;
            stopping_ = true;
            for (auto& worker : idle_) worker->wake.notify_one();
            idle_.clear();
        }
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::unique_lock lock(mutex_);
                started_.wait(lock, [&] { return starting_ == 0; });
                for (auto& [id, worker] : workers_) threads.push_back(std::move(worker->thread));
                if (finished_.joinable()) threads.push_back(std::move(finished_));
                if (threads.empty()) {
                    joined_ = true;
                    std::deque<std::function<void()>> left;
                    left.swap(tasks_);  // nothing can run them any more
                    return;
                }
            }
            for (auto& t : threads) t.join();
            std::lock_guard lock(mutex_);
            std::erase_if(workers_, [](const auto& entry) { return !entry.second->thread.joinable(); });
        }
    }

    // -- the end of the program (AsyncRuntime::stop_work)
    // Takes no more work and drops what is queued. The threads stay, idle once their task has ended: a thread that
    // ended now would run its exit handlers (the TLS library's among them) beside the end of the process.
    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(tasks_);
        }
        // Outside the lock: the tasks' captures go with them.
    }
    // Waits until no task runs, or until the deadline; true when none runs.
    bool wait_quiet(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return quiet_.wait_until(lock, deadline, [&] { return running_ == 0; });
    }

    std::size_t running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::size_t threads() const {
        std::lock_guard lock(mutex_);
        return workers_.size() + starting_;
    }

private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool claimed = false;  // taken off the idle list by a post, which wakes it
    };

    // Counts a thread about to be started (under the lock) and gives its id.
    std::uint64_t reserve_thread() {
        ++starting_;
        return next_id_++;
    }

    // Starts a reserved thread, outside the lock: posting goes on meanwhile.
    void start_thread(std::uint64_t id) {
        auto worker = std::make_shared<Worker>();
        try {
            worker->thread = std::thread([this, id, worker] { serve(id, worker); });
        } catch (const std::system_error& e) {
            qm::log::warn("[runtime] {}: no new thread ({}); queued work waits for a running one", name_, e.what());
        }
        {
            std::lock_guard lock(mutex_);
            --starting_;
            if (worker->thread.joinable()) workers_.emplace(id, std::move(worker));
        }
        started_.notify_all();
    }

    void serve(std::uint64_t id, std::shared_ptr<Worker> self) {
        pthread_setname_np(pthread_self(), name_);
        Worker& me = *self;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!tasks_.empty()) {
                std::function<void()> task = std::move(tasks_.front());
                tasks_.pop_front();
                ++running_;
                std::optional<std::uint64_t> spare;
                if (idle_.empty() && starting_ == 0 && !stopping_ && !closed_ && workers_.size() < max_)
                    spare = reserve_thread();
                lock.unlock();
                if (spare) start_thread(*spare);
                run_guarded(task);
                task = nullptr;
                lock.lock();
                if (--running_ == 0 && closed_) quiet_.notify_all();
                continue;
            }
            if (stopping_) return;  // join() takes this thread's handle
            me.claimed = false;
            idle_.push_back(self);
            const bool woken = me.wake.wait_for(lock, idle_limit_, [&] { return me.claimed || stopping_; });
            if (me.claimed) continue;  // the post took it off the idle list
            std::erase(idle_, self);
            if (stopping_) continue;
            if (!woken && !closed_ && workers_.size() > keep_) {
                auto registered = workers_.find(id);
                if (registered == workers_.end()) continue;  // its starter has not handed the handle over yet
                // Idle too long beyond the threads kept: this thread joins the one that ended before it, and the
                // next one to end (or the lane's join) joins this one.
                std::thread previous = std::exchange(finished_, std::move(me.thread));
                workers_.erase(registered);
                lock.unlock();
                if (previous.joinable()) previous.join();
                return;
            }
        }
    }

    const char* name_;
    const unsigned max_;
    const unsigned keep_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable quiet_;  // a closed lane's last running task ended
    std::deque<std::function<void()>> tasks_;
    std::map<std::uint64_t, std::shared_ptr<Worker>> workers_;
    std::vector<std::shared_ptr<Worker>> idle_;  // waiting and not claimed, the one idle last at the back
    std::thread finished_;                       // the last thread that ended idle, not joined yet
    std::uint64_t next_id_ = 0;
    std::size_t starting_ = 0;  // threads reserved and being started
    std::size_t running_ = 0;
    bool stopping_ = false;
    bool joined_ = false;
    bool closed_ = false;  // takes no more work
};

}  // namespace

bool on_async_worker() { return t_async_worker; }

namespace net = boost::asio;

struct AsyncRuntime::Impl {
    explicit Impl(const Options& o)
        : blocking("qm-blocking", o.blocking_threads, o.max_blocking_threads, o.blocking_idle_limit),
          commands("qm-command", o.command_threads, o.max_command_threads, o.blocking_idle_limit),
          compute("qm-compute", std::max(1u, o.compute_threads), std::max(1u, o.compute_threads),
                  o.blocking_idle_limit) {}

    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    std::vector<std::thread> io_threads;
    ThreadLane blocking;
    ThreadLane commands;
    ThreadLane compute;
    std::once_flag shutdown_once;
};

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {
    impl_->guard.emplace(net::make_work_guard(impl_->ioc));
    for (unsigned i = 0; i < std::max(1u, options.io_threads); ++i) {
        impl_->io_threads.emplace_back([this] {
            pthread_setname_np(pthread_self(), "qm-async");
            t_async_worker = true;
            for (;;) {
                try {
                    impl_->ioc.run();
                    break;
                } catch (const std::exception& e) {
                    qm::log::error("[runtime] task failed: {}", e.what());
                }
            }
        });
    }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) {
    net::post(impl_->ioc, [task = std::move(task)] { run_guarded(task); });
}

void AsyncRuntime::spawn_blocking(std::function<void()> task) { impl_->blocking.post(std::move(task)); }

void AsyncRuntime::spawn_command(std::function<void()> task) { impl_->commands.post(std::move(task)); }

void AsyncRuntime::spawn_compute(std::function<void()> task) { impl_->compute.post(std::move(task)); }

std::size_t AsyncRuntime::blocking_tasks_running() const { return impl_->blocking.running(); }
std::size_t AsyncRuntime::blocking_threads() const { return impl_->blocking.threads(); }
std::size_t AsyncRuntime::command_tasks_running() const { return impl_->commands.running(); }

void AsyncRuntime::shutdown() {
    std::call_once(impl_->shutdown_once, [this] {
        impl_->guard.reset();
        for (auto& t : impl_->io_threads)
            if (t.joinable()) t.join();
        impl_->commands.join();
        impl_->blocking.join();
        impl_->compute.join();
    });
}

bool AsyncRuntime::stop_work(std::chrono::steady_clock::time_point deadline) {
    // Every lane is closed before any is waited for: a task that hands work to another lane meanwhile finds it closed.
    for (ThreadLane* lane : {&impl_->commands, &impl_->blocking, &impl_->compute}) lane->close();
    bool quiet = true;
    for (ThreadLane* lane : {&impl_->commands, &impl_->blocking, &impl_->compute})
        quiet = lane->wait_quiet(deadline) && quiet;
    return quiet;
}

boost::asio::io_context& io_context(AsyncRuntime& runtime) { return runtime.impl().ioc; }

AsyncRuntime& async_runtime() {
    // Never destroyed: tasks may still run while static objects are torn down at exit.
    static AsyncRuntime* runtime = new AsyncRuntime(AsyncRuntime::Options{});
    return *runtime;
}

}  // namespace qm::framework

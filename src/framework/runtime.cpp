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

// Threads that run queued tasks: a task that finds no idle thread starts one, up to `max`; threads beyond `keep`
// end after `idle_limit` without work. With keep == max the lane is a fixed pool of threads started as needed.
class ThreadLane {
public:
    ThreadLane(const char* name, unsigned keep, unsigned max, std::chrono::milliseconds idle_limit)
        : name_(name), keep_(keep), max_(std::max(1u, max)), idle_limit_(idle_limit) {}
    ~ThreadLane() { join(); }

    void post(std::function<void()> task) {
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(mutex_);
            if (joined_) return;  // dropped unrun (outside the lock: the task's captures go with it)
            tasks_.push_back(std::move(task));
            finished.swap(finished_);
            if (idle_ >= tasks_.size()) {
                work_.notify_one();
            } else if (threads_.size() < max_) {
                const std::uint64_t id = next_id_++;
                threads_.emplace(id, std::thread([this, id] { serve(id); }));
            }
        }
        for (auto& t : finished) t.join();
    }

    // Lets queued work finish (work posted by that work included) and joins every thread.
    void join() {
        {
            std::lock_guard lock(mutex_);
            if (joined_) return;
            stopping_ = true;
        }
        work_.notify_all();
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                for (auto& [id, t] : threads_) threads.push_back(std::move(t));
                threads_.clear();
                for (auto& t : finished_) threads.push_back(std::move(t));
                finished_.clear();
                if (threads.empty()) {
                    joined_ = true;
                    std::deque<std::function<void()>> left;
                    left.swap(tasks_);  // nothing can run them any more
                    return;
                }
            }
            for (auto& t : threads) t.join();
        }
    }

    std::size_t running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::size_t threads() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    void serve(std::uint64_t id) {
        pthread_setname_np(pthread_self(), name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool woken = work_.wait_for(lock, idle_limit_, [&] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!tasks_.empty()) {
                std::function<void()> task = std::move(tasks_.front());
                tasks_.pop_front();
                ++running_;
                lock.unlock();
                run_guarded(task);
                task = nullptr;
                lock.lock();
                --running_;
                continue;
            }
            if (stopping_) return;  // join() takes this thread's handle
            if (!woken && threads_.size() > keep_) {
                // Idle too long beyond the threads kept: the next post or the join joins this thread.
                auto self = threads_.find(id);
                if (self != threads_.end()) {
                    finished_.push_back(std::move(self->second));
                    threads_.erase(self);
                }
                return;
            }
        }
    }

    const char* name_;
    const unsigned keep_;
    const unsigned max_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> tasks_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::thread> finished_;
    std::uint64_t next_id_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    bool joined_ = false;
};

}  // namespace

bool on_async_worker() { return t_async_worker; }

namespace net = boost::asio;

struct AsyncRuntime::Impl {
    explicit Impl(const Options& o)
        : blocking("qm-blocking", o.blocking_threads, std::max(o.max_blocking_threads, o.blocking_threads),
                   o.blocking_idle_limit),
          compute("qm-compute", std::max(1u, o.compute_threads), std::max(1u, o.compute_threads),
                  o.blocking_idle_limit) {}

    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    std::vector<std::thread> io_threads;
    ThreadLane blocking;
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

void AsyncRuntime::spawn_compute(std::function<void()> task) { impl_->compute.post(std::move(task)); }

std::size_t AsyncRuntime::blocking_tasks_running() const { return impl_->blocking.running(); }
std::size_t AsyncRuntime::blocking_threads() const { return impl_->blocking.threads(); }

void AsyncRuntime::shutdown() {
    std::call_once(impl_->shutdown_once, [this] {
        impl_->guard.reset();
        for (auto& t : impl_->io_threads)
            if (t.joinable()) t.join();
        impl_->blocking.join();
        impl_->compute.join();
    });
}

boost::asio::io_context& io_context(AsyncRuntime& runtime) { return runtime.impl().ioc; }

AsyncRuntime& async_runtime() {
    // Never destroyed: tasks may still run while static objects are torn down at exit.
    static AsyncRuntime* runtime = new AsyncRuntime(AsyncRuntime::Options{});
    return *runtime;
}

}  // namespace qm::framework

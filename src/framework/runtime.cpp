#include "framework/runtime.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/worker_lane.hpp"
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

// Failures on the lanes' threads go to the log.
WorkerLane::Options lane(const char* name, unsigned keep, unsigned max, const AsyncRuntime::Options& o) {
    return {.name = name,
            .keep = keep,
            .max = max,
            .idle_limit = o.idle_limit,
            .report = [](std::string_view what) { qm::log::error("[runtime] {}", what); },
            .lives_with_process = o.lives_with_process};
}

}  // namespace

bool on_async_worker() { return t_async_worker; }

namespace net = boost::asio;

struct AsyncRuntime::Impl {
    explicit Impl(const Options& o)
        : blocking(lane("qm-blocking", o.blocking_threads, o.max_blocking_threads, o)),
          commands(lane("qm-command", o.command_threads, o.max_command_threads, o)),
          compute(lane("qm-compute", std::max(1u, o.compute_threads), std::max(1u, o.compute_threads), o)) {}

    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    std::vector<std::thread> io_threads;
    WorkerLane blocking;
    WorkerLane commands;
    WorkerLane compute;
    std::once_flag shutdown_once;
    std::atomic<bool> shutting_down{false};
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
    impl_->shutting_down = true;
    std::call_once(impl_->shutdown_once, [this] {
        impl_->guard.reset();
        for (auto& t : impl_->io_threads)
            if (t.joinable()) t.join();
        impl_->commands.join();
        impl_->blocking.join();
        impl_->compute.join();
    });
}

bool AsyncRuntime::shutting_down() const { return impl_->shutting_down; }

bool AsyncRuntime::stop_work(std::chrono::steady_clock::time_point deadline) {
    // Every lane is closed before any is waited for: a task that hands work to another lane meanwhile finds it closed.
    for (WorkerLane* lane : {&impl_->commands, &impl_->blocking, &impl_->compute})
        (void)lane->close_and_drain(std::chrono::milliseconds(0));
    bool quiet = true;
    for (WorkerLane* lane : {&impl_->commands, &impl_->blocking, &impl_->compute}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        quiet = lane->close_and_drain(std::max(left, std::chrono::milliseconds(0))) && quiet;
    }
    return quiet;
}

boost::asio::io_context& io_context(AsyncRuntime& runtime) { return runtime.impl().ioc; }

AsyncRuntime& async_runtime() {
    // Never destroyed: tasks may still run while static objects are torn down at exit.
    static AsyncRuntime* runtime = new AsyncRuntime(AsyncRuntime::Options{.lives_with_process = true});
    return *runtime;
}

}  // namespace qm::framework

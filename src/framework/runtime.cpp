#include "framework/runtime.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/program_owners.hpp"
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
    // The io threads still running (under io_mutex), the work guard's reset (under guard_mutex) and the threads'
    // joins (under join_mutex), by shutdown() or the end of the program, whichever comes.
    std::mutex io_mutex;
    std::condition_variable io_ended;
    std::size_t io_running = 0;
    std::mutex guard_mutex;
    std::mutex join_mutex;
    WorkerLane blocking;
    WorkerLane commands;
    WorkerLane compute;
    std::once_flag shutdown_once;
    std::atomic<bool> shutting_down{false};
    // The lanes and the io threads as the end of the program knows them; dropped (first) with the runtime.
    std::vector<Owners::Handle> owners;
};

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {
    impl_->guard.emplace(net::make_work_guard(impl_->ioc));
    impl_->io_running = std::max(1u, options.io_threads);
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
            {
                std::lock_guard lock(impl_->io_mutex);
                --impl_->io_running;
            }
            impl_->io_ended.notify_all();
        });
    }
    if (Owners* owners = options.owners) {
        // The lanes first (their tasks may post to the io threads), all closed before any is waited for; the io
        // threads after them.
        for (WorkerLane* lane : {&impl_->commands, &impl_->blocking, &impl_->compute}) {
            const char* name = lane == &impl_->commands ? "qm-command lane"
                               : lane == &impl_->blocking ? "qm-blocking lane"
                                                          : "qm-compute lane";
            impl_->owners.push_back(owners->add(
                name, [lane] { (void)lane->close_and_drain(std::chrono::milliseconds(0)); },
                [lane](Owners::Deadline deadline) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    return lane->close_and_drain(std::max(left, std::chrono::milliseconds(0)));
                },
                EndStage::Lanes));
        }
        impl_->owners.push_back(owners->add(
            "qm-async io threads", [this] { stop_io(); },
            [this](Owners::Deadline deadline) { return wait_io(deadline); }, EndStage::Threads));
    }
}

AsyncRuntime::~AsyncRuntime() {
    impl_->owners.clear();
    shutdown();
}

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
        {
            std::lock_guard lock(impl_->guard_mutex);
            impl_->guard.reset();
        }
        {
            std::lock_guard lock(impl_->join_mutex);
            for (auto& t : impl_->io_threads)
                if (t.joinable()) t.join();
        }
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

void AsyncRuntime::stop_io() {
    {
        std::lock_guard lock(impl_->guard_mutex);
        impl_->guard.reset();
    }
    impl_->ioc.stop();
}

bool AsyncRuntime::wait_io(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(impl_->io_mutex);
        if (!impl_->io_ended.wait_until(lock, deadline, [this] { return impl_->io_running == 0; })) return false;
    }
    // Every thread has left its loop: the joins take no time.
    std::lock_guard lock(impl_->join_mutex);
    for (auto& t : impl_->io_threads)
        if (t.joinable()) t.join();
    return true;
}

boost::asio::io_context& io_context(AsyncRuntime& runtime) { return runtime.impl().ioc; }

AsyncRuntime& async_runtime() {
    // Never destroyed: tasks may still run while static objects are torn down at exit.
    static AsyncRuntime* runtime =
        new AsyncRuntime(AsyncRuntime::Options{.lives_with_process = true, .owners = &program_owners()});
    return *runtime;
}

}  // namespace qm::framework

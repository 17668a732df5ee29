#pragma once
// The shared asynchronous runtime: one multi-threaded io_context for asynchronous work, and three lanes for work
// that blocks a thread. This header keeps Asio out of the including file; code that writes coroutines includes
// "framework/asio_runtime.hpp" to reach the io_context itself.
//
// The three lanes are worker lanes (core/worker_lane.hpp): a task gets a thread at once up to the lane's most, an idle
// one when there is one, otherwise a new one, and the threads a lane keeps are started with it and wait ready, so the
// start of a dictation never waits for a thread being made. The blocking lane runs the program's own work that blocks
// (file work, a device, a child process) and the page commands a user needs at once (the commands'
// `AsyncLane::Blocking`). The command lane runs the page commands that may wait long (the network, a lock) on threads
// of its own, also one each at once up to its limit: however many of them wait, they take no room from the blocking
// lane. Threads beyond the few kept ready go away after a while idle. The compute lane runs work that needs much memory
// or processor time (decoding images) on a fixed number of threads, so that many such tasks at once take turns instead
// of holding their memory together.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "core/worker_lane.hpp"

namespace qm {
class Owners;
}

namespace qm::framework {

class AsyncRuntime {
public:
    struct Options {
        unsigned io_threads = 2;
        // Blocking threads kept when idle; more are started as tasks need them.
        unsigned blocking_threads = 4;
        unsigned compute_threads = 4;
        // The most blocking threads at once; tasks beyond queue for a free one.
        unsigned max_blocking_threads = 256;
        // The same for the command lane.
        unsigned command_threads = 2;
        unsigned max_command_threads = 256;
        // How long a thread beyond those kept (on any lane) waits for work before it ends.
        std::chrono::milliseconds idle_limit = kLaneIdleLimit;
        // The process's own runtime, never destroyed: its lanes' threads that end idle let go of themselves.
        bool lives_with_process = false;
        // The registry the end of the program stops and waits for this runtime's lanes and io threads through
        // (see core/program_owners.hpp); none: only shutdown() ends them.
        Owners* owners = nullptr;
    };
    explicit AsyncRuntime(Options options);
    AsyncRuntime();
    ~AsyncRuntime();  // stops and joins every thread
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Runs a short task on the io_context threads (must not block for long).
    void spawn(std::function<void()> task);
    // Runs a task that may block (file work, the network, a child process, a lock) on a thread of the blocking lane.
    void spawn_blocking(std::function<void()> task);
    // Runs a page command that may wait long (the network, a lock) on a thread of the command lane.
    void spawn_command(std::function<void()> task);
    // Runs memory- or processor-heavy work on the compute lane's fixed threads.
    void spawn_compute(std::function<void()> task);

    // Runs f on the blocking lane and hands its result back through a future.
    template <class F>
    auto submit_blocking(F f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return future;
    }

    // Blocking-lane tasks running now, and threads the lane has (running or idle).
    std::size_t blocking_tasks_running() const;
    std::size_t blocking_threads() const;
    // Command-lane tasks running now.
    std::size_t command_tasks_running() const;

    // Stops accepting work, lets queued work finish and joins the threads. Idempotent. Work handed in afterwards is
    // dropped unrun.
    void shutdown();
    // True once shutdown() has begun.
    bool shutting_down() const;

    // -- the end of the program
    // Stops taking work on every lane (a task handed in afterwards is dropped unrun), drops the tasks still queued
    // and waits until `deadline` for the ones running; true when none runs any more. The threads stay, idle, until
    // shutdown() joins them (none ends while the process ends); the io threads are left as they are.
    bool stop_work(std::chrono::steady_clock::time_point deadline);

    // Ends the io threads at the end of the program: the asynchronous work still pending is dropped, and each
    // thread ends once the handler it runs returns. True when all had ended by `deadline` (those are joined).
    void stop_io();
    bool wait_io(std::chrono::steady_clock::time_point deadline);

    // Opaque access for asio_runtime.hpp.
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// True on a thread that runs asynchronous tasks (the io threads of any runtime): work there must not block.
bool on_async_worker();

// The process-wide runtime, created on first use (2 io threads, the lanes with their default sizes).
AsyncRuntime& async_runtime();

}  // namespace qm::framework

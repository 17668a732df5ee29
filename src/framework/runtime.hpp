#pragma once
// The shared asynchronous runtime: one multi-threaded io_context for asynchronous work and one thread pool for
// blocking work. This header keeps Asio out of the including file; code that writes coroutines includes
// "framework/asio_runtime.hpp" to reach the io_context itself.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace qm::framework {

class AsyncRuntime {
public:
    struct Options {
        unsigned io_threads = 2;
        unsigned blocking_threads = 4;
    };
    explicit AsyncRuntime(Options options);
    AsyncRuntime();
    ~AsyncRuntime();  // stops and joins every thread
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Runs a short task on the io_context threads (must not block for long).
    void spawn(std::function<void()> task);
    // Runs a task that may block (file work, a child process, a blocking client) on the thread pool.
    void spawn_blocking(std::function<void()> task);

    // Runs f on the thread pool and hands its result back through a future.
    template <class F>
    auto submit_blocking(F f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return future;
    }

    // Stops accepting work, lets queued work finish and joins the threads. Idempotent.
    void shutdown();

    // Opaque access for asio_runtime.hpp.
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// True on a thread that runs asynchronous tasks (the io threads of any runtime): work there must not block.
bool on_async_worker();

// The process-wide runtime, created on first use (2 io threads, 4 blocking threads).
AsyncRuntime& async_runtime();

}  // namespace qm::framework

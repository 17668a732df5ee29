#include "framework/runtime.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/asio_runtime.hpp"
#include "logging/logger.hpp"

namespace qm::framework {

namespace {
// Set on the threads that run asynchronous tasks, for the whole life of the thread.
thread_local bool t_async_worker = false;
}  // namespace

bool on_async_worker() { return t_async_worker; }


namespace net = boost::asio;

struct AsyncRuntime::Impl {
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    std::vector<std::thread> io_threads;
    std::optional<net::thread_pool> pool;
    std::once_flag shutdown_once;
};

namespace {
void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        qm::log::error("[runtime] task failed: {}", e.what());
    } catch (...) {
        qm::log::error("[runtime] task failed");
    }
}
}  // namespace

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->guard.emplace(net::make_work_guard(impl_->ioc));
    impl_->pool.emplace(std::max(1u, options.blocking_threads));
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

void AsyncRuntime::spawn_blocking(std::function<void()> task) {
    net::post(*impl_->pool, [task = std::move(task)] { run_guarded(task); });
}

void AsyncRuntime::shutdown() {
    std::call_once(impl_->shutdown_once, [this] {
        impl_->guard.reset();
        for (auto& t : impl_->io_threads)
            if (t.joinable()) t.join();
        impl_->pool->join();
    });
}

boost::asio::io_context& io_context(AsyncRuntime& runtime) { return runtime.impl().ioc; }
boost::asio::thread_pool& blocking_pool(AsyncRuntime& runtime) { return *runtime.impl().pool; }

AsyncRuntime& async_runtime() {
    // Never destroyed: tasks may still run while static objects are torn down at exit.
    static AsyncRuntime* runtime = new AsyncRuntime(AsyncRuntime::Options{});
    return *runtime;
}

}  // namespace qm::framework

#pragma once
// Runs a piece of blocking work on a worker thread under a time limit measured on the given clock. When the limit
// passes first the work is asked to stop (its stop token) and left to wind down on its own; its result is dropped.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/clock.hpp"

namespace qm {

// Runs the job on a thread of the process's worker lane (core/worker_lane.hpp): at once, on a thread already
// waiting for it (a fresh thread can take milliseconds to be scheduled on a busy machine). Two threads wait ready
// from the first job on; the most at once is 256, jobs beyond wait for a free one.
void run_on_worker(std::function<void()> job);
// The worker threads waiting for a job now.
std::size_t workers_waiting();

// At the end of the program: the workers take no more jobs, drop the queued ones and are given up to `limit` for
// the ones running; true when none runs.
bool close_workers(std::chrono::milliseconds limit);

template <class T>
std::optional<T> run_with_deadline(Clock& clock, std::chrono::nanoseconds limit,
                                   std::function<T(std::stop_token)> work) {
    struct Shared {
        std::mutex mutex;
        std::optional<T> result;
        std::stop_source finished;
        std::stop_source cancel;
    };
    auto shared = std::make_shared<Shared>();
    run_on_worker([shared, work = std::move(work)]() mutable {
        T value = work(shared->cancel.get_token());
        {
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(value);
        }
        shared->finished.request_stop();
    });
    clock.sleep_for(limit, shared->finished.get_token());
    std::lock_guard lock(shared->mutex);
    if (shared->result) return std::move(shared->result);
    shared->cancel.request_stop();
    return std::nullopt;
}

}  // namespace qm

#include "core/deadline.hpp"

#include <utility>

#include "core/worker_lane.hpp"

namespace qm {

namespace {

WorkerLane& workers() {
    // Never destroyed: jobs left to wind down after their deadline may still run while the process exits.
    static WorkerLane* lane = [] {
        WorkerLane::Options options;
        options.name = "qm-worker";
        options.keep = 2;
        options.max = 256;
        options.lives_with_process = true;
        return new WorkerLane(std::move(options));
    }();
    return *lane;
}

}  // namespace

void run_on_worker(std::function<void()> job) { workers().post(std::move(job)); }

std::size_t workers_waiting() { return workers().idle(); }

bool close_workers(std::chrono::milliseconds limit) { return workers().close_and_drain(limit); }

}  // namespace qm

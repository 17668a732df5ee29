#include "core/deadline.hpp"

#include <atomic>
#include <cstdio>
#include <utility>

#include "core/worker_lane.hpp"

namespace qm {

namespace {

std::atomic<WorkerFailureReport> g_failure_report{nullptr};  // constant-initialised: safe from any static's start

WorkerLane& workers() {
    // Never destroyed: jobs left to wind down after their deadline may still run while the process exits.
    static WorkerLane* lane = [] {
        WorkerLane::Options options;
        options.name = "qm-worker";
        options.keep = 2;
        options.max = 256;
        options.lives_with_process = true;
        options.report = [](std::string_view what) {
            if (const WorkerFailureReport report = g_failure_report.load()) return report(what);
            std::fprintf(stderr, "[qm-worker] %.*s\n", static_cast<int>(what.size()), what.data());
        };
        return new WorkerLane(std::move(options));
    }();
    return *lane;
}

}  // namespace

void report_worker_failures_to(WorkerFailureReport report) { g_failure_report.store(report); }

void run_on_worker(std::function<void()> job) { workers().post(std::move(job)); }

std::size_t workers_waiting() { return workers().idle(); }

bool close_workers(std::chrono::milliseconds limit) { return workers().close_and_drain(limit); }

}  // namespace qm

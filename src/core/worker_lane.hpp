#pragma once
// Threads that run handed work, every task on a thread at once. The threads a lane keeps are started with it and
// wait ready; a task that finds no idle thread starts one, up to the lane's most, and tasks beyond queue for a free
// one. A thread that takes a task when no other one is idle first starts a spare, so the next task finds one ready
// and never waits for a thread being made. Threads beyond those kept end after the idle limit without work, each
// joined by the next one to end (or by the lane's join). With keep == max the lane is a fixed pool.
//
// Each thread waits on a wake-up of its own, and a task wakes exactly the idle thread it claims: handing work in
// never waits for other threads woken before to get going, as one wake-up shared by all the waiting threads can
// when the machine is busy.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm {

// How long a thread beyond those a lane keeps waits for work before it ends, unless the lane is told otherwise.
inline constexpr std::chrono::milliseconds kLaneIdleLimit = std::chrono::seconds(10);

class WorkerLane {
public:
    struct Options {
        std::string name;  // the threads' name (15 characters at most are shown)
        unsigned keep = 1;  // threads started with the lane and kept when idle
        unsigned max = 256;  // the most threads at once
        std::chrono::milliseconds idle_limit = kLaneIdleLimit;
        // Told of a task that threw and of a thread that could not be started; without it they go to standard
        // error.
        std::function<void(std::string_view)> report;
        // The lane lives as long as the process and is never joined: a thread that ends idle hands itself to the
        // program's owners (core/program_owners.hpp) instead of waiting for the next one of the lane to end.
        bool lives_with_process = false;
    };

    explicit WorkerLane(Options options);
    ~WorkerLane();  // join()
    WorkerLane(const WorkerLane&) = delete;
    WorkerLane& operator=(const WorkerLane&) = delete;

    // Runs the task on a thread of the lane. After join() or close_and_drain() the task is dropped unrun.
    void post(std::function<void()> task);

    // Lets queued work finish (work that work hands in meanwhile included) and joins every thread. Idempotent.
    void join();

    // For the end of the program: takes no more work, drops the tasks still queued and waits up to `limit` for the
    // ones running. True when none runs any more. The threads are left to join().
    bool close_and_drain(std::chrono::milliseconds limit);

    // True once join() has begun.
    bool joining() const;

    // Tasks running now, threads waiting for work, and the threads the lane has (running, idle or being started).
    std::size_t running() const;
    std::size_t idle() const;
    std::size_t threads() const;

private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool claimed = false;  // taken off the idle list by a post, which wakes it
    };

    std::uint64_t reserve_thread();
    void start_thread(std::uint64_t id);
    void serve(std::uint64_t id, std::shared_ptr<Worker> self);
    void run_guarded(const std::function<void()>& task);
    void report(std::string_view what);

    const Options options_;
    const unsigned max_;
    const unsigned keep_;
    mutable std::mutex mutex_;
    std::condition_variable started_;  // a reserved thread was started (or failed to be)
    std::condition_variable settled_;  // the last running task ended
    std::deque<std::function<void()>> tasks_;
    std::map<std::uint64_t, std::shared_ptr<Worker>> workers_;
    std::vector<std::shared_ptr<Worker>> idle_;  // waiting and not claimed, the one idle last at the back
    std::thread finished_;                       // the last thread that ended idle, not joined yet
    std::uint64_t next_id_ = 0;
    std::size_t starting_ = 0;  // threads reserved and being started
    std::size_t arriving_ = 0;  // threads reserved that have not looked at the queue yet (each takes a task or idles)
    std::size_t running_ = 0;
    bool closed_ = false;    // takes no more work
    bool stopping_ = false;  // the threads end once the queue is empty
    bool joined_ = false;
};

}  // namespace qm

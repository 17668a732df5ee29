#pragma once
// Paces the progress reports of a long task (a download) so that a receiver with a bounded queue (the pages) is not
// flooded: the first report goes out at once, then at most one an interval. A report that comes sooner is held (a
// newer one replaces it) and goes out when its interval is up, also when nothing follows it: a peer that pauses
// after a burst leaves the figures where the burst ended. The interval counts from the last report that went out,
// paced or not: the report that ends a phase is followed by the next no sooner than the others are.
//
// The held reports of every pacer go out on one pacing thread (the process's, or one a test gives), so a slow
// receiver never holds up the task that reports, and many downloads at once take no thread each; the end of a pacer
// sends what it holds.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "core/clock.hpp"
#include "core/program_owners.hpp"

namespace qm {

class ProgressPacer;

// The thread that sends the held reports of its pacers when their intervals are up.
class PacingThread {
public:
    // `owners`: the registry the end of the program stops and waits for this thread through (none: its destructor).
    explicit PacingThread(std::shared_ptr<Clock> clock, Owners* owners = nullptr);
    ~PacingThread();
    PacingThread(const PacingThread&) = delete;
    PacingThread& operator=(const PacingThread&) = delete;

    Clock& clock() const { return *clock_; }
    // Ends the thread (what its pacers hold stays held: each pacer's end sends it). True when it ended by `deadline`.
    void stop();
    bool wait(std::chrono::steady_clock::time_point deadline);

private:
    friend class ProgressPacer;
    void add(ProgressPacer* pacer);
    // Takes the pacer off; waits while the thread sends one of its reports.
    void remove(ProgressPacer* pacer);
    // A pacer's held report or its last send changed: the thread looks again.
    void look_again();
    void run();

    const std::shared_ptr<Clock> clock_;
    // Guards the pacers' state too (held report, last send).
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<ProgressPacer*> pacers_;
    const ProgressPacer* sending_ = nullptr;  // the pacer whose report the thread sends now
    bool stopping_ = false;
    bool ended_ = false;
    bool look_again_ = false;
    std::stop_source wake_;  // ends the thread's current sleep
    std::mutex join_mutex_;
    std::thread thread_;
    Owners::Handle owner_;
};

// The process's pacing thread on the real clock, started on first use; the end of the program stops it.
PacingThread& pacing_thread();

class ProgressPacer {
public:
    // Sends one report (it carries its own figures).
    using Send = std::function<void()>;

    explicit ProgressPacer(std::chrono::milliseconds interval);
    ProgressPacer(std::chrono::milliseconds interval, PacingThread& thread);
    // Sends what is held.
    ~ProgressPacer();
    ProgressPacer(const ProgressPacer&) = delete;
    ProgressPacer& operator=(const ProgressPacer&) = delete;

    // A paced report.
    void report(Send send);
    // A report that is not paced (the end of a phase): the held one goes first, then this one, both on the calling
    // thread and in order with the paced ones, before the call returns. The next paced report waits its interval.
    void send_now(Send send);
    // Sends what is held at once, on the calling thread.
    void flush();

private:
    friend class PacingThread;

    const std::chrono::milliseconds interval_;
    PacingThread& thread_;
    // Held while a report goes out: reports leave one at a time and in order. Taken before the thread's mutex.
    std::mutex sending_;
    // Under the thread's mutex.
    Send held_;
    bool sent_any_ = false;
    Clock::SteadyTime last_sent_{};
};

}  // namespace qm

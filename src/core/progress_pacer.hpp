#pragma once
// Paces the progress reports of a long task (a download) so that a receiver with a bounded queue (the pages) is not
// flooded: the first report goes out at once, then at most one an interval. A report that comes sooner is held (a
// newer one replaces it) and goes out when its interval is up, also when nothing follows it: a peer that pauses
// after a burst leaves the figures where the burst ended. The paced reports go out on the pacer's own thread, so a
// slow receiver never holds up the task that reports; the end sends what is held.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/clock.hpp"

namespace qm {

class ProgressPacer {
public:
    // Sends one report (it carries its own figures).
    using Send = std::function<void()>;

    explicit ProgressPacer(std::chrono::milliseconds interval, std::shared_ptr<Clock> clock = system_clock());
    // Sends what is held, then ends the pacer's thread.
    ~ProgressPacer();
    ProgressPacer(const ProgressPacer&) = delete;
    ProgressPacer& operator=(const ProgressPacer&) = delete;

    // A paced report.
    void report(Send send);
    // A report that is not paced (the end of a phase): the held one goes first, then this one, both on the calling
    // thread and in order with the paced ones, before the call returns.
    void send_now(Send send);
    // Sends what is held at once, on the calling thread.
    void flush();

private:
    void run(std::stop_token stop);

    const std::chrono::milliseconds interval_;
    const std::shared_ptr<Clock> clock_;
    // Held while a report goes out: reports leave one at a time and in order.
    std::mutex sending_;
    std::mutex mutex_;  // taken after `sending_` when both are
    std::condition_variable_any held_changed_;
    Send held_;
    bool sent_any_ = false;
    Clock::SteadyTime last_sent_{};
    // Last, so that it ends (and is joined) before the members it reads go.
    std::jthread worker_;
};

}  // namespace qm

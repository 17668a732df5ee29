#include "core/progress_pacer.hpp"

#include <pthread.h>

#include <optional>
#include <utility>

namespace qm {

PacingThread::PacingThread(std::shared_ptr<Clock> clock, Owners* owners) : clock_(std::move(clock)) {
    thread_ = std::thread([this] { run(); });
    if (owners)
        owner_ = owners->add(
            "progress pacing thread", [this] { stop(); },
            [this](Owners::Deadline deadline) { return wait(deadline); }, EndStage::Threads);
}

PacingThread::~PacingThread() {
    owner_.reset();
    stop();
    std::lock_guard join(join_mutex_);
    if (thread_.joinable()) thread_.join();
}

void PacingThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.request_stop();  // under the lock: the thread replaces the source under it
    }
    changed_.notify_all();
}

bool PacingThread::wait(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [this] { return ended_; })) return false;
    }
    std::lock_guard join(join_mutex_);
    if (thread_.joinable()) thread_.join();
    return true;
}

void PacingThread::add(ProgressPacer* pacer) {
    std::lock_guard lock(mutex_);
    pacers_.insert(pacer);
}

void PacingThread::remove(ProgressPacer* pacer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sending_ != pacer; });
    pacers_.erase(pacer);
}

void PacingThread::look_again() {
    {
        std::lock_guard lock(mutex_);
        look_again_ = true;
        wake_.request_stop();
    }
    changed_.notify_all();
}

void PacingThread::run() {
    pthread_setname_np(pthread_self(), "qm-pacing");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        look_again_ = false;
        // The pacer whose held report is due, else when the next one is.
        const auto now = clock_->steady_now();
        ProgressPacer* due = nullptr;
        std::optional<Clock::SteadyTime> next;
        for (ProgressPacer* pacer : pacers_) {
            if (!pacer->held_) continue;
            const auto at = pacer->sent_any_ ? pacer->last_sent_ + pacer->interval_ : now;
            if (at <= now) {
                due = pacer;
                break;
            }
            if (!next || at < *next) next = at;
        }
        if (due) {
            sending_ = due;
            lock.unlock();
            {
                std::lock_guard sending(due->sending_);
                lock.lock();
                // The end of a phase may have sent it meanwhile.
                ProgressPacer::Send send = std::exchange(due->held_, nullptr);
                if (send) {
                    due->sent_any_ = true;
                    due->last_sent_ = clock_->steady_now();
                }
                lock.unlock();
                if (send) send();
            }
            lock.lock();
            sending_ = nullptr;
            changed_.notify_all();
            continue;
        }
        if (!next) {
            changed_.wait(lock, [this] { return stopping_ || look_again_; });
            continue;
        }
        // Sleeps until the next report is due, or until a report or the stop comes.
        // A report that comes from here on ends the sleep through this token.
        if (wake_.stop_requested()) wake_ = std::stop_source();
        std::stop_token wake = wake_.get_token();
        lock.unlock();
        clock_->sleep_for(*next - now, wake);
        lock.lock();
    }
    ended_ = true;
    changed_.notify_all();
}

PacingThread& pacing_thread() {
    // Never destroyed: pacers of other long-lived objects may report until the end; the end stops its thread.
    static auto* thread = new PacingThread(system_clock(), &program_owners());
    return *thread;
}

ProgressPacer::ProgressPacer(std::chrono::milliseconds interval) : ProgressPacer(interval, pacing_thread()) {}

ProgressPacer::ProgressPacer(std::chrono::milliseconds interval, PacingThread& thread)
    : interval_(interval), thread_(thread) {
    thread_.add(this);
}

ProgressPacer::~ProgressPacer() {
    thread_.remove(this);
    flush();
}

void ProgressPacer::report(Send send) {
    Send replaced;
    {
        std::lock_guard lock(thread_.mutex_);
        replaced = std::exchange(held_, std::move(send));
    }
    thread_.look_again();
}

void ProgressPacer::send_now(Send send) {
    std::lock_guard sending(sending_);
    Send held;
    {
        std::lock_guard lock(thread_.mutex_);
        held = std::exchange(held_, nullptr);
        if (held || send) {
            sent_any_ = true;
            last_sent_ = thread_.clock().steady_now();
        }
    }
    if (held) held();
    if (send) send();
}

void ProgressPacer::flush() { send_now(nullptr); }

}  // namespace qm

#include "core/progress_pacer.hpp"

#include <utility>

namespace qm {

ProgressPacer::ProgressPacer(std::chrono::milliseconds interval, std::shared_ptr<Clock> clock)
    : interval_(interval), clock_(std::move(clock)), worker_([this](std::stop_token stop) { run(stop); }) {}

ProgressPacer::~ProgressPacer() {
    worker_.request_stop();
    worker_.join();
    flush();
}

void ProgressPacer::report(Send send) {
    Send replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(held_, std::move(send));
    }
    held_changed_.notify_all();
}

void ProgressPacer::send_now(Send send) {
    std::lock_guard sending(sending_);
    Send held;
    {
        std::lock_guard lock(mutex_);
        held = std::exchange(held_, nullptr);
    }
    if (held) held();
    if (send) send();
}

void ProgressPacer::flush() { send_now(nullptr); }

void ProgressPacer::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        held_changed_.wait(lock, stop, [this] { return static_cast<bool>(held_); });
        if (stop.stop_requested()) return;  // the end sends what is held
        if (sent_any_) {
            const auto due = last_sent_ + interval_;
            const auto now = clock_->steady_now();
            if (now < due) {
                // Waits out the interval, then looks again: the end of a phase may have sent the report meanwhile.
                lock.unlock();
                clock_->sleep_for(due - now, stop);
                lock.lock();
                continue;
            }
        }
        lock.unlock();
        {
            std::lock_guard sending(sending_);
            lock.lock();
            Send send = std::exchange(held_, nullptr);
            if (send) {
                sent_any_ = true;
                last_sent_ = clock_->steady_now();
            }
            lock.unlock();
            if (send) send();
        }
        lock.lock();
    }
}

}  // namespace qm

#include "remote_server/phone_steps.hpp"

#include <exception>
#include <utility>

#include "logging/logger.hpp"

namespace qm::remote {

void PhoneSteps::post(std::function<void()> step) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_.stop_requested()) return;  // dropped: its captures go once the lock is let go
        queue_.push_back(std::move(step));
        if (draining_) return;
        draining_ = true;
    }
    run_([self = shared_from_this()] { self->drain(); });
}

void PhoneSteps::drain() {
    for (;;) {
        std::function<void()> step;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (stopped_.stop_requested()) dropped.swap(queue_);
            if (queue_.empty()) {
                draining_ = false;
                return;  // what was dropped goes outside the lock
            }
            step = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            step();
        } catch (const std::exception& e) {
            log::error("[remote-input] a phone's dictation step failed: {}", e.what());
        } catch (...) {
            log::error("[remote-input] a phone's dictation step failed");
        }
    }
}

}  // namespace qm::remote

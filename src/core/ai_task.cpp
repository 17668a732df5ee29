#include "core/ai_task.hpp"

#include <utility>

namespace qm {

void AiTask::end_stop(std::unique_lock<std::mutex>& lock) {
    std::stop_source ended = std::exchange(stop_, std::stop_source());
    lock.unlock();
    ended.request_stop();
}

std::optional<std::uint64_t> AiTask::begin() {
    std::unique_lock lock(mutex_);
    if (running_) return std::nullopt;
    running_ = true;
    const std::uint64_t generation = ++generation_;
    end_stop(lock);  // a fresh stop for the new task; the old one had ended already
    return generation;
}

std::uint64_t AiTask::take_over() {
    std::unique_lock lock(mutex_);
    running_ = true;
    const std::uint64_t generation = ++generation_;
    end_stop(lock);  // the replaced task's requests end
    return generation;
}

bool AiTask::cancel() {
    std::unique_lock lock(mutex_);
    if (!running_) return false;
    running_ = false;
    ++generation_;
    end_stop(lock);
    return true;
}

bool AiTask::finish(std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    if (generation_ != generation) return false;
    running_ = false;
    end_stop(lock);
    return true;
}

bool AiTask::current(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return running_ && generation_ == generation;
}

bool AiTask::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::uint64_t AiTask::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::stop_token AiTask::stop_token(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    if (running_ && generation_ == generation) return stop_.get_token();
    std::stop_source ended;
    ended.request_stop();
    return ended.get_token();
}

}  // namespace qm

#include "core/ai_task.hpp"

namespace qm {

std::optional<std::uint64_t> AiTask::begin() {
    std::lock_guard lock(mutex_);
    if (running_) return std::nullopt;
    running_ = true;
    return ++generation_;
}

std::uint64_t AiTask::take_over() {
    std::lock_guard lock(mutex_);
    running_ = true;
    return ++generation_;
}

bool AiTask::cancel() {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_ = false;
    ++generation_;
    return true;
}

bool AiTask::finish(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation_ != generation) return false;
    running_ = false;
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

}  // namespace qm

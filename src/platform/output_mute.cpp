#include "platform/output_mute.hpp"

namespace qm::platform {

Result<bool> StandInOutputEndpoint::read_mute() {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("read")) return fail(*failure);
    return muted_;
}

Status StandInOutputEndpoint::set_mute(bool muted) {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("set")) return fail(*failure);
    set_calls_.push_back(muted);
    muted_ = muted;
    return {};
}

bool StandInOutputEndpoint::muted() const {
    std::lock_guard lock(mutex_);
    return muted_;
}

void StandInOutputEndpoint::set_muted_by_user(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
}

void StandInOutputEndpoint::inject_failure(std::string op, std::string message, int times) {
    std::lock_guard lock(mutex_);
    failures_.add(std::move(op), std::move(message), times);
}

std::vector<bool> StandInOutputEndpoint::set_calls() const {
    std::lock_guard lock(mutex_);
    return set_calls_;
}

std::shared_ptr<OutputEndpoint> default_output_endpoint() {
    static std::shared_ptr<OutputEndpoint> endpoint = std::make_shared<PulseOutputEndpoint>();
    return endpoint;
}

}  // namespace qm::platform

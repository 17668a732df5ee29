#include "platform/output_mute.hpp"

namespace qm::platform {

std::optional<std::string> StandInOutputEndpoint::take_failure(const std::string& op) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->op != op) continue;
        std::string message = it->message;
        if (--it->times <= 0) failures_.erase(it);
        return message;
    }
    return std::nullopt;
}

Result<bool> StandInOutputEndpoint::read_mute() {
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure("read")) return fail(*failure);
    return muted_;
}

Status StandInOutputEndpoint::set_mute(bool muted) {
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure("set")) return fail(*failure);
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
    failures_.push_back({std::move(op), std::move(message), times});
}

std::vector<bool> StandInOutputEndpoint::set_calls() const {
    std::lock_guard lock(mutex_);
    return set_calls_;
}

std::shared_ptr<OutputEndpoint> default_output_endpoint() {
    static auto endpoint = std::make_shared<StandInOutputEndpoint>();
    return endpoint;
}

}  // namespace qm::platform

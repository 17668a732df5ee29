#include "coding_agent/approvals.hpp"

#include "core/uuid.hpp"

namespace qm::agent {

std::optional<bool> Approvals::Pending::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::pair<std::string, std::shared_ptr<Approvals::Pending>> Approvals::open() {
    std::string token = uuid_v4();
    auto entry = std::make_shared<Pending>();
    std::lock_guard lock(mutex_);
    pending_[token] = entry;
    return {std::move(token), std::move(entry)};
}

std::shared_ptr<Approvals::Pending> Approvals::take(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return nullptr;
    auto entry = std::move(it->second);
    pending_.erase(it);
    return entry;
}

bool Approvals::answer(const std::string& token, bool approved) {
    std::shared_ptr<Pending> entry = take(token);
    if (!entry) return false;
    {
        std::lock_guard lock(entry->mutex_);
        entry->answer_ = approved;
    }
    entry->answered_.request_stop();
    return true;
}

void Approvals::close(const std::string& token) { (void)take(token); }

}  // namespace qm::agent

#include "support/meeting.hpp"

namespace qm::testsupport {

bool Meeting::arrive_and_wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, limit, [&] { return arrived_ >= n_; });
}

}  // namespace qm::testsupport

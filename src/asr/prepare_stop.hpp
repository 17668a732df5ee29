#pragma once
// The stop request of a local engine's model preparation: a page, a provider switch or a closing session asks the
// preparation under way to give up at its next check; each new preparation begins with a fresh request, so a stop
// asked for an earlier one does not reach it.
#include <mutex>
#include <stop_token>

namespace qm::asr {

class PrepareStop {
public:
    // Asks the preparation under way (or, when none runs, the checks made before the next one begins) to give up.
    void request() {
        std::lock_guard lock(mutex_);
        source_.request_stop();
    }
    // A new preparation begins: the requests made before no longer count.
    void rearm() {
        std::lock_guard lock(mutex_);
        source_ = std::stop_source();
    }
    bool requested() const {
        std::lock_guard lock(mutex_);
        return source_.stop_requested();
    }
    // The stop of the preparation under way, for the steps that wait (its transfers): a request ends them.
    std::stop_token token() const {
        std::lock_guard lock(mutex_);
        return source_.get_token();
    }

private:
    mutable std::mutex mutex_;
    std::stop_source source_;
};

}  // namespace qm::asr

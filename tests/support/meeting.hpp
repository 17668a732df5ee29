#pragma once
// A meeting of `n` threads: each arrival waits until all `n` have arrived, or until its limit passes. Shows that
// pieces of work run at the same time (queued one behind another, they would never all meet).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm::testsupport {

class Meeting {
public:
    explicit Meeting(int n) : n_(n) {}
    // True when all `n` arrived within the limit.
    bool arrive_and_wait(std::chrono::seconds limit);

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int arrived_ = 0;
    const int n_;
};

}  // namespace qm::testsupport

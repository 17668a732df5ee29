#pragma once
// Holds the answers of a fake server while a test looks at what happens meanwhile: stall() closes the gate,
// release() opens it, and a server thread waits at it before it answers (at most the given time).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm::testsupport {

class AnswerGate {
public:
    ~AnswerGate() { release(); }
    void stall() {
        std::lock_guard lock(mutex_);
        stalled_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            stalled_ = false;
        }
        changed_.notify_all();
    }
    void wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !stalled_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_ = false;
};

}  // namespace qm::testsupport

#pragma once
// Holds the answers of a fake server while a test looks at what happens meanwhile: stall() closes the gate,
// release() opens it, and a server thread waits at it before it answers (at most the given time). A server's
// script names the gate, so the gate is made before the server; the guard of released_at_exit(), made after the
// server, opens it again before the server is torn down, also when an assert ends the test early.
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

    class ReleasedAtExit {
    public:
        explicit ReleasedAtExit(AnswerGate& gate) : gate_(gate) {}
        ~ReleasedAtExit() { gate_.release(); }
        ReleasedAtExit(const ReleasedAtExit&) = delete;
        ReleasedAtExit& operator=(const ReleasedAtExit&) = delete;

    private:
        AnswerGate& gate_;
    };
    [[nodiscard]] ReleasedAtExit released_at_exit() { return ReleasedAtExit(*this); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_ = false;
};

}  // namespace qm::testsupport

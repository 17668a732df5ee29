#pragma once
// A running microphone recorder as the core holds it: the capture itself belongs to audio capture; the core only
// keeps the handle in a slot and stops it.
#include <memory>

namespace qm::coord {

class RecorderHandle {
public:
    virtual ~RecorderHandle() = default;
    // Sets the recorder's stop flag and joins its thread; returns when the capture has stopped. Stopping twice is
    // harmless.
    virtual void stop() = 0;
};

}  // namespace qm::coord

namespace qm::coord {

// The speech-recognition session of a dictation or QA voice session (opened by the begin step of the dictation
// session); closing it drops its senders and stops its worker.
class AsrSessionHandle {
public:
    virtual ~AsrSessionHandle() = default;
    virtual void close() = 0;
};

}  // namespace qm::coord

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace qm::coord {

// The error channel of a recorder: the recorder sends one text per runtime error and closes the channel when it
// ends; a monitor thread receives.
class RecorderErrorChannel {
public:
    void send(std::string error) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(error));
        }
        changed_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    // Blocks for the next error; none once the channel is closed and drained.
    std::optional<std::string> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        std::string e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

}  // namespace qm::coord

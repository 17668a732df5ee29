#pragma once
// A running microphone recorder as its owners hold it: a slot keeps the handle and stops it; the capture itself
// runs behind it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qm::recording {

class RecorderHandle {
public:
    virtual ~RecorderHandle() = default;
    // Sets the recorder's stop flag and joins its thread; returns when the capture has stopped. Stopping twice is
    // harmless.
    virtual void stop() = 0;
};


// The error channel of a recorder: the recorder sends one text per runtime error and closes the channel when it
// ends; its owner receives, from a thread of its own or when told of the first error.
class RecorderErrorChannel {
public:
    void send(std::string error) {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(error));
            listener = std::exchange(listener_, nullptr);
        }
        changed_.notify_all();
        if (listener) listener();
    }
    // Calls `listener` once, when the first error is queued (at once, on this thread, when one already is),
    // so that nobody has to wait on the channel in a thread of its own. It runs on the recorder's thread: it should
    // only hand the work on. A closed channel without errors never calls it.
    void on_first_error(std::function<void()> listener) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                listener_ = std::move(listener);
                return;
            }
        }
        listener();
    }
    // The next error if one is queued, without waiting.
    std::optional<std::string> try_receive() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        std::string e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }
    void close() {
        std::function<void()> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped = std::exchange(listener_, nullptr);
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
    std::function<void()> listener_;
};

// The application's recorder slot: at most one recorder (the settings page's level monitor), empty at start-up.
struct RecorderSlot {
    std::mutex mutex;
    std::shared_ptr<RecorderHandle> recorder;
};

}  // namespace qm::recording

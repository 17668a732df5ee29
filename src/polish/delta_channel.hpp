#pragma once
// An unbounded channel of text deltas between the streaming polish (the one sender) and the typer that types
// them as they arrive. Closing it tells the typer that no more text will come; a send after that is refused.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace qm::polish {

class DeltaChannel {
public:
    // False when the channel has been closed (the text is dropped).
    bool send(std::string delta) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(delta));
        }
        ready_.notify_one();
        return true;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The next delta; nothing once the channel is closed and drained.
    std::optional<std::string> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        std::string out = std::move(queue_.front());
        queue_.pop_front();
        return out;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

}  // namespace qm::polish

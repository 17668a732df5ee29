#pragma once
// An unbounded channel of text deltas between their producers (the streaming polish, or the partial transcript of
// a recognizer) and the typer that types them as they arrive. Closing it tells the typer that no more text will
// come; a send after that is refused. A producer either closes the channel itself (the streaming polish) or holds
// a DeltaSender, whose copies are sending ends that close the channel when the last of them is released.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
        closing_.request_stop();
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
    // Appends every queued delta to `out` without waiting; true when the channel is closed (then nothing more
    // can follow what was taken).
    bool drain_into(std::string& out) {
        std::lock_guard lock(mutex_);
        for (auto& delta : queue_) out += delta;
        queue_.clear();
        return closed_;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Requested when the channel closes: lets a receiver that waits for something else wake at the close.
    std::stop_token closing() const { return closing_.get_token(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    std::stop_source closing_;
};

// One sending end of a channel. A copy is one more sending end of the same channel; the channel is closed when the
// last sending end is released (release() or destruction).
class DeltaSender {
public:
    DeltaSender() = default;
    explicit DeltaSender(std::shared_ptr<DeltaChannel> channel)
        : ends_(channel ? std::make_shared<Ends>(std::move(channel)) : nullptr) {}

    // False when this end was released or the channel is closed (the text is dropped).
    bool send(std::string delta) const { return ends_ && ends_->channel->send(std::move(delta)); }
    void release() { ends_.reset(); }
    explicit operator bool() const { return ends_ != nullptr; }

private:
    struct Ends {
        explicit Ends(std::shared_ptr<DeltaChannel> c) : channel(std::move(c)) {}
        Ends(const Ends&) = delete;
        Ends& operator=(const Ends&) = delete;
        ~Ends() { channel->close(); }
        std::shared_ptr<DeltaChannel> channel;
    };
    std::shared_ptr<Ends> ends_;
};

}  // namespace qm::polish

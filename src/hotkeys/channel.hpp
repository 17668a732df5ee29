#pragma once
// An unbounded channel between threads: any number of senders, one receiver. Sending never waits. When the last
// sender is gone the receiver still gets every queued message and then sees the channel closed; when the receiver
// is gone every send fails with "sending on a closed channel".
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/clock.hpp"

namespace qm::hotkeys {

inline constexpr std::string_view kClosedChannelText = "sending on a closed channel";

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
    std::stop_source* waiter = nullptr;  // a receive waiting on a Clock
    void wake_locked() {
        cv.notify_all();
        if (waiter != nullptr) waiter->request_stop();
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    Sender(const Sender& o) : s_(o.s_) {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const { return s_ != nullptr; }
    // False when the receiver is gone (the message is dropped).
    bool send(T value) const {
        if (!s_) return false;
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->queue.push_back(std::move(value));
        s_->wake_locked();
        return true;
    }
    void reset() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) s_->wake_locked();
        }
        s_.reset();
    }

private:
    template <class U>
    friend class Receiver;
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return s_ != nullptr; }
    // The next message; none once the channel is empty and has no sender left.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mutex);
        s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(s_->mutex);
        return pop_locked();
    }
    // Waits at most `limit` on `clock` for a message; none on time-out or a closed, empty channel.
    std::optional<T> recv_for(Clock& clock, Clock::Duration limit) {
        std::stop_source stop;
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->queue.empty() || s_->senders == 0) return pop_locked();
            s_->waiter = &stop;
        }
        clock.sleep_for(limit, stop.get_token());
        std::lock_guard lock(s_->mutex);
        s_->waiter = nullptr;
        return pop_locked();
    }
    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            s_->queue.clear();
        }
        s_.reset();
    }

private:
    std::optional<T> pop_locked() {
        if (s_->queue.empty()) return std::nullopt;
        T value = std::move(s_->queue.front());
        s_->queue.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qm::hotkeys

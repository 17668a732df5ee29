#pragma once
// One commit handed from the pipe worker to the thread that owns the text context. Exactly one of two things
// happens to it: the owning thread commits it, or the waiting worker gives up and withdraws it, after which the
// owning thread must not commit it. So a submission answered "rejected" for a time-out never lands later.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wordlark {

inline constexpr std::int32_t kHresultTimeout = static_cast<std::int32_t>(0x800705B4);  // ERROR_TIMEOUT
inline constexpr std::int32_t kHresultUnexpected = static_cast<std::int32_t>(0x8000FFFF);

class CommitTicket {
public:
    // On the owning thread, just before committing: true when the commit may go ahead (the waiter has not
    // withdrawn it); the caller must then call Finish.
    bool BeginCommit() {
        std::lock_guard lock(mutex_);
        if (state_ != State::Pending) return false;
        state_ = State::Committing;
        return true;
    }

    // On the owning thread: the commit's result.
    void Finish(std::int32_t result) {
        {
            std::lock_guard lock(mutex_);
            result_ = result;
            state_ = State::Done;
        }
        done_.notify_all();
    }

    // On the worker: waits up to `limit` for the result. When the limit passes before the owning thread began,
    // the commit is withdrawn and the time-out code is the result. A commit already under way is waited for to
    // its end, since it runs on the owning thread without blocking.
    std::int32_t Wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (done_.wait_for(lock, limit, [&] { return state_ == State::Done; })) return result_;
        if (state_ == State::Pending) {
            state_ = State::Withdrawn;
            return kHresultTimeout;
        }
        done_.wait(lock, [&] { return state_ == State::Done; });
        return result_;
    }

    bool Withdrawn() const {
        std::lock_guard lock(mutex_);
        return state_ == State::Withdrawn;
    }

private:
    enum class State { Pending, Committing, Done, Withdrawn };
    mutable std::mutex mutex_;
    std::condition_variable done_;
    State state_ = State::Pending;
    std::int32_t result_ = kHresultUnexpected;
};

}  // namespace wordlark

#pragma once
// The commit road of a text service that lives on one thread: the pipe worker hands a text over and waits a
// bounded time; the owning thread takes the hand-overs in order and commits each one that has not been
// withdrawn. The Windows DLL reaches its thread through a message window instead; this queue serves hosts that
// own their thread's loop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/commit_ticket.hpp"

namespace wordlark {

class TextServiceQueue {
public:
    using CommitFn = std::function<std::int32_t(const std::u16string& text)>;

    // On the pipe worker: hands the text to the owning thread and waits up to `limit`.
    std::int32_t Submit(const std::u16string& text, std::chrono::milliseconds limit) {
        auto job = std::make_shared<Job>();
        job->text = text;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return kHresultUnexpected;
            jobs_.push_back(job);
        }
        ready_.notify_all();
        return job->ticket.Wait(limit);
    }

    // On the owning thread: runs queued commits until Close(); returns when closed and drained.
    void Run(const CommitFn& commit) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = jobs_.front();
                jobs_.pop_front();
            }
            if (before_each_) before_each_();
            if (!job->ticket.BeginCommit()) continue;  // withdrawn by a waiter that gave up
            job->ticket.Finish(commit(job->text));
        }
    }

    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Work done on the owning thread before each hand-over is looked at (a busy application, in tests).
    void SetBeforeEach(std::function<void()> fn) { before_each_ = std::move(fn); }

private:
    struct Job {
        std::u16string text;
        CommitTicket ticket;
    };
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool closed_ = false;
    std::function<void()> before_each_;
};

}  // namespace wordlark

#include "core/deadline.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>

namespace qm {

namespace {

class Workers {
public:
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size()) {
            std::thread([this] { serve(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    void serve() {
        pthread_setname_np(pthread_self(), "deadline-worker");
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            ready_.wait(lock, [&] { return !jobs_.empty(); });
            --idle_;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

}  // namespace

void run_on_worker(std::function<void()> job) {
    // Never destroyed: workers may still be waiting on it while the process exits.
    static Workers* workers = new Workers();
    workers->post(std::move(job));
}

}  // namespace qm

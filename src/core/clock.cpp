#include "core/clock.hpp"

#include <thread>

namespace qm {

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
    return sleep_until(steady_now() + std::chrono::duration_cast<SteadyTime::duration>(d), std::move(stop));
}

bool SystemClock::sleep_until(SteadyTime t, std::stop_token stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_until(t);
        return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_until(lock, stop, t, [] { return false; }) && !stop.stop_requested();
}

std::shared_ptr<Clock> system_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(SystemTime start) : system_(start) {}

Clock::SystemTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return system_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

Clock::SteadyTime ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
}

bool ManualClock::sleep_for(Duration d, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return sleep_to(elapsed_ + d, std::move(stop), lock);
}

bool ManualClock::sleep_until(SteadyTime t, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return sleep_to(std::chrono::duration_cast<Duration>(t.time_since_epoch()), std::move(stop), lock);
}

bool ManualClock::sleep_to(Duration deadline, std::stop_token stop, std::unique_lock<std::mutex>& lock) {
    ++sleepers_;
    const auto mine = deadlines_.insert(deadline);
    changed_.notify_all();
    bool done = changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
    --sleepers_;
    deadlines_.erase(mine);
    changed_.notify_all();
    return done;
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
    changed_.notify_all();
}

void ManualClock::set_now(SystemTime t) {
    std::lock_guard lock(mutex_);
    system_ = t - std::chrono::duration_cast<SystemTime::duration>(elapsed_);
    changed_.notify_all();
}

int ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

bool ManualClock::wait_for_sleeper_with(Duration remaining, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !deadlines_.empty() && *deadlines_.rbegin() - elapsed_ >= remaining; });
}

}  // namespace qm

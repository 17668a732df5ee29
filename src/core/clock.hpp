#pragma once
// The program's source of time. Code that waits or reads the time takes a Clock so that tests can drive time by
// hand instead of waiting.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace qm {

class Clock {
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
    // Sleeps for d; returns false when the stop token asked to stop before the time was up.
    virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;
    // Sleeps until the steady time t; returns false when the stop token asked to stop before then. The real and the
    // hand-moved clock below wake at t even when they moved while the caller got ready to sleep. This default
    // measures the span first and sleeps it after, so a clock that can move in between overrides it.
    virtual bool sleep_until(SteadyTime t, std::stop_token stop = {}) {
        return sleep_for(t - steady_now(), std::move(stop));
    }
};

class SystemClock final : public Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_for(Duration d, std::stop_token stop = {}) override;
    bool sleep_until(SteadyTime t, std::stop_token stop = {}) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Sleepers wake when advance() passes their deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'767'225'600)));  // 2026-01-01
    SystemTime now() const override;
    SteadyTime steady_now() const override;
    bool sleep_for(Duration d, std::stop_token stop = {}) override;
    bool sleep_until(SteadyTime t, std::stop_token stop = {}) override;

    void advance(Duration d);
    void set_now(SystemTime t);
    // Number of threads currently blocked in sleep_for (lets a test wait until a sleeper has started).
    int sleepers() const;
    // Blocks (in real time, bounded) until at least n threads sleep; false on timeout.
    bool wait_for_sleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Blocks (in real time, bounded) until some thread sleeps with at least `remaining` of clock time still to go,
    // so a test can tell one long wait from a short poll that happens to be asleep; false on timeout.
    bool wait_for_sleeper_with(Duration remaining, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    SystemTime system_;
    Duration elapsed_{0};
    int sleepers_ = 0;
    std::multiset<Duration> deadlines_;  // of the threads now asleep

    bool sleep_to(Duration deadline, std::stop_token stop, std::unique_lock<std::mutex>& lock);
};

}  // namespace qm

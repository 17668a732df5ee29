#pragma once
// The one way to wait for blocking work: hand it to a worker of the process's lane, then wait for its result, a stop
// or a limit, whichever comes first. A stop (the caller's token, or the process's end, which is a stop like any
// other) and the limit end the wait at once; the work's own token is then stopped, and what it answers late is
// dropped. The lane's threads are owned: the end of the program closes the lane, drops what is queued and waits
// (bounded) for what still runs (close_workers).
//
//     auto answer = run_with_deadline<Reply>(clock, 30s, [&](std::stop_token stop) { return ask(stop); }, stop);
//     if (!answer) return stop.stop_requested() ? cancelled() : timed_out();
//
// A wait in steps (say something after a while, then wait on) holds a WorkerCall and calls wait_for more than once.
// A result given by another thread (a network thread's handler) is waited for through a Handoff.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/joined_stop.hpp"
#include "core/process_end.hpp"

namespace qm {

// Runs the job on a thread of the process's worker lane (core/worker_lane.hpp): at once, on a thread already
// waiting for it (a fresh thread can take milliseconds to be scheduled on a busy machine). Two threads wait ready
// from the first job on; the most at once is 256, jobs beyond wait for a free one. After close_workers() a job is
// dropped unrun.
void run_on_worker(std::function<void()> job);
// The worker threads waiting for a job now.
std::size_t workers_waiting();

// Where a job of the process's lane that threw (or a thread the lane could not start) is reported. The program's
// log, which sits above this layer, installs itself here; until then the report goes to standard error.
using WorkerFailureReport = void (*)(std::string_view what);
void report_worker_failures_to(WorkerFailureReport report);

// At the end of the program: the workers take no more jobs, drop the queued ones and are given up to `limit` for
// the ones running; true when none runs.
bool close_workers(std::chrono::milliseconds limit);

// A wait with no limit of its own (a year): only the result, a stop or the process's end ends it.
inline constexpr Clock::Duration kNoLimit = std::chrono::hours(24 * 365);

// A value one thread hands to another once. The first value given is kept and later ones are dropped; a giver that
// goes without giving one abandons it, which ends every wait at once.
template <class T>
class Handoff {
public:
    // True when this value is the one kept.
    bool settle(T value) {
        {
            std::lock_guard lock(mutex_);
            if (given_ || abandoned_) return false;
            value_ = std::move(value);
            given_ = true;
        }
        settled_.request_stop();
        return true;
    }
    // No value will come.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            if (given_) return;
            abandoned_ = true;
        }
        settled_.request_stop();
    }
    // Waits on `clock` up to `limit` (kNoLimit: without one) for the value, or until `stop` asks to stop, or the
    // process ends. The value, taken out, when it came by then; nothing otherwise. A later call waits on.
    std::optional<T> wait_for(Clock& clock, Clock::Duration limit, std::stop_token stop = {}) {
        JoinedStop wake{settled_.get_token(), std::move(stop), process_end_token()};
        if (!wake.stop_requested()) (void)clock.sleep_for(limit, wake.token());
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }
    // The giver went without giving a value.
    bool abandoned() const {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;  // under mutex_
    bool given_ = false;      // under mutex_
    bool abandoned_ = false;  // under mutex_
    std::stop_source settled_;
};

// Work handed to a worker of the process's lane at construction, and the caller's side of it. The work's token asks
// to stop when the caller's stop does, at the process's end, and when the caller gives up on it (give_up(), or the
// end of this object): what the work answers after that is dropped.
template <class T>
class WorkerCall {
public:
    explicit WorkerCall(std::function<T(std::stop_token)> work, std::stop_token stop = {})
        : state_(std::make_shared<State>()),
          stop_(stop),
          relay_stop_(std::move(stop), Relay{state_->work_stop}),
          relay_end_(process_end_token(), Relay{state_->work_stop}) {
        // Settles the result when the work has run; abandons it when the lane drops the work unrun (its end).
        struct Run {
            std::shared_ptr<State> state;
            std::function<T(std::stop_token)> work;
            ~Run() {
                if (state) state->result.abandon();
            }
        };
        std::shared_ptr<Run> run(new Run{state_, std::move(work)});
        run_on_worker([run] {
            T value = run->work(run->state->work_stop.get_token());
            run->state->result.settle(std::move(value));
        });
    }
    ~WorkerCall() { give_up(); }
    WorkerCall(const WorkerCall&) = delete;
    WorkerCall& operator=(const WorkerCall&) = delete;

    // The result when it came within `limit` on `clock` (kNoLimit: without one) and no stop (the caller's, the
    // process's end) has come; nothing otherwise. The work is not given up when only the limit passed: a later
    // call waits on.
    std::optional<T> wait_for(Clock& clock, Clock::Duration limit) {
        std::optional<T> value = state_->result.wait_for(clock, limit, stop_);
        if (stop_.stop_requested() || process_end_token().stop_requested()) return std::nullopt;  // the stop wins
        return value;
    }
    // The caller's stop or the process's end asked to stop, or the work was dropped unrun (the lane's end).
    bool stopped() const {
        return stop_.stop_requested() || process_end_token().stop_requested() || state_->result.abandoned();
    }
    // Stops the work's token; its answer is dropped.
    void give_up() { state_->work_stop.request_stop(); }

private:
    struct State {
        Handoff<T> result;
        std::stop_source work_stop;
    };
    struct Relay {
        std::stop_source to;
        void operator()() const { to.request_stop(); }
    };
    std::shared_ptr<State> state_;
    std::stop_token stop_;
    std::stop_callback<Relay> relay_stop_;
    std::stop_callback<Relay> relay_end_;
};

// Runs the work on a worker and waits on `clock` up to `limit` for its result, or until `stop` asks to stop, or the
// process ends. Nothing when it did not answer by then (tell a stop from the limit by `stop`): its token is stopped
// and its late answer dropped.
template <class T>
std::optional<T> run_with_deadline(Clock& clock, Clock::Duration limit, std::function<T(std::stop_token)> work,
                                   std::stop_token stop = {}) {
    WorkerCall<T> call(std::move(work), std::move(stop));
    return call.wait_for(clock, limit);
}

}  // namespace qm

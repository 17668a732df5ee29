#pragma once
// The AI task of the program: at most one model request that owns the capsule at a time (a reply from copied
// chat or a chat screenshot, face advice, and whatever later feature asks the model on the user's behalf).
//
// A task is known by the generation begin() hands out. Every later step of the task asks current(generation)
// and stops silently when it is not: a cancel, or a newer task, moved the generation on. The running flag and the
// generation change together under one lock, so a release of an old task can never clear the flag of a task that
// began after a cancel (finish() tests and clears in one step).
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qm {

class AiTask {
public:
    // Starts a task: none when one runs already (nothing changes then), else the new task's generation.
    std::optional<std::uint64_t> begin();
    // Starts a task whatever runs: a running task is replaced (its steps find themselves no longer current) and the
    // new task's generation comes back. One step under the lock, so no other begin can come in between.
    std::uint64_t take_over();
    // Stops the running task: clears the flag and moves the generation on. False when no task ran.
    bool cancel();
    // Ends the task of `generation`: when it is still the newest one, clears the flag and gives true. False (and
    // nothing changed) when a cancel or a newer task came in between.
    bool finish(std::uint64_t generation);
    // The task of `generation` runs and nothing replaced it.
    bool current(std::uint64_t generation) const;

    bool running() const;
    std::uint64_t generation() const;
    // The stop of the task of `generation`, for its requests and waits: asked to stop when that task is cancelled,
    // replaced or finished; already stopped when it no longer runs.
    std::stop_token stop_token(std::uint64_t generation) const;

private:
    // Ends the running task's stop (outside the lock: the stop runs its callbacks).
    void end_stop(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    bool running_ = false;
    std::uint64_t generation_ = 0;
    std::stop_source stop_;  // of the running task
};

}  // namespace qm

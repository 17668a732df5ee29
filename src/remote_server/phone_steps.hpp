#pragma once
// The dictation steps of one phone (a begin, a stop, a cancel, its session's end): they block (the network, a
// model, typing), so they run off the server's threads, one after another in the order they were given, each turn
// as a task of the lane the server's owner gives (RunStep). That lane belongs to whoever ends the program, which
// stops it and waits for what runs there within its bound: nothing of a step is ever joined where it is dropped.
// Once the server stops, the steps not yet begun are dropped; one under way runs on to its end on its lane thread.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace qm::remote {

// Runs a task on a thread of the owner's lane (or drops it, when that lane takes no more work).
using RunStep = std::function<void(std::function<void()>)>;

class PhoneSteps : public std::enable_shared_from_this<PhoneSteps> {
public:
    PhoneSteps(RunStep run, std::stop_token server_stopped)
        : run_(std::move(run)), stopped_(std::move(server_stopped)) {}

    // Runs `step` after every step given before it (dropped once the server has stopped).
    void post(std::function<void()> step);

private:
    void drain();

    const RunStep run_;
    const std::stop_token stopped_;
    std::mutex mutex_;  // what follows
    std::deque<std::function<void()>> queue_;
    bool draining_ = false;  // a turn of the lane runs (or is handed to it) and takes what is queued
};

}  // namespace qm::remote

#pragma once
// The start of a sound library that may hang: a sound server that takes connections and never answers holds the
// library's start for minutes. The start runs on a thread of its own; a caller waits for it at most until the
// limit after the start began, and once that has passed, callers get the failure at once instead of waiting on
// it. A start that failed is made again at a later use, and so is one whose device table may be out of date (it
// found no device), as soon as nothing holds the library: the microphone works again once the server does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qm::platform {

class AudioLibraryStart {
public:
    struct Steps {
        // Starts the library: none on success, else the failure text.
        std::function<std::optional<std::string>()> start;
        // Ends a started library (before it is started again).
        std::function<void()> stop;
        // How long a caller waits for a start, counted from its beginning; read at each start.
        std::function<Clock::Duration()> limit;
    };

    // A hold on the started library: while one exists the library is not started again. Library calls are made
    // under one; a stream keeps one for its life.
    class Use {
    public:
        Use() = default;
        Use(Use&& other) noexcept;
        Use& operator=(Use&& other) noexcept;
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();
        // Which start of the library this hold belongs to (rises with each successful start).
        std::uint64_t generation() const { return generation_; }

    private:
        friend class AudioLibraryStart;
        Use(AudioLibraryStart* owner, std::uint64_t generation) : owner_(owner), generation_(generation) {}
        AudioLibraryStart* owner_ = nullptr;
        std::uint64_t generation_ = 0;
    };

    explicit AudioLibraryStart(Steps steps, std::shared_ptr<Clock> clock = {});
    // Waits for a start still running: only tests end one whose start may still hang.
    ~AudioLibraryStart();
    AudioLibraryStart(const AudioLibraryStart&) = delete;
    AudioLibraryStart& operator=(const AudioLibraryStart&) = delete;

    // The started library, starting it first when it is not (or not any more) started; the failure text when it
    // could not start, or did not within its limit.
    Result<Use> use();
    // The library's device table may be out of date: the next use() made while nothing holds the library starts
    // it again.
    void restart_later();
    // A start runs now (its thread has not ended).
    bool starting() const;
    // Successful starts so far.
    std::uint64_t starts() const;
    // At the end of the program: waits until `deadline` for a start still running; true when none runs.
    bool settle(std::chrono::steady_clock::time_point deadline);

private:
    enum class Phase { Down, Starting, Up };
    void begin_start(bool restart);  // under mutex_
    void release();

    Steps steps_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    Phase phase_ = Phase::Down;
    std::optional<std::string> failure_;  // of the last start that ended, when it failed
    bool stale_ = false;
    std::uint64_t users_ = 0;
    std::uint64_t generation_ = 0;  // starts that succeeded
    Clock::SteadyTime began_{};
    Clock::Duration limit_{};
    std::stop_source finished_;  // stopped when the start under way ends
    std::thread starter_;
};

// "声音服务没有响应" and the like are the callers' words; this is the log's.
inline constexpr const char* kAudioLibraryStuckPrefix = "the sound system did not answer within ";

}  // namespace qm::platform

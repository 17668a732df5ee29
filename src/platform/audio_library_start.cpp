#include "platform/audio_library_start.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace qm::platform {

AudioLibraryStart::Use::Use(Use&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), generation_(other.generation_) {}

AudioLibraryStart::Use& AudioLibraryStart::Use::operator=(Use&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        owner_ = std::exchange(other.owner_, nullptr);
        generation_ = other.generation_;
    }
    return *this;
}

AudioLibraryStart::Use::~Use() {
    if (owner_) owner_->release();
}

AudioLibraryStart::AudioLibraryStart(Steps steps, std::shared_ptr<Clock> clock)
    : steps_(std::move(steps)), clock_(clock ? std::move(clock) : system_clock()) {}

AudioLibraryStart::~AudioLibraryStart() {
    std::thread starter;
    {
        std::lock_guard lock(mutex_);
        starter = std::move(starter_);
    }
    if (starter.joinable()) starter.join();
}

void AudioLibraryStart::begin_start(bool restart) {
    // The thread of an earlier start has set its outcome already; what is left of it ends at once.
    if (starter_.joinable()) starter_.join();
    phase_ = Phase::Starting;
    began_ = clock_->steady_now();
    limit_ = steps_.limit ? steps_.limit() : Clock::Duration(std::chrono::seconds(4));
    finished_ = std::stop_source();
    starter_ = std::thread([this, restart, finished = finished_] {
        if (restart && steps_.stop) steps_.stop();
        std::optional<std::string> failed = steps_.start();
        {
            std::lock_guard lock(mutex_);
            failure_ = std::move(failed);
            if (failure_) {
                phase_ = Phase::Down;
            } else {
                phase_ = Phase::Up;
                ++generation_;
            }
            stale_ = false;
        }
        std::stop_source(finished).request_stop();
    });
    pthread_setname_np(starter_.native_handle(), "sound-lib-start");
}

Result<AudioLibraryStart::Use> AudioLibraryStart::use() {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::Up && stale_ && users_ == 0) begin_start(true);
    if (phase_ == Phase::Down) begin_start(false);
    if (phase_ == Phase::Starting) {
        const auto remaining = began_ + limit_ - clock_->steady_now();
        if (remaining <= Clock::Duration::zero())
            return fail(fmt::format("{}{} s (its start is still under way)", kAudioLibraryStuckPrefix,
                                    std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
        const std::stop_token finished = finished_.get_token();
        lock.unlock();
        clock_->sleep_for(remaining, finished);
        lock.lock();
        if (phase_ == Phase::Starting)
            return fail(fmt::format("{}{} s", kAudioLibraryStuckPrefix,
                                    std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
        // The start waited for failed: said as it is, and the next use starts again.
        if (phase_ == Phase::Down) return fail(failure_.value_or("start failed"));
    }
    ++users_;
    return Use(this, generation_);
}

void AudioLibraryStart::release() {
    std::lock_guard lock(mutex_);
    if (users_ > 0) --users_;
}

void AudioLibraryStart::restart_later() {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Up) stale_ = true;
}

bool AudioLibraryStart::starting() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Starting;
}

std::uint64_t AudioLibraryStart::starts() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool AudioLibraryStart::settle(std::chrono::steady_clock::time_point deadline) {
    std::stop_token finished;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Starting) {
            if (starter_.joinable()) starter_.join();
            return true;
        }
        finished = finished_.get_token();
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) system_clock()->sleep_for(left, finished);
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Starting) return false;
    if (starter_.joinable()) starter_.join();
    return true;
}

}  // namespace qm::platform

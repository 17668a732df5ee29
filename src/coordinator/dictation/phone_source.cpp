#include "coordinator/dictation/phone_source.hpp"

#include <cmath>

#include "coordinator/coordinator.hpp"

namespace qm::coord {

namespace {

// Root mean square of the samples, scaled like the microphone's level (0..1).
float level_of(std::span<const std::uint8_t> pcm) {
    const std::size_t n = pcm.size() / 2;
    if (n == 0) return 0.0f;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(std::uint16_t(pcm[2 * i]) | (std::uint16_t(pcm[2 * i + 1]) << 8));
        sum += double(v) * double(v);
    }
    return static_cast<float>(std::min(1.0, std::sqrt(sum / double(n)) / 32768.0 * 3.5));
}

class PhoneRecorder final : public recording::RecorderHandle {
public:
    PhoneRecorder(std::weak_ptr<Coordinator> coordinator, std::shared_ptr<PhoneAudioSource> source)
        : coordinator_(std::move(coordinator)), source_(std::move(source)) {}
    void stop() override {
        source_->close();
        if (auto c = coordinator_.lock())
            if (auto phones = c->remote_input()) phones->drop_audio(source_.get());
    }

private:
    std::weak_ptr<Coordinator> coordinator_;
    std::shared_ptr<PhoneAudioSource> source_;
};

}  // namespace

void PhoneAudioSource::push(std::span<const std::uint8_t> pcm) {
    std::shared_ptr<recording::AudioSink> sink;
    recording::LevelCallback level;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (!sink_) {
            if (kept_.size() + pcm.size() <= kMaxKeptBytes) kept_.insert(kept_.end(), pcm.begin(), pcm.end());
            return;
        }
        // Pushed under the lock, so that no audio reaches the sink once close() has returned.
        sink_->push(pcm);
        level = level_;
    }
    if (level) level(level_of(pcm));
}

void PhoneAudioSource::attach(std::shared_ptr<recording::AudioSink> sink, recording::LevelCallback level) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    sink_ = std::move(sink);
    level_ = std::move(level);
    if (sink_ && !kept_.empty()) sink_->push(kept_);
    kept_.clear();
    kept_.shrink_to_fit();
}

void PhoneAudioSource::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    sink_.reset();
    level_ = nullptr;
    kept_.clear();
    kept_.shrink_to_fit();
}

bool phone_keeps_text(Coordinator& c) {
    auto phones = c.remote_input();
    return phones && phones->keeps_text();
}

std::shared_ptr<PhoneAudioSource> phone_source_for(Coordinator& c, const SessionId& session) {
    auto phones = c.remote_input();
    if (!phones) return nullptr;
    auto source = std::dynamic_pointer_cast<PhoneAudioSource>(phones->audio());
    if (!source || source->session() != session) return nullptr;
    return source;
}

std::shared_ptr<recording::RecorderHandle> start_phone_recorder(Coordinator& c,
                                                                std::shared_ptr<PhoneAudioSource> source,
                                                                std::shared_ptr<recording::AudioSink> sink,
                                                                recording::LevelCallback level) {
    source->attach(std::move(sink), std::move(level));
    return std::make_shared<PhoneRecorder>(c.weak_from_this(), std::move(source));
}

}  // namespace qm::coord

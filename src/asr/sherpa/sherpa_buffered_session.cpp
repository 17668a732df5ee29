#include "asr/sherpa/sherpa_buffered_session.hpp"

#include "core/text.hpp"

namespace qm::asr {

SherpaBufferedSession::SherpaBufferedSession(std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias,
                                             std::optional<std::string> hint)
    : SherpaSession(std::move(runtime), std::move(alias), std::move(hint)) {}

void SherpaBufferedSession::push(std::span<const std::uint8_t> pcm) {
    std::lock_guard lock(mutex_);
    buffer_.insert(buffer_.end(), pcm.begin(), pcm.end());
}

void SherpaBufferedSession::stop() {
    generation_.fetch_add(1);
    runtime_->prepare_stop.request();
    std::lock_guard lock(mutex_);
    buffer_.clear();
}

std::expected<SherpaTranscript, std::string> SherpaBufferedSession::transcribe(std::chrono::nanoseconds limit) {
    const std::uint64_t generation = generation_.load();
    std::vector<std::uint8_t> copy;
    {
        std::lock_guard lock(mutex_);
        copy = buffer_;
    }
    if (copy.empty()) return SherpaTranscript{};
    const std::uint64_t audio_ms = pcm_audio_ms(copy.size());
    auto outcome = sherpa_transcribe_offline(*runtime_, alias_, std::move(copy), hint_, limit);
    if (generation_.load() != generation) return std::unexpected(std::string("sherpa-onnx transcription cancelled"));
    {
        std::lock_guard lock(mutex_);
        buffer_.clear();
    }
    if (!outcome) return std::unexpected(outcome.error());
    return SherpaTranscript{std::string(text::trim(*outcome)), audio_ms};
}

}  // namespace qm::asr

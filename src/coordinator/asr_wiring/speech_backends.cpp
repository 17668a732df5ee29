#include "coordinator/asr_wiring/speech_backends.hpp"

#include <array>

namespace qm::coord {

void AudioBuffer::push(std::span<const std::uint8_t> pcm) {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), pcm.begin(), pcm.end());
}

std::vector<std::uint8_t> AudioBuffer::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

namespace {
class MissingStreamingClient final : public StreamingAsrClient {
public:
    explicit MissingStreamingClient(std::string_view text) : text_(text) {}
    VoidOrError connect() override { return std::unexpected(text_); }
    std::shared_ptr<AudioSink> sink() override { return discard_; }
    VoidOrError finish() override { return std::unexpected(text_); }
    TextOrError await_final() override { return std::unexpected(text_); }
    void close() override {}

private:
    std::string text_;
    std::shared_ptr<AudioBuffer> discard_ = std::make_shared<AudioBuffer>();
};
}  // namespace

std::shared_ptr<StreamingAsrClient> UnavailableSpeechBackends::volcengine_client_new(const creds::VolcengineAsrConfig&,
                                                                                     std::vector<vocab::HotwordEntry>) {
    return std::make_shared<MissingStreamingClient>(kVolcengineUnavailable);
}

std::shared_ptr<StreamingAsrClient> UnavailableSpeechBackends::bailian_client_new(const creds::BailianAsrConfig&) {
    return std::make_shared<MissingStreamingClient>(kBailianUnavailable);
}

TextOrError UnavailableSpeechBackends::whisper_transcribe(const WhisperCompatibleSettings&, std::stop_token) {
    return std::unexpected(std::string(kWhisperUnavailable));
}

TextOrError UnavailableSpeechBackends::mimo_transcribe(const creds::MimoAsrConfig&, const AudioBuffer&,
                                                       std::stop_token) {
    return std::unexpected(std::string(kMimoUnavailable));
}

std::expected<std::shared_ptr<LocalStreamingSession>, std::string> UnavailableSpeechBackends::start_sherpa_streaming(
    const std::string&, const std::optional<std::string>&, std::shared_ptr<asr::SherpaOnnxRuntime>, TokenCallback) {
    return std::unexpected(std::string(kSherpaUnavailable));
}

TextOrError UnavailableSpeechBackends::foundry_transcribe(const FoundryProvider&, Clock::Duration, std::stop_token) {
    return std::unexpected(std::string(kFoundryUnavailable));
}

bool is_known_sherpa_alias(std::string_view alias) {
    static constexpr std::array<std::string_view, 5> kAliases = {
        "sense-voice-small-zh", "paraformer-zh", "whisper-small-multi", "qwen3-asr-0.6b-int8",
        "zipformer-bilingual-zh-en-streaming"};
    for (auto a : kAliases)
        if (a == alias) return true;
    return false;
}

std::optional<std::string> parse_foundry_whisper_alias(std::string_view alias) {
    static constexpr std::array<std::string_view, 5> kModels = {"whisper-small", "whisper-medium",
                                                                "whisper-large-v3-turbo", "whisper-base",
                                                                "whisper-tiny"};
    for (auto m : kModels)
        if (m == alias) return std::string(m);
    return std::nullopt;
}

}  // namespace qm::coord

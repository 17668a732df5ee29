#include "asr/speech_backends.hpp"

namespace qm::asr {

namespace {
class MissingStreamingClient final : public StreamingAsrClient {
public:
    explicit MissingStreamingClient(std::string_view text) : text_(text) {}
    std::expected<void, AsrError> connect(std::stop_token) override { return std::unexpected(AsrError::connect(text_)); }
    std::shared_ptr<AudioSink> sink() override { return discard_; }
    std::expected<void, AsrError> finish() override { return std::unexpected(AsrError::send(text_)); }
    std::expected<FinalTranscript, AsrError> await_final() override {
        return std::unexpected(AsrError::recognition(text_));
    }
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

TranscriptOrError UnavailableSpeechBackends::whisper_transcribe(const WhisperCompatibleSettings&, std::stop_token) {
    return std::unexpected(std::string(kWhisperUnavailable));
}

TranscriptOrError UnavailableSpeechBackends::mimo_transcribe(const creds::MimoAsrConfig&, const AudioBuffer&,
                                                       std::stop_token) {
    return std::unexpected(std::string(kMimoUnavailable));
}

}  // namespace qm::asr

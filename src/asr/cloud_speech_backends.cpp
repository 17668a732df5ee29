#include "asr/cloud_speech_backends.hpp"

#include "asr/bailian/bailian_client.hpp"
#include "asr/batch/mimo_client.hpp"
#include "asr/batch/whisper_client.hpp"
#include "asr/volcengine/volcengine_client.hpp"
#include "logging/logger.hpp"

namespace qm::asr {

namespace {

template <class Client>
class StreamingAdapter final : public StreamingAsrClient {
public:
    explicit StreamingAdapter(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    std::expected<void, AsrError> connect(std::stop_token stop) override { return client_->connect(std::move(stop)); }
    std::shared_ptr<AudioSink> sink() override { return client_; }
    std::expected<void, AsrError> finish() override { return client_->finish(); }
    std::expected<FinalTranscript, AsrError> await_final() override {
        auto r = client_->await_final();
        if (!r) return std::unexpected(r.error());
        if constexpr (std::is_same_v<Client, VolcengineClient>) return FinalTranscript{r->text, r->elapsed_ms};
        else return *r;
    }
    void close() override {
        if constexpr (std::is_same_v<Client, VolcengineClient>) client_->close_audio();
        else client_->close();
    }
    void set_transcript_listener(TranscriptListener listener) override {
        if constexpr (std::is_same_v<Client, VolcengineClient>) client_->set_transcript_listener(std::move(listener));
    }

private:
    std::shared_ptr<Client> client_;
};

}  // namespace

CloudSpeechBackends::CloudSpeechBackends(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {}

std::shared_ptr<StreamingAsrClient> CloudSpeechBackends::volcengine_client_new(
    const creds::VolcengineAsrConfig& settings, std::vector<vocab::HotwordEntry> hotwords) {
    return std::make_shared<StreamingAdapter<VolcengineClient>>(
        VolcengineClient::create(settings, std::move(hotwords), VolcengineOptions{clock_, std::nullopt}));
}

std::shared_ptr<StreamingAsrClient> CloudSpeechBackends::bailian_client_new(const creds::BailianAsrConfig& settings) {
    return std::make_shared<StreamingAdapter<BailianClient>>(BailianClient::create(settings, clock_));
}

TranscriptOrError CloudSpeechBackends::whisper_transcribe(const WhisperCompatibleSettings& settings,
                                                          std::stop_token stop) {
    WhisperClient client(settings);
    auto r = client.transcribe(stop);
    if (!r) {
        log::error("[whisper] transcription failed: {}", r.error().full_text());
        return std::unexpected(r.error().message());
    }
    return *r;
}

TranscriptOrError CloudSpeechBackends::mimo_transcribe(const creds::MimoAsrConfig& settings, const AudioBuffer& audio,
                                                 std::stop_token stop) {
    MimoClient client(settings);
    client.push(audio.bytes());
    auto r = client.transcribe(stop);
    if (!r) {
        log::error("[asr] MiMo transcription failed: {}", r.error().full_text());
        return std::unexpected(r.error().message());
    }
    return *r;
}

}  // namespace qm::asr

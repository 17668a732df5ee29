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
    VoidOrError connect() override {
        if (auto r = client_->connect(); !r) return std::unexpected(asr_error_message(r.error()));
        return {};
    }
    std::shared_ptr<AudioSink> sink() override { return client_; }
    VoidOrError finish() override {
        if (auto r = client_->finish(); !r) return std::unexpected(asr_error_message(r.error()));
        return {};
    }
    TextOrError await_final() override {
        auto r = client_->await_final();
        if (!r) return std::unexpected(asr_error_message(r.error()));
        return r->text;
    }
    void close() override {
        if constexpr (std::is_same_v<Client, VolcengineClient>) client_->close_audio();
        else client_->close();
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

TextOrError CloudSpeechBackends::whisper_transcribe(const WhisperCompatibleSettings& settings, std::stop_token stop) {
    WhisperClient client(settings);
    auto r = client.transcribe(stop);
    if (!r) {
        log::error("[whisper] transcription failed: {}", r.error().full_text());
        return std::unexpected(r.error().message());
    }
    return r->text;
}

TextOrError CloudSpeechBackends::mimo_transcribe(const creds::MimoAsrConfig& settings, const AudioBuffer& audio,
                                                 std::stop_token stop) {
    MimoClient client(settings);
    client.push(audio.bytes());
    auto r = client.transcribe(stop);
    if (!r) {
        log::error("[asr] MiMo transcription failed: {}", r.error().full_text());
        return std::unexpected(r.error().message());
    }
    return r->text;
}

}  // namespace qm::asr

#pragma once
// The cloud recognizers of this build behind the Coordinator's SpeechBackends: Volcengine and DashScope streaming
// sessions, MiMo and Whisper-compatible uploads. Failures reach the Coordinator as their user texts.
#include "asr/speech_backends.hpp"
#include "core/clock.hpp"

namespace qm::asr {

class CloudSpeechBackends final : public SpeechBackends {
public:
    explicit CloudSpeechBackends(std::shared_ptr<Clock> clock = {});
    std::shared_ptr<StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig& settings,
                                                              std::vector<vocab::HotwordEntry> hotwords) override;
    std::shared_ptr<StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig& settings) override;
    TranscriptOrError whisper_transcribe(const WhisperCompatibleSettings& settings, std::stop_token stop) override;
    TranscriptOrError mimo_transcribe(const creds::MimoAsrConfig& settings, const AudioBuffer& audio,
                                      std::stop_token stop) override;

private:
    std::shared_ptr<Clock> clock_;
};

}  // namespace qm::asr

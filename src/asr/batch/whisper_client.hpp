#pragma once
// The recognizer of the OpenAI-compatible transcription providers ("groq", "whisper", "zhipu", "openrouter",
// "siliconflow"): the audio collected during the dictation is uploaded at the end, in one request or in 30 s
// pieces, and the pieces' texts are joined.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "asr/asr_error.hpp"
#include "asr/batch/batch_support.hpp"
#include "asr/speech_backends.hpp"
#include "core/error.hpp"
#include "persistence/credentials/provider_settings.hpp"

namespace qm::asr {

Result<std::string> whisper_endpoint_url(std::string_view base);
std::string whisper_parse_verbose_response(const nlohmann::json& reply);

// The settings' audio buffer is the client's recording buffer.
class WhisperClient final : public recording::AudioSink {
public:
    explicit WhisperClient(WhisperCompatibleSettings settings) : settings_(std::move(settings)) {}
    void push(std::span<const std::uint8_t> pcm) override { settings_.audio->push(pcm); }
    Result<FinalTranscript> transcribe(std::stop_token cancel = {});

private:
    Result<std::string> send_piece(std::span<const std::uint8_t> pcm, std::stop_token cancel);
    WhisperCompatibleSettings settings_;
};

}  // namespace qm::asr

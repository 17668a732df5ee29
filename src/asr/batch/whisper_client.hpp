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
#include "core/error.hpp"
#include "persistence/credentials/provider_settings.hpp"

namespace qm::asr {

struct WhisperSettings {
    std::optional<std::uint64_t> chunk_ms;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::optional<std::string> prompt;
    bool verbose = false;
    bool json_body = false;
};

// The provider-dependent settings of one of the five identifiers.
WhisperSettings whisper_settings_for(std::string_view provider_id, const creds::WhisperAsrConfig& config,
                                     std::optional<std::string> prompt);

Result<std::string> whisper_endpoint_url(std::string_view base);
std::string whisper_parse_verbose_response(const nlohmann::json& reply);

class WhisperClient final : public recording::AudioSink {
public:
    explicit WhisperClient(WhisperSettings settings) : settings_(std::move(settings)) {}
    void push(std::span<const std::uint8_t> pcm) override { audio_.push(pcm); }
    Result<FinalTranscript> transcribe(std::stop_token cancel = {});
    const WhisperSettings& settings() const { return settings_; }

private:
    Result<std::string> send_piece(std::span<const std::uint8_t> pcm, std::stop_token cancel);
    WhisperSettings settings_;
    CollectedAudio audio_;
};

}  // namespace qm::asr

#pragma once
// The MiMo recognizer: the audio collected during the dictation is sent as chat completions with audio input, in
// pieces of at most 180 s, one request after another, and the answers are joined.
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "asr/asr_error.hpp"
#include "asr/batch/batch_support.hpp"
#include "core/error.hpp"
#include "persistence/credentials/provider_settings.hpp"

namespace qm::asr {

inline constexpr std::size_t kMimoPieceBytes = 5'760'000;

nlohmann::json mimo_build_request(const std::string& model, std::span<const std::uint8_t> wav);
Result<std::string> mimo_endpoint_url(std::string_view base);
std::string mimo_parse_response(const nlohmann::json& reply);

class MimoClient final : public recording::AudioSink {
public:
    explicit MimoClient(creds::MimoAsrConfig config) : config_(std::move(config)) {}
    void push(std::span<const std::uint8_t> pcm) override { audio_.push(pcm); }
    // Uploads the collected audio; the buffer is emptied only on success. A stop request abandons the request.
    Result<FinalTranscript> transcribe(std::stop_token cancel = {});

private:
    Result<std::string> send_piece(std::span<const std::uint8_t> pcm, std::stop_token cancel);
    creds::MimoAsrConfig config_;
    AudioBuffer audio_;
};

}  // namespace qm::asr

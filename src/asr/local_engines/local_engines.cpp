#include "asr/local_engines/local_engines.hpp"

#include "asr/foundry/foundry_catalog.hpp"

namespace qm::asr {

std::expected<std::shared_ptr<LocalStreamingSession>, std::string> UnavailableLocalEngines::start_sherpa_streaming(
    const std::string&, const std::optional<std::string>&, std::shared_ptr<SherpaOnnxRuntime>, TokenCallback) {
    return std::unexpected(std::string(kSherpaUnavailable));
}

TextOrError UnavailableLocalEngines::foundry_transcribe(const FoundryProvider&, Clock::Duration) {
    return std::unexpected(std::string(kFoundryUnavailable));
}

bool is_known_sherpa_alias(std::string_view alias) { return sherpa_model_spec(alias).has_value(); }

std::optional<std::string> parse_foundry_whisper_alias(std::string_view alias) {
    if (foundry::is_foundry_whisper_alias(alias)) return std::string(alias);
    return std::nullopt;
}

}  // namespace qm::asr

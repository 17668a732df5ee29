#include "asr/local/local_engines.hpp"

#include <array>

namespace qm::asr {

std::expected<std::shared_ptr<LocalStreamingSession>, std::string> UnavailableLocalEngines::start_sherpa_streaming(
    const std::string&, const std::optional<std::string>&, std::shared_ptr<SherpaOnnxRuntime>, TokenCallback) {
    return std::unexpected(std::string(kSherpaUnavailable));
}

TextOrError UnavailableLocalEngines::foundry_transcribe(const FoundryProvider&, Clock::Duration, std::stop_token) {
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

}  // namespace qm::asr

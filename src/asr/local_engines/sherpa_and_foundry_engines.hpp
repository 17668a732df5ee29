#pragma once
// The local engines of this build: sherpa-onnx on the library linked into the program, Foundry Local on the
// runtime it provisions and loads (src/asr/foundry).
#include "asr/local_engines/local_engines.hpp"

namespace qm::asr {

class SherpaAndFoundryEngines final : public LocalEngines {
public:
    std::expected<std::shared_ptr<LocalStreamingSession>, std::string> start_sherpa_streaming(
        const std::string& model_alias, const std::optional<std::string>& language,
        std::shared_ptr<SherpaOnnxRuntime> runtime, TokenCallback on_token) override;
    void release_sherpa_model(std::shared_ptr<SherpaOnnxRuntime> runtime) override;
    TextOrError foundry_transcribe(const FoundryProvider& provider, Clock::Duration limit) override;
    TextStatus release_foundry_model(std::shared_ptr<FoundryLocalRuntime> runtime) override;
    bool foundry_available() const override { return true; }
};

}  // namespace qm::asr

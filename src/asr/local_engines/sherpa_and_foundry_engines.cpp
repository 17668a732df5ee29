#include "asr/local_engines/sherpa_and_foundry_engines.hpp"

#include "asr/foundry/foundry_provider.hpp"
#include "asr/sherpa/sherpa_session.hpp"

namespace qm::asr {

namespace {

// The session's audio feed as the recorder sees it.
class SherpaSink final : public AudioSink {
public:
    explicit SherpaSink(std::weak_ptr<SherpaSession> session) : session_(std::move(session)) {}
    void push(std::span<const std::uint8_t> pcm) override {
        if (auto s = session_.lock()) s->push(pcm);
    }

private:
    std::weak_ptr<SherpaSession> session_;
};

class SherpaLocalSession final : public LocalStreamingSession {
public:
    explicit SherpaLocalSession(std::shared_ptr<SherpaSession> session)
        : session_(std::move(session)), sink_(std::make_shared<SherpaSink>(session_)) {}
    std::shared_ptr<AudioSink> sink() override { return sink_; }
    TextOrError transcribe(Clock::Duration limit) override {
        auto r = session_->transcribe(limit);
        if (!r) return std::unexpected(r.error());
        return std::move(r->text);
    }
    void stop() override { session_->stop(); }

private:
    std::shared_ptr<SherpaSession> session_;
    std::shared_ptr<AudioSink> sink_;
};

}  // namespace

std::expected<std::shared_ptr<LocalStreamingSession>, std::string> SherpaAndFoundryEngines::start_sherpa_streaming(
    const std::string& model_alias, const std::optional<std::string>& language,
    std::shared_ptr<SherpaOnnxRuntime> runtime, TokenCallback on_token) {
    if (!runtime) return std::unexpected(std::string("sherpa-onnx runtime is not available"));
    auto session = SherpaSession::start(std::move(runtime), model_alias, language, std::move(on_token));
    if (!session) return std::unexpected(session.error());
    return std::make_shared<SherpaLocalSession>(std::move(*session));
}

void SherpaAndFoundryEngines::release_sherpa_model(std::shared_ptr<SherpaOnnxRuntime> runtime) {
    if (runtime) asr::release_sherpa_model(*runtime);
}

TextOrError SherpaAndFoundryEngines::foundry_transcribe(const FoundryProvider& provider, Clock::Duration limit) {
    auto transcript = foundry::foundry_transcribe(provider, limit);
    if (!transcript) return std::unexpected(transcript.error().full_text());
    return std::move(transcript->text);
}

TextStatus SherpaAndFoundryEngines::release_foundry_model(std::shared_ptr<FoundryLocalRuntime> runtime) {
    if (!runtime) return {};
    if (auto released = asr::release_foundry_model(*runtime); !released)
        return std::unexpected(released.error().full_text());
    return {};
}

}  // namespace qm::asr

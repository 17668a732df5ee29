#include "asr/local/local_engines.hpp"

#include <array>

#include "asr/foundry/foundry_catalog.hpp"
#include "asr/foundry/foundry_provider.hpp"
#include "asr/local/sherpa_session.hpp"

namespace qm::asr {

std::expected<std::shared_ptr<LocalStreamingSession>, std::string> UnavailableLocalEngines::start_sherpa_streaming(
    const std::string&, const std::optional<std::string>&, std::shared_ptr<SherpaOnnxRuntime>, TokenCallback) {
    return std::unexpected(std::string(kSherpaUnavailable));
}

TextOrError UnavailableLocalEngines::foundry_transcribe(const FoundryProvider&, Clock::Duration, std::stop_token) {
    return std::unexpected(std::string(kFoundryUnavailable));
}

bool is_known_sherpa_alias(std::string_view alias) { return sherpa_model_spec(alias).has_value(); }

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
        return std::move(r->first);
    }
    void stop() override { session_->stop(); }

private:
    std::shared_ptr<SherpaSession> session_;
    std::shared_ptr<AudioSink> sink_;
};

}  // namespace

std::expected<std::shared_ptr<LocalStreamingSession>, std::string> SherpaLocalEngines::start_sherpa_streaming(
    const std::string& model_alias, const std::optional<std::string>& language,
    std::shared_ptr<SherpaOnnxRuntime> runtime, TokenCallback on_token) {
    if (!runtime) return std::unexpected(std::string("sherpa-onnx runtime is not available"));
    auto session = SherpaSession::start(std::move(runtime), model_alias, language, std::move(on_token));
    if (!session) return std::unexpected(session.error());
    return std::make_shared<SherpaLocalSession>(std::move(*session));
}

void SherpaLocalEngines::release_sherpa_model(std::shared_ptr<SherpaOnnxRuntime> runtime) {
    if (runtime) asr::release_sherpa_model(*runtime);
}

TextOrError SherpaLocalEngines::foundry_transcribe(const FoundryProvider& provider, Clock::Duration limit,
                                                   std::stop_token) {
    auto transcript = foundry::foundry_transcribe(provider, limit);
    if (!transcript) return std::unexpected(transcript.error().full_text());
    return std::move(transcript->text);
}

VoidOrError SherpaLocalEngines::release_foundry_model(std::shared_ptr<FoundryLocalRuntime> runtime) {
    if (!runtime) return {};
    if (auto released = asr::release_foundry_model(*runtime); !released)
        return std::unexpected(released.error().full_text());
    return {};
}

std::optional<std::string> parse_foundry_whisper_alias(std::string_view alias) {
    if (foundry::is_foundry_whisper_alias(alias)) return std::string(alias);
    return std::nullopt;
}

}  // namespace qm::asr

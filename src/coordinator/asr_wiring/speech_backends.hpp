#pragma once
// The recognizers the core opens: the streaming cloud sessions (Volcengine, Bailian), the batch cloud clients
// (Whisper-compatible, MiMo) and the two local engines (sherpa-onnx, Foundry Local). Audio capture and cloud
// recognition, local recognition and Foundry Local provide the real ones through SpeechBackends; the
// implementation here reports each recognizer as missing from this build.
//
// Audio is 16 kHz mono signed 16-bit little-endian PCM, handed over as bytes.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "persistence/credentials/provider_settings.hpp"
#include "persistence/dictionary/hotword_lists.hpp"

namespace qm::asr {
class SherpaOnnxRuntime;
class FoundryLocalRuntime;
}  // namespace qm::asr

namespace qm::coord {

using TextOrError = std::expected<std::string, std::string>;
using VoidOrError = std::expected<void, std::string>;

class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void push(std::span<const std::uint8_t> pcm) = 0;
};

// An audio buffer: a byte vector under its own mutex; a push appends the chunk.
class AudioBuffer final : public AudioSink {
public:
    void push(std::span<const std::uint8_t> pcm) override;
    std::vector<std::uint8_t> bytes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;
};

// A streaming cloud session, constructed unconnected. connect, finish and await_final block; close ends the
// session and makes a call still blocked in any of them return with an error.
class StreamingAsrClient {
public:
    virtual ~StreamingAsrClient() = default;
    virtual VoidOrError connect() = 0;
    // The sink that sends audio to the service (valid after a successful connect).
    virtual std::shared_ptr<AudioSink> sink() = 0;
    virtual VoidOrError finish() = 0;
    virtual TextOrError await_final() = 0;
    virtual void close() = 0;
};

// A started local sherpa-onnx session.
class LocalStreamingSession {
public:
    virtual ~LocalStreamingSession() = default;
    virtual std::shared_ptr<AudioSink> sink() = 0;
    // Finishes and returns the text; the engine applies the limit itself and reports its own time-out text.
    virtual TextOrError transcribe(Clock::Duration limit) = 0;
};

// The settings of a Whisper-compatible client for one provider identifier.
struct WhisperCompatibleSettings {
    std::optional<std::uint32_t> chunk_limit_ms;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::optional<std::string> prompt;
    bool verbose = false;
    bool json_audio = false;
    std::shared_ptr<AudioBuffer> audio = std::make_shared<AudioBuffer>();
};

struct FoundryProvider {
    std::shared_ptr<asr::FoundryLocalRuntime> runtime;
    std::string model_alias;
    std::string runtime_source;
    std::optional<std::string> language;
    std::shared_ptr<AudioBuffer> audio = std::make_shared<AudioBuffer>();
};

using TokenCallback = std::function<void(std::string token)>;

class SpeechBackends {
public:
    virtual ~SpeechBackends() = default;
    virtual std::shared_ptr<StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig& settings,
                                                                      std::vector<vocab::HotwordEntry> hotwords) = 0;
    virtual std::shared_ptr<StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig& settings) = 0;
    // Batch clients: upload the buffered audio and wait for the reply; a stop request abandons the call.
    virtual TextOrError whisper_transcribe(const WhisperCompatibleSettings& settings, std::stop_token stop) = 0;
    virtual TextOrError mimo_transcribe(const creds::MimoAsrConfig& settings, const AudioBuffer& audio,
                                        std::stop_token stop) = 0;
    // Local engines.
    virtual std::expected<std::shared_ptr<LocalStreamingSession>, std::string> start_sherpa_streaming(
        const std::string& model_alias, const std::optional<std::string>& language,
        std::shared_ptr<asr::SherpaOnnxRuntime> runtime, TokenCallback on_token) = 0;
    virtual void release_sherpa_model(std::shared_ptr<asr::SherpaOnnxRuntime> runtime) = 0;
    virtual TextOrError foundry_transcribe(const FoundryProvider& provider, Clock::Duration limit,
                                           std::stop_token stop) = 0;
    virtual VoidOrError release_foundry_model(std::shared_ptr<asr::FoundryLocalRuntime> runtime) = 0;
};

inline constexpr std::string_view kVolcengineUnavailable = "Volcengine speech client is not available in this build";
inline constexpr std::string_view kBailianUnavailable = "Bailian speech client is not available in this build";
inline constexpr std::string_view kWhisperUnavailable =
    "Whisper-compatible speech client is not available in this build";
inline constexpr std::string_view kMimoUnavailable = "MiMo speech client is not available in this build";
inline constexpr std::string_view kSherpaUnavailable = "sherpa-onnx engine is not available in this build";
inline constexpr std::string_view kFoundryUnavailable = "Foundry Local engine is not available in this build";

// The recognizers of this build: none. Each opening succeeds (the clients are constructed lazily in the real
// subsystem too) and each connect or transcription fails with the text above.
class UnavailableSpeechBackends final : public SpeechBackends {
public:
    std::shared_ptr<StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig&,
                                                              std::vector<vocab::HotwordEntry>) override;
    std::shared_ptr<StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig&) override;
    TextOrError whisper_transcribe(const WhisperCompatibleSettings&, std::stop_token) override;
    TextOrError mimo_transcribe(const creds::MimoAsrConfig&, const AudioBuffer&, std::stop_token) override;
    std::expected<std::shared_ptr<LocalStreamingSession>, std::string> start_sherpa_streaming(
        const std::string&, const std::optional<std::string>&, std::shared_ptr<asr::SherpaOnnxRuntime>,
        TokenCallback) override;
    void release_sherpa_model(std::shared_ptr<asr::SherpaOnnxRuntime>) override {}
    TextOrError foundry_transcribe(const FoundryProvider&, Clock::Duration, std::stop_token) override;
    VoidOrError release_foundry_model(std::shared_ptr<asr::FoundryLocalRuntime>) override { return {}; }
};

// The catalog aliases of the local engines.
bool is_known_sherpa_alias(std::string_view alias);
// One of "whisper-small", "whisper-medium", "whisper-large-v3-turbo", "whisper-base", "whisper-tiny", or none.
std::optional<std::string> parse_foundry_whisper_alias(std::string_view alias);

}  // namespace qm::coord

#pragma once
// The local recognition engines (sherpa-onnx, Foundry Local) as the Coordinator sees them: their runtimes and
// model-download managers as the program shares them, what the Coordinator calls on them, and the default of a
// build without them. The engines of this build are in sherpa_and_foundry_engines.hpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/audio_buffer.hpp"
#include "asr/foundry/foundry_runtime.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace qm::asr {

using qm::TextOrError;

// The managers of the model downloads (asr/model_downloads/model_downloads.hpp).
class DownloadManager;
class SherpaDownloadManager;

// A started local sherpa-onnx session.
class LocalStreamingSession {
public:
    virtual ~LocalStreamingSession() = default;
    virtual std::shared_ptr<AudioSink> sink() = 0;
    // Finishes and returns the text; the engine applies the limit itself and reports its own time-out text.
    virtual TextOrError transcribe(Clock::Duration limit) = 0;
    // Stops the streaming worker: later audio is dropped and no further token is reported.
    virtual void stop() = 0;
};

// One Foundry Local session: its buffered audio and the model it transcribes with.
struct FoundryProvider {
    std::shared_ptr<FoundryLocalRuntime> runtime;
    std::string model_alias;
    std::string runtime_source;
    std::optional<std::string> language;
    std::shared_ptr<AudioBuffer> audio = std::make_shared<AudioBuffer>();
    // Shared by every copy of the record: closing the session requests the stop, and a transcription that is
    // running then gives up its result.
    std::stop_source stop;
};

using TokenCallback = std::function<void(std::string token)>;

class LocalEngines {
public:
    virtual ~LocalEngines() = default;
    virtual std::expected<std::shared_ptr<LocalStreamingSession>, std::string> start_sherpa_streaming(
        const std::string& model_alias, const std::optional<std::string>& language,
        std::shared_ptr<SherpaOnnxRuntime> runtime, TokenCallback on_token) = 0;
    virtual void release_sherpa_model(std::shared_ptr<SherpaOnnxRuntime> runtime) = 0;
    // Transcribes the session's audio under `limit`; a stop of the session meanwhile cancels the result.
    virtual TextOrError foundry_transcribe(const FoundryProvider& provider, Clock::Duration limit) = 0;
    virtual TextStatus release_foundry_model(std::shared_ptr<FoundryLocalRuntime> runtime) = 0;
    // Whether Foundry Local transcription can run at all: asked before a recording starts, so that the user does
    // not speak only to learn at the end that nothing can transcribe it.
    virtual bool foundry_available() const = 0;
};

inline constexpr std::string_view kSherpaUnavailable = "sherpa-onnx engine is not available in this build";
inline constexpr std::string_view kFoundryUnavailable = "Foundry Local engine is not available in this build";

class UnavailableLocalEngines final : public LocalEngines {
public:
    std::expected<std::shared_ptr<LocalStreamingSession>, std::string> start_sherpa_streaming(
        const std::string&, const std::optional<std::string>&, std::shared_ptr<SherpaOnnxRuntime>,
        TokenCallback) override;
    void release_sherpa_model(std::shared_ptr<SherpaOnnxRuntime>) override {}
    TextOrError foundry_transcribe(const FoundryProvider&, Clock::Duration) override;
    TextStatus release_foundry_model(std::shared_ptr<FoundryLocalRuntime>) override { return {}; }
    bool foundry_available() const override { return false; }
};

// The catalog aliases of the local engines.
bool is_known_sherpa_alias(std::string_view alias);
// One of "whisper-small", "whisper-medium", "whisper-large-v3-turbo", "whisper-base", "whisper-tiny", or none.
std::optional<std::string> parse_foundry_whisper_alias(std::string_view alias);

}  // namespace qm::asr

#pragma once
// The cloud recognizers: the streaming sessions (Volcengine, Bailian) and the batch clients (Whisper-compatible,
// MiMo), and the default of a build without them, which reports each recognizer as missing.
//
// Audio is 16 kHz mono signed 16-bit little-endian PCM, handed over as bytes.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/asr_error.hpp"
#include "asr/audio_buffer.hpp"
#include "core/error.hpp"
#include "persistence/credentials/provider_settings.hpp"
#include "persistence/dictionary/hotword_lists.hpp"

namespace qm::asr {

using qm::TextOrError;
using TranscriptOrError = TextResult<FinalTranscript>;

// A streaming cloud session, constructed unconnected. connect, finish and await_final block; close ends the
// session and makes a call still blocked in any of them return with an error. Failures keep their kind, so
// callers can show the user text of each (asr_error_message).
class StreamingAsrClient {
public:
    using TranscriptListener = std::function<void(const std::string& piece)>;
    virtual ~StreamingAsrClient() = default;
    // Opens the session; a stop request on `stop` (the session's start stop) ends the connect wherever it stands,
    // one that came before it began included.
    virtual std::expected<void, AsrError> connect(std::stop_token stop = {}) = 0;
    // The sink that sends audio to the service (valid after a successful connect).
    virtual std::shared_ptr<AudioSink> sink() = 0;
    virtual std::expected<void, AsrError> finish() = 0;
    virtual std::expected<FinalTranscript, AsrError> await_final() = 0;
    virtual void close() = 0;
    // Called with each piece by which the running partial transcript grows. Only sessions that report partial
    // text call it; the default keeps nothing.
    virtual void set_transcript_listener(TranscriptListener listener) { (void)listener; }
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

class SpeechBackends {
public:
    virtual ~SpeechBackends() = default;
    virtual std::shared_ptr<StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig& settings,
                                                                      std::vector<vocab::HotwordEntry> hotwords) = 0;
    virtual std::shared_ptr<StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig& settings) = 0;
    // Batch clients: upload the buffered audio and wait for the reply; a stop request abandons the call.
    virtual TranscriptOrError whisper_transcribe(const WhisperCompatibleSettings& settings, std::stop_token stop) = 0;
    virtual TranscriptOrError mimo_transcribe(const creds::MimoAsrConfig& settings, const AudioBuffer& audio,
                                              std::stop_token stop) = 0;
};

inline constexpr std::string_view kVolcengineUnavailable = "Volcengine speech client is not available in this build";
inline constexpr std::string_view kBailianUnavailable = "Bailian speech client is not available in this build";
inline constexpr std::string_view kWhisperUnavailable =
    "Whisper-compatible speech client is not available in this build";
inline constexpr std::string_view kMimoUnavailable = "MiMo speech client is not available in this build";

// A build without cloud recognizers: each opening succeeds (clients connect lazily) and each connect or
// transcription fails with the text above.
class UnavailableSpeechBackends final : public SpeechBackends {
public:
    std::shared_ptr<StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig&,
                                                              std::vector<vocab::HotwordEntry>) override;
    std::shared_ptr<StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig&) override;
    TranscriptOrError whisper_transcribe(const WhisperCompatibleSettings&, std::stop_token) override;
    TranscriptOrError mimo_transcribe(const creds::MimoAsrConfig&, const AudioBuffer&, std::stop_token) override;
};

}  // namespace qm::asr

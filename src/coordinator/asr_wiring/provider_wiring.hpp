#pragma once
// From the active speech-provider identifier to an opened recognizer that audio can be pushed into: used by the
// QA voice session and by re-transcription. Also the connect-and-flush of the streaming cloud providers, the
// hot-word prompt of the Whisper-compatible providers, the delayed release of a local model, and the token event
// of local recognition.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coordinator/asr_wiring/pending_audio.hpp"
#include "asr/speech_backends.hpp"
#include "asr/local_engines/local_engines.hpp"
#include "coordinator/session_state.hpp"
#include "core/error.hpp"
#include "framework/app.hpp"

namespace qm::coord {

class Coordinator;

inline constexpr std::string_view kProviderVolcengine = "volcengine";
inline constexpr std::string_view kProviderBailian = "bailian";
inline constexpr std::string_view kProviderMimo = "xiaomi-mimo-asr";
inline constexpr std::string_view kProviderSherpa = "sherpa-onnx-local";
inline constexpr std::string_view kProviderFoundry = "foundry-local-whisper";
inline constexpr std::string_view kProviderLocalQwen3 = "local-qwen3";
inline constexpr std::string_view kProviderAppleSpeech = "apple-speech";

// Exactly "groq", "zhipu", "whisper", "openrouter", "siliconflow" (case-sensitive, untrimmed).
bool is_openai_transcription_provider(std::string_view id);
// Exactly "groq" and "whisper".
bool is_groq_or_whisper_provider(std::string_view id);

struct VolcengineProvider {
    std::shared_ptr<StreamingAsrClient> client;
    std::shared_ptr<PendingAudioBuffer> pending = std::make_shared<PendingAudioBuffer>();
};
struct BailianProvider {
    std::shared_ptr<StreamingAsrClient> client;
    std::shared_ptr<PendingAudioBuffer> pending = std::make_shared<PendingAudioBuffer>();
};
struct MimoProvider {
    creds::MimoAsrConfig settings;
    std::shared_ptr<AudioBuffer> audio = std::make_shared<AudioBuffer>();
};
struct WhisperCompatibleProvider {
    std::string provider_id;
    WhisperCompatibleSettings settings;
};
struct FoundryLocalProvider {
    FoundryProvider provider;
};
struct SherpaLocalProvider {
    std::shared_ptr<LocalStreamingSession> session;
};

using OpenedAsrProvider = std::variant<VolcengineProvider, BailianProvider, MimoProvider, WhisperCompatibleProvider,
                                       FoundryLocalProvider, SherpaLocalProvider>;

// The kind under which a dictation's speech session is stored and closed.
enum class AsrSessionKind : std::uint8_t {
    VolcengineStreaming = 0,
    WhisperCompatibleBatch = 1,
    MimoBatch = 2,
    BailianStreaming = 3,
    FoundryLocalWhisper = 4,
    SherpaOnnxStreaming = 5,
};
AsrSessionKind asr_session_kind(const OpenedAsrProvider& provider);
// Ends the session by its kind: a streaming session's audio queue or connection is closed, a batch or Foundry
// session's buffered audio is dropped, a local streaming worker is stopped.
void close_asr_session(OpenedAsrProvider& provider);

// "Volcengine", "Bailian", "MiMo", "WhisperCompatible", "FoundryLocal", "SherpaLocal".
std::string_view opened_provider_kind(const OpenedAsrProvider& provider);
// Where pushed audio goes.
std::shared_ptr<AudioSink> provider_sink(const OpenedAsrProvider& provider);

// The settings of the Whisper-compatible client for one of the five identifiers (without the prompt).
WhisperCompatibleSettings whisper_settings_for(std::string_view id, const creds::WhisperAsrConfig& config);

// The local sherpa-onnx model a session of the local provider uses: the one chosen in the settings when the catalog
// knows it, else the default model.
std::string chosen_sherpa_alias(const Coordinator& c);

// Opens the recognizer of `provider_id` (exact match; anything unknown is Volcengine). Only the local sherpa
// session start can fail: "sherpa-onnx init failed: " + the engine's text.
TextResult<OpenedAsrProvider> open_asr_provider(Coordinator& c, const std::string& provider_id);

// Connects a streaming cloud provider and attaches it to its pending buffer; none when ready, else the error
// text (the audio stays queued). Other providers are ready at once.
std::optional<std::string> flush_deferred_qa_audio(OpenedAsrProvider& provider);

// The first phrases (trimmed, blank ones skipped) whose joined length stays below 240 characters, joined with ", "
// and closed with "."; none when no phrase fits.
std::optional<std::string> join_hotword_prompt(const std::vector<std::string>& phrases);

enum class ReleaseKind { Dictation, Qa };
struct ReleaseOwner {
    ReleaseKind kind = ReleaseKind::Dictation;
    SessionId session_id;
};

// After the keep-loaded time, releases the local model unless a newer session of that kind has begun.
void schedule_sherpa_release(Coordinator& c, ReleaseOwner owner);
void schedule_foundry_release(Coordinator& c, ReleaseOwner owner);

// Emits "local-asr-token" with the token as a JSON string to every window; a failure is logged and dropped.
void emit_local_asr_token(const framework::AppHandle& app, const std::string& token);

// A callback that runs at most once and frees what it holds afterwards.
template <class F>
class CallOnce {
public:
    explicit CallOnce(F f) : f_(std::move(f)) {}
    template <class... Args>
    void operator()(Args&&... args) {
        if (!f_) return;
        auto f = std::move(*f_);
        f_.reset();
        f(std::forward<Args>(args)...);
    }

private:
    std::optional<F> f_;
};

}  // namespace qm::coord

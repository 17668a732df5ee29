#pragma once
// The polish flow: one request to the active provider's client under a 75-second limit, with the raw transcript
// kept on any failure; the combined polish-and-translate request with its marker split and plain-translation
// fallback; and the streamed polish that hands each delta to the typer as it arrives.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "polish/codex_client.hpp"
#include "polish/delta_channel.hpp"
#include "polish/llm_client.hpp"
#include "polish/llm_gemini.hpp"
#include "polish/polish_request.hpp"
#include "polish/polish_services.hpp"
#include "persistence/credentials/provider_settings.hpp"

namespace qm::polish {

inline constexpr std::chrono::seconds kPolishTimeLimit{75};
inline constexpr std::string_view kPolishTimedOut = "AI 处理超过 75 秒，已自动停止。请检查网络后重试。";
inline constexpr std::string_view kEmptyPolishAnswer = "清理后的回答为空";

// The request as the clients take it.
PolishInputs polish_inputs(const PolishRequest& request);

// The provider settings the flow runs on: read from the credentials by default; tests may replace them.
struct ProviderSource {
    std::function<std::string()> active_llm_provider_id;
    std::function<TextResult<GeminiSettings>()> gemini_llm_config;
    // LlmSettings or CodexSettings, with their clients attached.
    std::function<TextResult<std::variant<LlmSettings, CodexSettings>>(bool thinking)> wechat_reply_llm_config;
};
// The credential-backed source.
ProviderSource credential_provider_source();

struct FlowContext {
    std::shared_ptr<Clock> clock;  // the real clock when empty
    ProviderSource providers;      // the credential-backed source when empty
};
// The context's providers, each one left empty taken from the credential-backed source.
ProviderSource provider_source_of(const FlowContext& ctx);

TextOrError polish_with_style_pack(const PolishRequest& request, const FlowContext& ctx = {},
                                   const CallContext& call = {});
PolishOutcome polish_with_timeout(const PolishRequest& request, const FlowContext& ctx = {});
TextOrError translate_transcript(std::string_view raw_transcript, std::string_view target, const PremiseInputs& premise,
                                 bool thinking, const FlowContext& ctx = {}, std::stop_token cancel = {});
TranslationOutcome polish_and_translate(const PolishRequest& request, std::string_view target,
                                        const FlowContext& ctx = {});
// (polished source, translation), or nothing when the translation marker is missing or followed by nothing.
std::optional<std::pair<std::optional<std::string>, std::string>> split_polish_translation(std::string_view answer);

// Streams the polish of an OpenAI-compatible provider; every path closes `deltas` before returning.
// `cancel_requested` is read before each chunk of the stream.
StreamingPolishOutcome streaming_polish(const std::shared_ptr<DeltaChannel>& deltas, const PolishRequest& request,
                                        const std::function<bool()>& cancel_requested, const FlowContext& ctx = {});
std::expected<std::string, LlmError> stream_polish_completion(const LlmSettings& settings,
                                                              const std::vector<ChatMessage>& messages,
                                                              DeltaChannel& deltas,
                                                              const std::function<bool()>& cancel_requested,
                                                              const CallContext& call = {});

// Binding of the credential records to the clients' settings (the HTTP client attached from the cache).
LlmSettings bind_llm_client(const creds::LlmProviderSettings& settings);
CodexSettings bind_codex_client(const creds::CodexProviderSettings& settings);

}  // namespace qm::polish

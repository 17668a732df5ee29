#pragma once
// Complete settings of a cloud speech or language-model provider, built afresh at each opening: vault values
// first, then the WECHAT_REPLY_ASSISTANT_ configuration names (environment, .env), then built-in defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "persistence/credentials/creds_record.hpp"

namespace qm::creds {

struct MimoAsrConfig {
    std::string api_key;
    std::string base_url;
    std::string model;
};

struct VolcengineAsrConfig {
    std::string app_key;
    std::string access_key;
    std::string resource_id;
};

struct GeminiLlmConfig {
    std::string api_key;
    std::string model;
    std::string base_url;
};

struct BailianAsrConfig {
    std::string api_key;
    std::string url;
    std::string model;
    std::optional<std::string> vocabulary_id;
};

struct WhisperAsrConfig {
    std::string api_key;
    std::string base_url;
    std::string model;
};

// The settings an OpenAI-compatible language-model client is opened with (the polishing clients bind them to
// their shared HTTP client).
struct LlmProviderSettings {
    std::string provider_id;
    std::string label;
    std::string base_url;
    std::string api_key;
    std::string model;
    HeaderMap extra_headers;
    std::uint64_t timeout_secs = 30;
    float temperature = 0.3f;
    bool thinking_enabled = false;
};

// The settings of the ChatGPT-backend (Codex sign-in) client.
struct CodexProviderSettings {
    std::string base_url;
    std::string model;
    std::string reasoning_effort;
    std::string reasoning_summary;
    std::uint64_t timeout_secs = 30;
};

// Which client to open: OpenAI-compatible or Codex.
using LlmClientSettings = std::variant<LlmProviderSettings, CodexProviderSettings>;

inline constexpr std::string_view kApiKeyEmpty = "API Key 为空";

MimoAsrConfig mimo_asr_config();
VolcengineAsrConfig volcengine_asr_config();
BailianAsrConfig bailian_asr_config();
WhisperAsrConfig whisper_asr_config();
bool is_openrouter_or_zhipu(std::string_view provider_id);
// Error "API Key 为空" when no key that is not blank is stored.
Result<GeminiLlmConfig> gemini_llm_config();
// Error "API Key 为空" when neither a base nor a key is configured anywhere.
Result<LlmClientSettings> wechat_reply_llm_config(bool thinking);

// Trimmed; an empty text or one beginning with "Speech_Recognition_Seed_streaming" becomes
// "volc.seedasr.sauc.duration".
std::string normalize_volcengine_resource_id(std::string_view id);
// The Codex client defaults for a model (normalised: trimmed, the part after the last "/").
CodexProviderSettings codex_oauth_provider_defaults(std::string_view model);

}  // namespace qm::creds

#include "persistence/credentials/provider_settings.hpp"

#include "core/text.hpp"
#include "persistence/credentials/config_lookup.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "persistence/credentials/provider_endpoints.hpp"

namespace qm::creds {

namespace {
constexpr std::string_view kMimoDefaultAsrModel = "mimo-v2.5-asr";
constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";
constexpr std::string_view kBailianDefaultModel = "fun-asr-realtime";
constexpr std::string_view kWhisperDefaultModel = "whisper-1";
constexpr std::string_view kCodexDefaultModel = "gpt-5.3-codex-spark";
constexpr std::string_view kCodexBaseUrl = "https://chatgpt.com/backend-api";
constexpr std::string_view kLlmLabel = "Quillmate LLM";

bool blank(std::string_view s) { return text::trim(s).empty(); }

// The stored value when present and not blank.
std::optional<std::string> not_blank(std::optional<std::string> v) {
    if (v && !blank(*v)) return v;
    return std::nullopt;
}
// The stored value when present and not empty.
std::optional<std::string> not_empty(std::optional<std::string> v) {
    if (v && !v->empty()) return v;
    return std::nullopt;
}

void strip_trailing(std::string& s, std::string_view suffix) {
    while (!suffix.empty() && s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}
}  // namespace

std::string normalize_volcengine_resource_id(std::string_view id) {
    std::string_view t = text::trim(id);
    if (t.empty() || t.starts_with("Speech_Recognition_Seed_streaming"))
        return std::string(kVolcengineDefaultResourceId);
    return std::string(t);
}

CodexProviderSettings codex_oauth_provider_defaults(std::string_view model) {
    std::string_view m = text::trim(model);
    if (auto slash = m.rfind('/'); slash != std::string_view::npos) m = text::trim(m.substr(slash + 1));
    CodexProviderSettings s;
    s.base_url = std::string(kCodexBaseUrl);
    s.model = m.empty() ? std::string(kCodexDefaultModel) : std::string(m);
    s.reasoning_effort = "medium";
    s.reasoning_summary = "medium";
    s.timeout_secs = 30;
    return s;
}

MimoAsrConfig mimo_asr_config() {
    MimoAsrConfig c;
    c.api_key = read_credential_value(CredentialKey::AsrApiKey).value_or("");
    c.base_url =
        not_blank(read_credential_value(CredentialKey::AsrEndpoint)).value_or(std::string(kMimoDefaultBaseUrl));
    c.model = not_blank(read_credential_value(CredentialKey::AsrModel)).value_or(std::string(kMimoDefaultAsrModel));
    return c;
}

VolcengineAsrConfig volcengine_asr_config() {
    VolcengineAsrConfig c;
    auto app = not_blank(read_credential_value(CredentialKey::VolcengineAppKey));
    if (!app) app = lookup_config_value("WECHAT_REPLY_ASSISTANT_STREAMING_ASR_APP_ID");
    c.app_key = app.value_or("");
    auto access = not_blank(read_credential_value(CredentialKey::VolcengineAccessKey));
    if (!access) access = lookup_config_value("WECHAT_REPLY_ASSISTANT_STREAMING_ASR_ACCESS_TOKEN");
    c.access_key = access.value_or("");
    auto resource = not_empty(read_credential_value(CredentialKey::VolcengineResourceId));
    if (!resource) resource = lookup_config_value("WECHAT_REPLY_ASSISTANT_STREAMING_ASR_RESOURCE_ID");
    c.resource_id = normalize_volcengine_resource_id(resource.value_or(std::string(kVolcengineDefaultResourceId)));
    return c;
}

BailianAsrConfig bailian_asr_config() {
    BailianAsrConfig c;
    c.api_key = read_credential_value(CredentialKey::AsrApiKey).value_or("");
    c.url = not_blank(read_credential_value(CredentialKey::AsrEndpoint)).value_or(std::string(kDashScopeRealtimeUrl));
    c.model = not_blank(read_credential_value(CredentialKey::AsrModel)).value_or(std::string(kBailianDefaultModel));
    c.vocabulary_id = not_blank(read_credential_value(CredentialKey::AsrVocabularyId));
    return c;
}

WhisperAsrConfig whisper_asr_config() {
    WhisperAsrConfig c;
    c.api_key = read_credential_value(CredentialKey::AsrApiKey).value_or("");
    c.base_url = read_credential_value(CredentialKey::AsrEndpoint).value_or("");
    c.model = not_empty(read_credential_value(CredentialKey::AsrModel)).value_or(std::string(kWhisperDefaultModel));
    return c;
}

bool is_openrouter_or_zhipu(std::string_view provider_id) {
    return provider_id == "openrouter" || provider_id == "zhipu";
}

Result<GeminiLlmConfig> gemini_llm_config() {
    std::string key = read_credential_value(CredentialKey::ArkApiKey).value_or("");
    std::string model =
        not_blank(read_credential_value(CredentialKey::ArkModelId)).value_or(std::string(kGeminiDefaultModel));
    std::string base =
        not_blank(read_credential_value(CredentialKey::ArkEndpoint)).value_or(std::string(kGeminiDefaultBaseUrl));
    if (blank(key)) return fail(std::string(kApiKeyEmpty));
    strip_trailing(base, "/");
    return GeminiLlmConfig{std::move(key), std::move(model), std::move(base)};
}

Result<LlmClientSettings> wechat_reply_llm_config(bool thinking) {
    std::string provider = active_llm_provider_id();
    std::optional<std::string> model = not_blank(read_credential_value(CredentialKey::ArkModelId));
    if (provider == "codex_oauth") {
        CodexProviderSettings settings = codex_oauth_provider_defaults(model.value_or(std::string(kCodexDefaultModel)));
        settings.reasoning_effort = thinking ? "medium" : "low";
        return LlmClientSettings{std::move(settings)};
    }
    auto key = not_blank(read_credential_value(CredentialKey::ArkApiKey));
    if (!key) key = lookup_config_value("WECHAT_REPLY_ASSISTANT_API_KEY");
    std::string api_key = key.value_or("");
    if (!model) model = lookup_config_value("WECHAT_REPLY_ASSISTANT_MODEL");
    if (!model) model = std::string(kArkDefaultModel);
    auto base = not_empty(read_credential_value(CredentialKey::ArkEndpoint));
    if (!base) base = lookup_config_value("WECHAT_REPLY_ASSISTANT_API_BASE");
    if (!base && blank(api_key)) return fail(std::string(kApiKeyEmpty));
    std::string base_url = base.value_or(std::string(kArkDefaultBaseUrl));
    strip_trailing(base_url, "/chat/completions");
    strip_trailing(base_url, "/");

    LlmProviderSettings settings;
    settings.provider_id = std::move(provider);
    settings.label = std::string(kLlmLabel);
    settings.base_url = std::move(base_url);
    settings.api_key = std::move(api_key);
    settings.model = std::move(*model);
    settings.extra_headers = active_llm_extra_headers();
    settings.timeout_secs = 30;
    settings.temperature = 0.3f;
    settings.thinking_enabled = thinking;
    return LlmClientSettings{std::move(settings)};
}

}  // namespace qm::creds

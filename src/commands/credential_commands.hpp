#pragma once
// The credential commands of the pages, as plain functions over decoded arguments. The command table registers
// them (set_credential, read_credential, get_credentials, set_active_llm_provider synchronous;
// set_active_asr_provider asynchronous). A failure's message is the text the page's call is rejected with.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace qm::commands {

// What the commands need of their neighbours; an empty function is skipped (or answers false).
struct CredentialCommandServices {
    // Emits "credentials:changed" (payload null) to all windows; failures are ignored.
    std::function<void()> emit_credentials_changed;
    // Whether the Codex CLI sign-in file can be read and is valid now.
    std::function<bool()> codex_signed_in;
    // Emits "local-asr:engine-changed" with the local engine status.
    std::function<void()> emit_local_asr_engine_changed;
    // Sets the Foundry Local prepare-cancel flag, then unloads its model; an error is logged and passed over.
    std::function<Status()> release_foundry_model;
    // Sets the sherpa-onnx prepare-cancel flag, then drops its recognizers.
    std::function<void()> release_sherpa_model;
};

struct CredentialsStatus {
    std::string active_asr_provider;
    std::string active_llm_provider;
    bool asr_configured = false;
    bool llm_configured = false;
    bool volcengine_configured = false;
    bool ark_configured = false;
};

inline constexpr std::string_view kMainWindowOnly = "credential access is only allowed from the main window";

Status set_credential(const CredentialCommandServices& services, std::string_view window_label,
                      const std::string& account, const std::string& value);
// The value (or for "ark.extra_headers" the compact JSON object text), or nullopt.
Result<std::optional<std::string>> read_credential(std::string_view window_label, const std::string& account);
CredentialsStatus get_credentials(const CredentialCommandServices& services);
Status set_active_llm_provider(const std::string& provider);
Status set_active_asr_provider(const CredentialCommandServices& services, const std::string& provider);

// {"activeAsrProvider":...,"activeLlmProvider":...,"asrConfigured":...,"llmConfigured":...,
//  "volcengineConfigured":...,"arkConfigured":...} in this order.
nlohmann::ordered_json credentials_status_json(const CredentialsStatus& status);

// Trimmed, trailing "/" and "/chat/completions" removed: the comparison form of a base URL.
std::string strip_chat_completions_suffix(std::string_view url);

// The default base URL of an LLM provider id, for deciding whether its key is needed.
std::optional<std::string_view> default_llm_base_url(std::string_view provider_id);

}  // namespace qm::commands

#pragma once
// The client of the ChatGPT backend's Codex Responses endpoint, used with the Codex sign-in: one streamed request
// per call, no retry, answering with the cleaned final text.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "polish/llm_client.hpp"

namespace qm::polish {

struct CodexSettings {
    std::string base_url;
    std::string model;
    std::string reasoning_effort = "medium";
    std::string verbosity = "medium";
    std::uint64_t timeout_secs = 30;
    std::shared_ptr<LlmHttpClient> client;
};

using DeltaSink = std::function<void(std::string_view delta)>;

inline constexpr std::string_view kCodexInstructions =
    "You are the Quillmate text polishing assistant. Follow the developer messages exactly and return only the final "
    "user-visible text.";

std::string codex_model_or_default(std::string_view model);
std::string codex_responses_url(std::string_view base_url);
std::optional<nlohmann::json> responses_input_to_json(const nlohmann::json& message);
nlohmann::json responses_input_items(const nlohmann::json& messages);
nlohmann::json build_codex_request_body(const CodexSettings& settings, const nlohmann::json& messages);
std::optional<std::string> codex_delta_text(const nlohmann::json& event);
std::optional<std::string> codex_final_text(const nlohmann::json& response);
void parse_polish_stream_event(std::string_view event, std::string& delta_text, std::optional<std::string>& final_text,
                               const DeltaSink* sink);

// `auth_path` defaults to codex_auth_path().
std::expected<std::string, LlmError> stream_codex_responses(const nlohmann::json& messages,
                                                            const CodexSettings& settings, const DeltaSink* sink,
                                                            std::stop_token cancel = {},
                                                            const CallContext& ctx = {});
std::expected<std::string, LlmError> polish_via_codex(const PolishInputs& inputs, const CodexSettings& settings,
                                                      const CallContext& ctx = {});
std::expected<std::string, LlmError> translate_via_codex(std::string_view raw_transcript, std::string_view target,
                                                         const PremiseInputs& premise, const CodexSettings& settings,
                                                         const CallContext& ctx = {});
std::expected<std::string, LlmError> answer_via_codex(const PremiseInputs& premise,
                                                      const std::vector<ChatMessage>& messages,
                                                      const CodexSettings& settings, const DeltaSink& sink,
                                                      std::stop_token cancel, const CallContext& ctx = {});

}  // namespace qm::polish

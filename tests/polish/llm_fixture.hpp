#pragma once
// Shared pieces of the language-model tests: settings aimed at a local fake server, the headers a client chose to
// send (without the transport's own Host, Accept and Content-Length), and SSE answers.
#include <string>
#include <utility>
#include <vector>

#include "polish/llm_client.hpp"
#include "polish/polish_flow.hpp"
#include "support/scripted_http_server.hpp"

namespace qm::polish::testing_support {

inline LlmSettings openai_settings(const std::string& base, std::string provider = "deepseek",
                                   std::uint64_t timeout_secs = 30) {
    LlmSettings s;
    s.provider_id = std::move(provider);
    s.base_url = base + "/v1/";
    s.api_key = "sk-test";
    s.model = "deepseek-chat";
    s.timeout_secs = timeout_secs;
    return shared_llm_client_for_endpoint(std::move(s));
}

inline std::vector<std::pair<std::string, std::string>> chosen_headers(const testsupport::RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : r.headers) {
        if (name == "Host" || (name == "Accept" && value == "*/*") || name == "Content-Length") continue;
        out.emplace_back(name, value);
    }
    return out;
}

inline std::string chat_answer(const std::string& content) {
    nlohmann::json j = {{"choices", nlohmann::json::array({{{"message", {{"content", content}}}}})}};
    return j.dump();
}

inline std::string sse_delta(const std::string& content) {
    nlohmann::json j = {{"choices", nlohmann::json::array({{{"delta", {{"content", content}}}}})}};
    return "data: " + j.dump() + "\n\n";
}

// A provider source that always answers with these OpenAI-compatible settings.
inline ProviderSource openai_source(LlmSettings settings, std::string id = "deepseek") {
    ProviderSource p;
    p.active_llm_provider_id = [id] { return id; };
    p.gemini_llm_config = []() -> std::expected<GeminiSettings, std::string> {
        return std::unexpected(std::string("API Key 为空"));
    };
    p.wechat_reply_llm_config = [settings](bool thinking)
        -> std::expected<std::variant<LlmSettings, CodexSettings>, std::string> {
        LlmSettings s = settings;
        s.thinking = thinking;
        return s;
    };
    return p;
}

}  // namespace qm::polish::testing_support

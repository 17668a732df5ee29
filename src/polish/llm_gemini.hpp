#pragma once
// The Gemini generateContent client: URLs, contents, request body, the one request (no retry), the answer text,
// and the event cutter of the streamed interface.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "polish/llm_client.hpp"

namespace qm::polish {

struct GeminiSettings {
    std::string api_key;
    std::string model;
    std::string base_url;
    std::uint64_t timeout_secs = 30;
    float temperature = 0.3f;
    bool thinking = false;
    std::shared_ptr<LlmHttpClient> client;
};

// Attaches the cached client for (timeout seconds, direct = false).
GeminiSettings shared_llm_client(GeminiSettings settings);

std::string gemini_generate_url(std::string_view base_url, std::string_view model);
std::string gemini_stream_url(std::string_view base_url, std::string_view model);
nlohmann::json gemini_user_content(std::string_view text);
std::vector<nlohmann::json> gemini_contents_from_messages(const std::vector<ChatMessage>& messages);
std::vector<nlohmann::json> gemini_polish_contents(const std::vector<PriorTurn>& prior_turns,
                                                   std::string_view user_message);
nlohmann::json build_gemini_request_body(const GeminiSettings& settings, std::string_view system_prompt,
                                         const std::vector<nlohmann::json>& contents);
// The whole answer body, or the failure. Sent once.
std::expected<std::string, LlmError> gemini_generate_content(const std::string& url, const GeminiSettings& settings,
                                                             const nlohmann::json& body, const CallContext& ctx = {});
std::expected<std::string, LlmError> gemini_response_text(std::string_view body);
// Takes every complete event (ended by "\r\n\r\n" or "\n\n") out of the front of the buffer.
std::vector<std::string> parse_gemini_sse_event(std::string& pending);

}  // namespace qm::polish

#include "polish/llm_gemini.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::polish {

namespace {

std::string gemini_base(std::string_view base_url) {
    std::string_view b = text::trim(base_url);
    while (b.ends_with('/')) b.remove_suffix(1);
    return std::string(b);
}

nlohmann::json content_entry(std::string_view role, std::string_view text) {
    return {{"role", role}, {"parts", nlohmann::json::array({{{"text", text}}})}};
}

}  // namespace

GeminiSettings shared_llm_client(GeminiSettings settings) {
    settings.client = cached_llm_client(settings.timeout_secs, false);
    return settings;
}

std::string gemini_generate_url(std::string_view base_url, std::string_view model) {
    return fmt::format("{}/models/{}:generateContent", gemini_base(base_url), model);
}

std::string gemini_stream_url(std::string_view base_url, std::string_view model) {
    return fmt::format("{}/models/{}:streamGenerateContent?alt=sse", gemini_base(base_url), model);
}

nlohmann::json gemini_user_content(std::string_view text) { return content_entry("user", text); }

std::vector<nlohmann::json> gemini_contents_from_messages(const std::vector<ChatMessage>& messages) {
    std::vector<nlohmann::json> out;
    for (const auto& m : messages) out.push_back(content_entry(m.role == "assistant" ? "model" : "user", m.content));
    return out;
}

std::vector<nlohmann::json> gemini_polish_contents(const std::vector<PriorTurn>& prior_turns,
                                                   std::string_view user_message) {
    std::vector<nlohmann::json> out;
    for (auto it = prior_turns.rbegin(); it != prior_turns.rend(); ++it) {
        out.push_back(content_entry("user", wrap_raw_transcript(it->raw_transcript)));
        out.push_back(content_entry("model", it->output));
    }
    out.push_back(gemini_user_content(user_message));
    return out;
}

nlohmann::json build_gemini_request_body(const GeminiSettings& s, std::string_view system_prompt,
                                         const std::vector<nlohmann::json>& contents) {
    nlohmann::json config = nlohmann::json::object();
    const double temperature = static_cast<double>(s.temperature);
    config["temperature"] = std::isfinite(temperature) ? nlohmann::json(temperature) : nlohmann::json(nullptr);
    if (!s.thinking) config["thinkingConfig"] = {{"thinkingBudget", 0}};
    nlohmann::json body = nlohmann::json::object();
    body["contents"] = contents;
    body["generationConfig"] = std::move(config);
    body["systemInstruction"] = {{"parts", nlohmann::json::array({{{"text", system_prompt}}})}};
    return body;
}

std::expected<std::string, LlmError> gemini_generate_content(const std::string& url, const GeminiSettings& settings,
                                                             const nlohmann::json& body, const CallContext& ctx) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    const bool keyed = !text::trim(settings.api_key).empty();
    if (keyed) headers.emplace_back("x-goog-api-key", settings.api_key);
    const auto& client = settings.client ? *settings.client : *cached_llm_client(settings.timeout_secs, false);
    auto request = prepare_llm_post(client, url, std::move(headers), compact_json(body), keyed, ctx);
    if (request.build_error) return std::unexpected(LlmError::network(*request.build_error));
    auto response = accept_response(client.http->send(request));
    if (!response) return std::unexpected(response.error());
    const std::string cut = byte_preview(response->body, kBodyPreviewBytes);
    log::info("[llm] HTTP {} body={}", response->status, cut);
    if (response->status < 200 || response->status > 299)
        return std::unexpected(LlmError::http_status(static_cast<std::uint16_t>(response->status), cut));
    return std::move(response->body);
}

std::expected<std::string, LlmError> gemini_response_text(std::string_view body) {
    auto doc = parse_json_text(body);
    if (!doc) return std::unexpected(LlmError::bad_response(fmt::format("not valid JSON: {}", doc.error())));
    if (!doc->is_object() || !doc->contains("candidates") || !(*doc)["candidates"].is_array())
        return std::unexpected(LlmError::bad_response("missing candidates array"));
    const auto& candidates = (*doc)["candidates"];
    if (candidates.empty()) return std::unexpected(LlmError::bad_response("candidates array is empty"));
    const auto& first = candidates[0];
    if (!first.is_object() || !first.contains("content") || !first["content"].is_object() ||
        !first["content"].contains("parts") || !first["content"]["parts"].is_array())
        return std::unexpected(LlmError::bad_response("missing content.parts"));
    std::string out;
    for (const auto& part : first["content"]["parts"]) {
        if (part.is_object() && part.contains("text") && part["text"].is_string())
            out += part["text"].get_ref<const std::string&>();
    }
    if (out.empty()) return std::unexpected(LlmError::bad_response("candidates[0].content.parts[*].text 为空"));
    return out;
}

std::vector<std::string> parse_gemini_sse_event(std::string& pending) {
    std::vector<std::string> events;
    while (true) {
        const std::size_t crlf = pending.find("\r\n\r\n");
        const std::size_t lf = pending.find("\n\n");
        if (crlf == std::string::npos && lf == std::string::npos) break;
        const bool use_crlf = crlf != std::string::npos && (lf == std::string::npos || crlf < lf);
        const std::size_t at = use_crlf ? crlf : lf;
        std::string event = pending.substr(0, at);
        pending.erase(0, at + (use_crlf ? 4 : 2));
        if (utf::is_valid_utf8(event))
            events.push_back(std::move(event));
        else
            log::warn("[llm] gemini SSE event has invalid UTF-8 (skipping): invalid utf-8 sequence");
    }
    return events;
}

}  // namespace qm::polish

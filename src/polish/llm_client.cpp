#include "polish/llm_client.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/endpoint_validation.hpp"
#include "platform/web_url.hpp"
#include "polish/output_cleaning.hpp"

namespace qm::polish {

namespace {

std::shared_ptr<Clock> clock_of(const CallContext& ctx) { return ctx.clock ? ctx.clock : system_clock(); }

// The provider-specific reasoning member, chosen by the endpoint host.
void add_reasoning_by_host(nlohmann::json& body, std::string_view base_url, bool t) {
    const auto url = platform::parse_web_url(text::trim(base_url));
    if (!url || !url->host || url->host->empty()) return;
    const std::string& h = *url->host;
    if (h.find("minimax") != std::string::npos)
        body["thinking"] = {{"type", t ? "adaptive" : "disabled"}};
    else if (h.find("deepseek") != std::string::npos)
        body["thinking"] = {{"type", t ? "enabled" : "disabled"}};
    else if (h.find("openrouter") != std::string::npos)
        body["reasoning"] = {{"effort", t ? "medium" : "none"}, {"exclude", true}};
    else if (h.find("dashscope") != std::string::npos || h.find("aliyuncs") != std::string::npos)
        body["enable_thinking"] = t;
}

void add_openai_reasoning(nlohmann::json& body, std::string_view model_text, bool t) {
    std::string_view m = text::trim(model_text);
    if (m.starts_with("openai/")) m.remove_prefix(7);
    if (m.empty()) return;
    const std::string model = text::ascii_lower(m);
    if (model.starts_with("gpt-5-pro")) {
        body["reasoning_effort"] = "high";
        return;
    }
    if (utf::count_scalars(model) == 1) return;
    if (model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4") || model.starts_with("gpt-5"))
        body["reasoning_effort"] = t ? "medium" : "low";
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TextResult<nlohmann::json> parse_json_text(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

bool is_loopback_url(std::string_view url) { return creds::is_loopback_base_url(text::trim(url)); }

std::shared_ptr<LlmHttpClient> cached_llm_client(std::uint64_t timeout_secs, bool direct) {
    static std::mutex mutex;
    static std::map<std::pair<std::uint64_t, bool>, std::shared_ptr<LlmHttpClient>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[{timeout_secs, direct}];
    if (!slot) {
        net::HttpClientSettings settings;
        settings.user_agent.clear();
        settings.direct = direct;
        auto http = std::make_shared<net::HttpClient>(settings);
        auto client = std::make_shared<LlmHttpClient>();
        if (http->pooled()) {
            client->http = std::move(http);
            client->timeout = std::chrono::seconds(timeout_secs);
            client->direct = direct;
        } else {
            // The configured client could not be set up: library defaults, no time-out.
            client->http = std::make_shared<net::HttpClient>(std::nullopt);
        }
        slot = std::move(client);
    }
    return slot;
}

LlmSettings shared_llm_client_for_endpoint(LlmSettings settings) {
    settings.client = cached_llm_client(settings.timeout_secs, is_loopback_url(settings.base_url));
    return settings;
}

std::string chat_completions_url(std::string_view base_url) {
    std::string_view base = text::trim(base_url);
    if (base.ends_with("/chat/completions")) return std::string(base);
    if (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/chat/completions";
}

nlohmann::json build_chat_request_body(const LlmSettings& s, bool stream, const nlohmann::json& messages) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = s.model;
    body["stream"] = stream;
    const double temperature = static_cast<double>(s.temperature);
    body["temperature"] = std::isfinite(temperature) ? nlohmann::json(temperature) : nlohmann::json(nullptr);
    body["messages"] = messages;
    const bool t = s.thinking;
    const std::string_view id = text::trim(s.provider_id);
    if (id == "openai")
        add_openai_reasoning(body, s.model, t);
    else if (id == "codingPlanX")
        body["reasoning_effort"] = t ? "medium" : "low";
    else if (id == "minimax")
        body["thinking"] = {{"type", t ? "adaptive" : "disabled"}};
    else if (id == "deepseek")
        body["thinking"] = {{"type", t ? "enabled" : "disabled"}};
    else if (id == "alibabaCoding")
        body["enable_thinking"] = t;
    else if (id == "openrouterFree")
        body["reasoning"] = {{"effort", t ? "medium" : "none"}, {"exclude", true}};
    else
        add_reasoning_by_host(body, s.base_url, t);
    return body;
}

net::HttpRequest prepare_llm_post(const LlmHttpClient& client, std::string url,
                                  std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                  bool carries_key, const CallContext& ctx) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    for (auto& [name, value] : headers) request.header(std::move(name), std::move(value));
    request.body = std::move(body);
    if (client.timeout.count() > 0) request.timeout = client.timeout;
    request.max_response_bytes = kMaxLlmBodyBytes;
    // A redirect would carry the key to an address that was never checked.
    request.follow_redirects = !carries_key;
    request.stop = ctx.cancel;
    return request;
}

std::expected<net::HttpResponse, LlmError> accept_response(net::HttpResult result) {
    if (!result) return std::unexpected(llm_error_from_http(result.error()));
    if (result->body_over_limit)
        return std::unexpected(LlmError::network(fmt::format("response body larger than {} bytes", kMaxLlmBodyBytes)));
    return std::move(*result);
}

LlmError llm_error_from_http(const net::HttpError& error) {
    // Only a wait for the answer itself is "too slow": a body that stops half-way is a broken connection.
    if (error.timed_out && error.before_response) return LlmError::timeout();
    return LlmError::network(error.text);
}

std::expected<net::HttpResponse, LlmError> send_llm_request(const LlmHttpClient& client,
                                                            const net::HttpRequest& request, const CallContext& ctx) {
    if (request.build_error) {
        log::warn("[llm] request body not clonable, skipping retry");
        return std::unexpected(LlmError::network(*request.build_error));
    }
    auto first = client.http->send(request);
    if (first) return accept_response(std::move(first));
    const net::HttpError& e = first.error();
    const bool transient = !e.timed_out && e.before_response &&
                           (e.kind == net::HttpError::Kind::Connect || e.kind == net::HttpError::Kind::Other);
    if (!transient || ctx.cancel.stop_requested()) return std::unexpected(llm_error_from_http(e));
    log::warn("[llm] send transient failure, retry in {}ms: {}", kRetryDelay.count(), e.text);
    if (!clock_of(ctx)->sleep_for(kRetryDelay, ctx.cancel))
        return std::unexpected(LlmError::network("request cancelled"));
    return accept_response(client.http->send(request));
}

std::expected<std::string, LlmError> parse_chat_completion(std::string_view body) {
    auto doc = parse_json_text(body);
    if (!doc) return std::unexpected(LlmError::bad_response(fmt::format("not valid JSON: {}", doc.error())));
    if (!doc->is_object() || !doc->contains("choices") || !(*doc)["choices"].is_array())
        return std::unexpected(LlmError::bad_response("missing choices array"));
    const auto& choices = (*doc)["choices"];
    if (choices.empty()) return std::unexpected(LlmError::bad_response("choices array is empty"));
    const auto& first = choices[0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
        !first["message"].contains("content") || !first["message"]["content"].is_string())
        return std::unexpected(LlmError::bad_response("message.content is not a string"));
    return clean_llm_output(first["message"]["content"].get_ref<const std::string&>());
}

const LlmHttpClient& client_of(const LlmSettings& settings) {
    return settings.client ? *settings.client : *cached_llm_client(settings.timeout_secs, false);
}

net::HttpRequest prepare_chat_stream_request(const LlmSettings& settings, std::string url, const nlohmann::json& body,
                                             const CallContext& ctx) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                             {"Accept", "text/event-stream"}};
    const bool keyed = !text::trim(settings.api_key).empty();
    if (keyed) headers.emplace_back("Authorization", fmt::format("Bearer {}", settings.api_key));
    for (const auto& [name, value] : settings.extra_headers) headers.emplace_back(name, value);
    return prepare_llm_post(client_of(settings), std::move(url), std::move(headers), compact_json(body), keyed, ctx);
}

const std::string* chat_stream_delta(const nlohmann::json& event) {
    if (!event.is_object()) return nullptr;
    auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty()) return nullptr;
    const nlohmann::json& first = (*choices)[0];
    if (!first.is_object()) return nullptr;
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return nullptr;
    auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return nullptr;
    const std::string& text = content->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
}

std::expected<std::string, LlmError> send_chat_completion(const std::string& url, const LlmSettings& settings,
                                                          const nlohmann::json& body, const CallContext& ctx) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    const bool keyed = !text::trim(settings.api_key).empty();
    if (keyed) headers.emplace_back("Authorization", fmt::format("Bearer {}", settings.api_key));
    for (const auto& [name, value] : settings.extra_headers) headers.emplace_back(name, value);
    const auto& client = settings.client ? *settings.client : *cached_llm_client(settings.timeout_secs, false);
    auto request = prepare_llm_post(client, url, std::move(headers), compact_json(body), keyed, ctx);
    auto response = send_llm_request(client, request, ctx);
    if (!response) return std::unexpected(response.error());
    const std::string cut = byte_preview(response->body, kBodyPreviewBytes);
    log::info("[llm] HTTP {} body={}", response->status, cut);
    if (response->status < 200 || response->status > 299)
        return std::unexpected(LlmError::http_status(static_cast<std::uint16_t>(response->status), cut));
    return parse_chat_completion(response->body);
}

std::expected<std::string, LlmError> post_chat_completion(const LlmSettings& settings, std::string_view system_prompt,
                                                          std::string_view user_message, const CallContext& ctx) {
    const std::string url = chat_completions_url(settings.base_url);
    const nlohmann::json messages =
        chat_messages_to_json({{"system", std::string(system_prompt)}, {"user", std::string(user_message)}});
    const nlohmann::json body = build_chat_request_body(settings, false, messages);
    log::info("[llm] POST {} provider={} model={}", url, settings.provider_id, settings.model);
    return send_chat_completion(url, settings, body, ctx);
}

PolishPrompts assemble_polish_prompts(const PolishInputs& in, std::string_view provider, std::string_view model) {
    PolishPrompts prompts = build_polish_prompts(in.raw_transcript, in.mode, in.hotwords, in.pack_prompt, in.premise,
                                                 !in.prior_turns.empty());
    log::info(
        "[style-pack] llm polish assembled provider={} model={} mode={} base_prompt_chars={} effective_prompt_chars={} "
        "hotwords={} front_app={} prior_turns={}",
        provider, model, polish_mode_log_name(in.mode), utf::count_scalars(in.pack_prompt),
        utf::count_scalars(prompts.system), in.hotwords.size(), in.premise.front_app.has_value(),
        in.prior_turns.size());
    return prompts;
}

std::expected<std::string, LlmError> polish_via_openai_compatible(const PolishInputs& in, const LlmSettings& settings,
                                                                  const CallContext& ctx) {
    const PolishPrompts prompts = assemble_polish_prompts(in, settings.provider_id, settings.model);
    if (in.prior_turns.empty()) return post_chat_completion(settings, prompts.system, prompts.user, ctx);
    const std::string url = chat_completions_url(settings.base_url);
    const auto messages = build_chat_messages(prompts.system, in.prior_turns, prompts.user);
    const nlohmann::json body = build_chat_request_body(settings, false, chat_messages_to_json(messages));
    log::info("[llm] POST {} provider={} model={} prior_turns={}", url, settings.provider_id, settings.model,
              in.prior_turns.size());
    return send_chat_completion(url, settings, body, ctx);
}

}  // namespace qm::polish

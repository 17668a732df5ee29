#include "polish/codex_client.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "polish/codex_auth.hpp"
#include "polish/output_cleaning.hpp"

namespace qm::polish {

std::string codex_model_or_default(std::string_view model) {
    std::string_view m = text::trim(model);
    if (auto slash = m.rfind('/'); slash != std::string_view::npos) m = text::trim(m.substr(slash + 1));
    return m.empty() ? std::string("gpt-5.3-codex-spark") : std::string(m);
}

std::string codex_responses_url(std::string_view base_url) {
    std::string_view b = text::trim(base_url);
    if (b.ends_with("/codex/responses")) return std::string(b);
    if (b.ends_with('/')) b.remove_suffix(1);
    return std::string(b) + "/codex/responses";
}

std::optional<nlohmann::json> responses_input_to_json(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto role = message.find("role");
    auto content = message.find("content");
    if (role == message.end() || !role->is_string() || content == message.end() || !content->is_string())
        return std::nullopt;
    const std::string& r = role->get_ref<const std::string&>();
    std::string item_role = "user", part_type = "input_text";
    if (r == "assistant") {
        item_role = "assistant";
        part_type = "output_text";
    } else if (r == "system") {
        item_role = "developer";
    }
    nlohmann::json part = {{"type", part_type}, {"text", *content}};
    return nlohmann::json{{"type", "message"}, {"role", item_role}, {"content", nlohmann::json::array({part})}};
}

nlohmann::json responses_input_items(const nlohmann::json& messages) {
    nlohmann::json items = nlohmann::json::array();
    if (!messages.is_array()) return items;
    for (const auto& m : messages)
        if (auto item = responses_input_to_json(m)) items.push_back(std::move(*item));
    return items;
}

nlohmann::json build_codex_request_body(const CodexSettings& s, const nlohmann::json& messages) {
    return nlohmann::json{
        {"include", nlohmann::json::array({"reasoning.encrypted_content"})},
        {"input", responses_input_items(messages)},
        {"instructions", kCodexInstructions},
        {"model", codex_model_or_default(s.model)},
        {"reasoning", {{"effort", s.reasoning_effort}}},
        {"store", false},
        {"stream", true},
        {"text", {{"verbosity", s.verbosity}}},
    };
}

std::optional<std::string> codex_delta_text(const nlohmann::json& event) {
    if (!event.is_object()) return std::nullopt;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string()) return std::nullopt;
    const std::string& t = type->get_ref<const std::string&>();
    if (!t.ends_with("output_text.delta") && !t.ends_with("text.delta")) return std::nullopt;
    if (auto d = event.find("delta"); d != event.end() && d->is_string()) return d->get<std::string>();
    if (auto d = event.find("text"); d != event.end() && d->is_string()) return d->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> codex_final_text(const nlohmann::json& response) {
    if (!response.is_object()) return std::nullopt;
    if (auto ot = response.find("output_text"); ot != response.end() && ot->is_string())
        return clean_llm_output(ot->get_ref<const std::string&>());
    auto output = response.find("output");
    if (output == response.end() || !output->is_array()) return std::nullopt;
    std::string joined;
    bool any = false;
    for (const auto& item : *output) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto content = item.find("content");
        if (type == item.end() || *type != "message" || content == item.end() || !content->is_array()) continue;
        for (const auto& part : *content) {
            if (!part.is_object()) continue;
            if (auto t = part.find("text"); t != part.end() && t->is_string()) {
                joined += t->get_ref<const std::string&>();
                any = true;
            } else if (auto c = part.find("content"); c != part.end() && c->is_string()) {
                joined += c->get_ref<const std::string&>();
                any = true;
            }
        }
    }
    if (!any) return std::nullopt;
    return clean_llm_output(joined);
}

void parse_polish_stream_event(std::string_view event, std::string& delta_text, std::optional<std::string>& final_text,
                               const DeltaSink* sink) {
    for_each_data_payload(event, [&](std::string_view payload) {
        auto value = parse_json_text(payload);
        if (!value) {
            log::warn("[llm] codex SSE parse skip: {}; payload preview: {}", value.error(), byte_preview(payload, 80));
            return;
        }
        if (auto delta = codex_delta_text(*value); delta && !delta->empty()) {
            delta_text += *delta;
            if (sink && *sink) (*sink)(*delta);
        }
        if (value->is_object()) {
            auto type = value->find("type");
            if (type != value->end() && (*type == "response.completed" || *type == "response.done")) {
                auto response = value->find("response");
                auto text = codex_final_text(response != value->end() ? *response : *value);
                if (text) final_text = std::move(*text);
            }
        }
    });
}

std::expected<std::string, LlmError> stream_codex_responses(const nlohmann::json& messages,
                                                            const CodexSettings& settings, const DeltaSink* sink,
                                                            std::stop_token cancel, const CallContext& ctx) {
    auto auth = read_codex_auth(codex_auth_path());
    if (!auth) return std::unexpected(auth.error());
    const std::string url = codex_responses_url(settings.base_url);
    const nlohmann::json body = build_codex_request_body(settings, messages);
    log::info("[llm] POST {} provider={} model={} stream=true", url, "codex_oauth", settings.model);

    const auto& client = settings.client ? *settings.client : *cached_llm_client(settings.timeout_secs, false);
    auto request = prepare_llm_post(client, url,
                                    {{"Content-Type", "application/json"},
                                     {"Accept", "text/event-stream"},
                                     {"Authorization", "Bearer " + auth->access_token},
                                     {"chatgpt-account-id", auth->account_id},
                                     {"OpenAI-Beta", "responses=experimental"},
                                     {"originator", "codex_cli_rs"}},
                                    compact_json(body), true, ctx);
    if (request.build_error) return std::unexpected(LlmError::network(*request.build_error));

    std::string delta_text;
    std::optional<std::string> final_text;
    bool cancelled = false;
    std::optional<LlmError> stream_error;
    SseTextReader reader(
        [&](std::string_view event) { parse_polish_stream_event(event, delta_text, final_text, sink); });
    request.on_body_chunk = [&](std::string_view chunk) {
        if (auto ok = reader.feed(chunk); !ok) {
            stream_error = ok.error();
            return false;
        }
        if (cancel.stop_requested()) {
            log::info("[llm] codex stream cancelled by caller; breaking SSE loop");
            cancelled = true;
            return false;
        }
        return true;
    };
    auto sent = client.http->send(request);
    if (stream_error) return std::unexpected(*stream_error);
    if (!sent && cancelled) sent = net::HttpResponse{200, {}, {}, false};
    auto response = accept_response(std::move(sent));
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
        const std::string cut = byte_preview(response->body, kBodyPreviewBytes);
        log::error("[llm] codex HTTP {} body={}", response->status, cut);
        return std::unexpected(LlmError::http_status(static_cast<std::uint16_t>(response->status), cut));
    }
    if (!cancelled) {
        if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
    }
    if (!text::trim(reader.rest()).empty()) {
        const std::string last(reader.rest());
        parse_polish_stream_event(last, delta_text, final_text, sink);
    }
    const std::string result = !delta_text.empty() ? delta_text : final_text.value_or("");
    log::info("[llm] codex HTTP 200 stream done; total chars={}", utf::count_scalars(result));
    if (result.empty()) return std::unexpected(LlmError::http_status(200, "empty stream"));
    return clean_llm_output(result);
}

std::expected<std::string, LlmError> polish_via_codex(const PolishInputs& in, const CodexSettings& settings,
                                                      const CallContext& ctx) {
    const PolishPrompts prompts = assemble_polish_prompts(in, "codex-oauth", settings.model);
    const auto messages = build_chat_messages(prompts.system, in.prior_turns, prompts.user);
    return stream_codex_responses(chat_messages_to_json(messages), settings, nullptr, {}, ctx);
}

std::expected<std::string, LlmError> translate_via_codex(std::string_view raw_transcript, std::string_view target,
                                                         const PremiseInputs& premise, const CodexSettings& settings,
                                                         const CallContext& ctx) {
    const PolishPrompts prompts = build_translation_prompts(raw_transcript, target, premise);
    const auto messages = chat_messages_to_json({{"system", prompts.system}, {"user", prompts.user}});
    return stream_codex_responses(messages, settings, nullptr, {}, ctx);
}

std::expected<std::string, LlmError> answer_via_codex(const PremiseInputs& premise,
                                                      const std::vector<ChatMessage>& messages,
                                                      const CodexSettings& settings, const DeltaSink& sink,
                                                      std::stop_token cancel, const CallContext& ctx) {
    std::vector<ChatMessage> all{{"system", selection_qa_system_prompt(premise)}};
    all.insert(all.end(), messages.begin(), messages.end());
    return stream_codex_responses(chat_messages_to_json(all), settings, &sink, std::move(cancel), ctx);
}

}  // namespace qm::polish

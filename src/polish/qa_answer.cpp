#include "polish/qa_answer.hpp"

#include <fmt/format.h>

#include <optional>
#include <stop_token>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "polish/sse_reader.hpp"

namespace qm::polish {

namespace {

constexpr std::size_t kPayloadPreviewBytes = 80;

// What one streamed read gathers.
struct StreamState {
    std::string answer;
    bool cancelled = false;
    bool received = false;  // a body chunk of the answer arrived
    std::optional<LlmError> error;
};

// The failure of a streamed exchange. Once the answer had begun, a transfer that stalled or trickled until its
// limit is a broken stream: the user reads why in Chinese, the log keeps the transfer's own words.
LlmError stream_failure(LlmError error, bool received) {
    if (!received || (error.kind != LlmError::Kind::Timeout && error.kind != LlmError::Kind::Network)) return error;
    log::warn("[llm] answer stream broke off after it began: {}",
              error.kind == LlmError::Kind::Timeout ? std::string("timed out") : error.message);
    return LlmError::network(std::string(kAnswerStreamBrokeOff));
}

// A status outside 200..299: logged with the first 200 bytes of the body, which the error carries.
LlmError status_failure(const net::HttpResponse& response) {
    const std::string cut = byte_preview(response.body, kBodyPreviewBytes);
    log::error("[llm] HTTP {} body={}", response.status, cut);
    return LlmError::http_status(static_cast<std::uint16_t>(response.status), cut);
}

std::expected<std::string, LlmError> finish_answer(const StreamState& state, std::string_view done_line) {
    log::info("{}{}", done_line, utf::count_scalars(state.answer));
    if (state.answer.empty()) return std::unexpected(LlmError::http_status(200, "empty stream"));
    return state.answer;
}

// Hands a piece to the answer and to the caller, in that order.
void take_piece(StreamState& state, const AnswerDelta& on_delta, std::string_view piece) {
    state.answer.append(piece);
    if (on_delta) on_delta(piece);
}

}  // namespace

std::expected<std::string, LlmError> stream_chat_answer(const LlmSettings& settings, const QaAnswerRequest& request,
                                                        const AnswerDelta& on_delta, std::stop_token cancel,
                                                        const CallContext& call) {
    std::vector<ChatMessage> messages{{"system", selection_qa_system_prompt(request.premise)}};
    messages.insert(messages.end(), request.history.begin(), request.history.end());
    const std::string url = chat_completions_url(settings.base_url);
    const nlohmann::json body = build_chat_request_body(settings, true, chat_messages_to_json(messages));
    log::info("[llm] POST {} provider={} model={} chat_turns={} stream=true", url, settings.provider_id,
              settings.model, request.history.size());
    auto http = prepare_chat_stream_request(settings, url, body, call);

    StreamState state;
    SseTextReader reader([&](std::string_view event) {
        for_each_data_payload(event, [&](std::string_view payload) {
            auto value = parse_json_text(payload);
            if (!value) {
                log::warn("[llm] SSE parse skip: {}; payload preview: {}", value.error(),
                          byte_preview(payload, kPayloadPreviewBytes));
                return;
            }
            if (const std::string* piece = chat_stream_delta(*value)) take_piece(state, on_delta, *piece);
        });
    });
    auto cancel_seen = [&] {
        if (!state.cancelled && cancel.stop_requested()) {
            log::info("[llm] stream cancelled by caller; breaking SSE loop");
            state.cancelled = true;
        }
        return state.cancelled;
    };
    http.on_body_chunk = [&](std::string_view chunk) {
        if (cancel_seen()) return false;
        state.received = true;
        if (auto ok = reader.feed(chunk); !ok) {
            state.error = ok.error();
            return false;
        }
        return true;
    };
    auto response = send_llm_request(client_of(settings), http, call);
    if (state.error) return std::unexpected(*state.error);
    if (!response) {
        if (!cancel_seen()) return std::unexpected(stream_failure(response.error(), state.received));
    } else if (response->status < 200 || response->status > 299) {
        return std::unexpected(status_failure(*response));
    }
    if (!state.cancelled) {
        if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
    }
    return finish_answer(state, "[llm] HTTP 200 stream done; total chars=");
}

std::expected<std::string, LlmError> stream_gemini_answer(const GeminiSettings& settings,
                                                          const QaAnswerRequest& request, const AnswerDelta& on_delta,
                                                          std::stop_token cancel, const CallContext& call) {
    const std::string system = selection_qa_system_prompt(request.premise);
    const nlohmann::json body =
        build_gemini_request_body(settings, system, gemini_contents_from_messages(request.history));
    const std::string url = gemini_stream_url(settings.base_url, settings.model);
    log::info("[llm] POST {} provider=gemini model={} chat_turns={} stream=true", url, settings.model,
              request.history.size());
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                             {"Accept", "text/event-stream"}};
    const bool keyed = !text::trim(settings.api_key).empty();
    if (keyed) headers.emplace_back("x-goog-api-key", settings.api_key);
    const auto& client = settings.client ? *settings.client : *cached_llm_client(settings.timeout_secs, false);
    auto http = prepare_llm_post(client, url, std::move(headers), compact_json(body), keyed, call);
    if (http.build_error) return std::unexpected(LlmError::network(*http.build_error));

    StreamState state;
    std::string pending;
    auto handle_event = [&](std::string_view event) {
        for_each_data_payload(
            event,
            [&](std::string_view payload) {
                auto value = parse_json_text(payload);
                if (!value) {
                    log::warn("[llm] gemini SSE parse skip: {}; payload preview: {}", value.error(),
                              byte_preview(payload, kPayloadPreviewBytes));
                    return;
                }
                const nlohmann::json& v = *value;
                if (!v.is_object() || !v.contains("candidates") || !v["candidates"].is_array() ||
                    v["candidates"].empty())
                    return;
                const nlohmann::json& first = v["candidates"][0];
                if (!first.is_object() || !first.contains("content") || !first["content"].is_object()) return;
                const nlohmann::json& content = first["content"];
                if (!content.contains("parts") || !content["parts"].is_array()) return;
                for (const auto& part : content["parts"]) {
                    if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
                    const std::string& piece = part["text"].get_ref<const std::string&>();
                    if (!piece.empty()) take_piece(state, on_delta, piece);
                }
            },
            false);
    };
    auto cancel_seen = [&] {
        if (!state.cancelled && cancel.stop_requested()) {
            log::info("[llm] gemini stream cancelled by caller; breaking SSE loop");
            state.cancelled = true;
        }
        return state.cancelled;
    };
    http.on_body_chunk = [&](std::string_view chunk) {
        if (cancel_seen()) return false;
        state.received = true;
        pending.append(chunk);
        if (pending.size() > kMaxPendingEventBytes) {
            state.error = LlmError::network(
                fmt::format("SSE event longer than {} bytes without a blank line", kMaxPendingEventBytes));
            return false;
        }
        for (const std::string& event : parse_gemini_sse_event(pending)) handle_event(event);
        return true;
    };
    auto response = accept_response(client.http->send(http));
    if (state.error) return std::unexpected(*state.error);
    if (!response) {
        if (!cancel_seen()) {
            return std::unexpected(stream_failure(response.error(), state.received));
        }
    } else if (response->status < 200 || response->status > 299) {
        return std::unexpected(status_failure(*response));
    }
    return finish_answer(state, "[llm] HTTP 200 gemini stream done; total chars=");
}

TextOrError stream_qa_answer(const QaAnswerRequest& request, const AnswerDelta& on_delta, std::stop_token cancel,
                             const FlowContext& ctx) {
    const ProviderSource providers = provider_source_of(ctx);
    const CallContext call{cancel, ctx.clock};
    auto shown = [](std::expected<std::string, LlmError> r) -> TextOrError {
        if (!r) return std::unexpected(r.error().display());
        return std::move(*r);
    };
    if (providers.active_llm_provider_id() == "gemini") {
        auto config = providers.gemini_llm_config();
        if (!config) return std::unexpected(config.error());
        GeminiSettings s = std::move(*config);
        s.timeout_secs = kQaAnswerTimeoutSecs;
        s.temperature = 0.3f;
        s.thinking = request.thinking;
        if (!s.client) s = shared_llm_client(std::move(s));
        return shown(stream_gemini_answer(s, request, on_delta, cancel, call));
    }
    auto settings = providers.wechat_reply_llm_config(request.thinking);
    if (!settings) return std::unexpected(settings.error());
    if (auto* codex = std::get_if<CodexSettings>(&*settings)) {
        const DeltaSink sink = [&](std::string_view piece) {
            if (on_delta) on_delta(piece);
        };
        return shown(answer_via_codex(request.premise, request.history, *codex, sink, cancel, call));
    }
    return shown(stream_chat_answer(std::get<LlmSettings>(*settings), request, on_delta, cancel, call));
}

}  // namespace qm::polish

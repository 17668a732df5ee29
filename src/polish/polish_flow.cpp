#include "polish/polish_flow.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "core/deadline.hpp"
#include "polish/output_cleaning.hpp"
#include "polish/prompt_texts.hpp"

namespace qm::polish {

namespace {

using ProviderSettings = std::variant<LlmSettings, CodexSettings>;

std::shared_ptr<Clock> clock_of(const FlowContext& ctx) { return ctx.clock ? ctx.clock : system_clock(); }

}  // namespace

ProviderSource provider_source_of(const FlowContext& ctx) {
    ProviderSource source = ctx.providers;
    ProviderSource fallback = credential_provider_source();
    if (!source.active_llm_provider_id) source.active_llm_provider_id = fallback.active_llm_provider_id;
    if (!source.gemini_llm_config) source.gemini_llm_config = fallback.gemini_llm_config;
    if (!source.wechat_reply_llm_config) source.wechat_reply_llm_config = fallback.wechat_reply_llm_config;
    return source;
}

namespace {

TextResult<GeminiSettings> gemini_settings(const ProviderSource& providers, bool thinking) {
    auto config = providers.gemini_llm_config();
    if (!config) return std::unexpected(config.error());
    GeminiSettings s = std::move(*config);
    s.timeout_secs = 30;
    s.temperature = 0.3f;
    s.thinking = thinking;
    return shared_llm_client(std::move(s));
}

// The Gemini path of a polish or a translation: one request, the cleaned answer.
TextOrError gemini_request(const GeminiSettings& s, const PolishPrompts& prompts,
                           const std::vector<nlohmann::json>& contents, std::string_view log_suffix,
                           const CallContext& call) {
    const nlohmann::json body = build_gemini_request_body(s, prompts.system, contents);
    const std::string url = gemini_generate_url(s.base_url, s.model);
    log::info("[llm] POST {} provider=gemini model={} {}", url, s.model, log_suffix);
    auto answer = gemini_generate_content(url, s, body, call);
    if (!answer) return std::unexpected(answer.error().display());
    auto text = gemini_response_text(*answer);
    if (!text) return std::unexpected(text.error().display());
    return clean_llm_output(*text);
}

template <class T>
TextOrError displayed(std::expected<T, LlmError> result) {
    if (!result) return std::unexpected(result.error().display());
    return std::move(*result);
}

}  // namespace

PolishInputs polish_inputs(const PolishRequest& r) {
    PolishInputs in;
    in.raw_transcript = r.raw_transcript;
    in.mode = r.mode;
    in.hotwords = r.hotwords;
    in.pack_prompt = r.pack_prompt;
    in.premise = PremiseInputs{r.working_languages, r.chinese_script, r.output_language, r.front_app};
    in.prior_turns = r.prior_turns;
    return in;
}

LlmSettings bind_llm_client(const creds::LlmProviderSettings& c) {
    LlmSettings s;
    s.provider_id = c.provider_id;
    s.base_url = c.base_url;
    s.api_key = c.api_key;
    s.model = c.model;
    s.extra_headers = c.extra_headers;
    s.timeout_secs = c.timeout_secs;
    s.temperature = c.temperature;
    s.thinking = c.thinking_enabled;
    return shared_llm_client_for_endpoint(std::move(s));
}

CodexSettings bind_codex_client(const creds::CodexProviderSettings& c) {
    CodexSettings s;
    s.base_url = c.base_url;
    s.model = c.model;
    s.reasoning_effort = c.reasoning_effort;
    s.verbosity = c.reasoning_summary.empty() ? std::string("medium") : c.reasoning_summary;
    s.timeout_secs = c.timeout_secs;
    s.client = cached_llm_client(s.timeout_secs, is_loopback_url(s.base_url));
    return s;
}

ProviderSource credential_provider_source() {
    ProviderSource source;
    source.active_llm_provider_id = [] { return creds::active_llm_provider_id(); };
    source.gemini_llm_config = []() -> TextResult<GeminiSettings> {
        auto config = creds::gemini_llm_config();
        if (!config) return std::unexpected(config.error().message());
        GeminiSettings s;
        s.api_key = config->api_key;
        s.model = config->model;
        s.base_url = config->base_url;
        return s;
    };
    source.wechat_reply_llm_config = [](bool thinking) -> TextResult<ProviderSettings> {
        auto config = creds::wechat_reply_llm_config(thinking);
        if (!config) return std::unexpected(config.error().message());
        if (auto* codex = std::get_if<creds::CodexProviderSettings>(&*config)) return bind_codex_client(*codex);
        return bind_llm_client(std::get<creds::LlmProviderSettings>(*config));
    };
    return source;
}

TextOrError polish_with_style_pack(const PolishRequest& request, const FlowContext& ctx, const CallContext& call) {
    const ProviderSource providers = provider_source_of(ctx);
    const PolishInputs in = polish_inputs(request);
    if (providers.active_llm_provider_id() == "gemini") {
        auto s = gemini_settings(providers, request.thinking);
        if (!s) return std::unexpected(s.error());
        const PolishPrompts prompts = build_polish_prompts(in.raw_transcript, in.mode, in.hotwords, in.pack_prompt,
                                                           in.premise, !in.prior_turns.empty());
        return gemini_request(*s, prompts, gemini_polish_contents(in.prior_turns, prompts.user),
                              fmt::format("prior_turns={}", in.prior_turns.size()), call);
    }
    auto settings = providers.wechat_reply_llm_config(request.thinking);
    if (!settings) return std::unexpected(settings.error());
    if (auto* codex = std::get_if<CodexSettings>(&*settings)) return displayed(polish_via_codex(in, *codex, call));
    return displayed(polish_via_openai_compatible(in, std::get<LlmSettings>(*settings), call));
}

PolishOutcome polish_with_timeout(const PolishRequest& request, const FlowContext& ctx) {
    if (request.mode == PolishMode::Raw && !differs_from_builtin_raw_prompt(request.pack_prompt))
        return {request.raw_transcript, std::nullopt};
    using Result = TextOrError;
    auto result = run_with_deadline<Result>(
        *clock_of(ctx), kPolishTimeLimit,
        [request, ctx](std::stop_token stop) { return polish_with_style_pack(request, ctx, CallContext{stop, ctx.clock}); },
        request.cancel);
    if (!result && request.cancel.stop_requested()) {
        log::info("[coord] polish cancelled, falling back to raw");
        return {request.raw_transcript, std::string(kPolishCancelled)};
    }
    if (!result) {
        log::error("[coord] polish timed out, falling back to raw");
        return {request.raw_transcript, std::string(kPolishTimedOut)};
    }
    std::optional<std::string> failure;
    if (!*result)
        failure = result->error();
    else if (result->value().empty())
        // Nothing left after cleaning (only a reasoning block or an opening phrase): keep the dictation.
        failure = LlmError::bad_response(std::string(kEmptyPolishAnswer)).display();
    if (failure) {
        log::error("[coord] polish failed, falling back to raw: {}", *failure);
        return {request.raw_transcript, std::move(failure)};
    }
    return {std::move(result->value()), std::nullopt};
}

TextOrError translate_transcript(std::string_view raw_transcript, std::string_view target, const PremiseInputs& premise,
                                 bool thinking, const FlowContext& ctx, std::stop_token cancel) {
    const ProviderSource providers = provider_source_of(ctx);
    const PolishPrompts prompts = build_translation_prompts(raw_transcript, target, premise);
    const CallContext call{std::move(cancel), ctx.clock};
    if (providers.active_llm_provider_id() == "gemini") {
        auto s = gemini_settings(providers, thinking);
        if (!s) return std::unexpected(s.error());
        return gemini_request(*s, prompts, {gemini_user_content(prompts.user)}, "translate=true", call);
    }
    auto settings = providers.wechat_reply_llm_config(thinking);
    if (!settings) return std::unexpected(settings.error());
    if (auto* codex = std::get_if<CodexSettings>(&*settings))
        return displayed(translate_via_codex(raw_transcript, target, premise, *codex, call));
    return displayed(post_chat_completion(std::get<LlmSettings>(*settings), prompts.system, prompts.user, call));
}

std::optional<std::pair<std::optional<std::string>, std::string>> split_polish_translation(std::string_view answer) {
    const std::size_t t = answer.find(prompt_texts::kTranslationMarker);
    if (t == std::string_view::npos) return std::nullopt;
    std::string translation(text::trim(answer.substr(t + prompt_texts::kTranslationMarker.size())));
    if (translation.empty()) return std::nullopt;
    std::optional<std::string> source;
    const std::string_view before = answer.substr(0, t);
    if (const std::size_t s = before.find(prompt_texts::kPolishedSourceMarker); s != std::string_view::npos) {
        std::string_view between = text::trim(before.substr(s + prompt_texts::kPolishedSourceMarker.size()));
        if (!between.empty()) source = std::string(between);
    }
    return std::make_pair(std::move(source), std::move(translation));
}

TranslationOutcome polish_and_translate(const PolishRequest& request, std::string_view target, const FlowContext& ctx) {
    PolishRequest combined = request;
    combined.pack_prompt = polish_translate_system_prompt(target);
    auto answer = polish_with_style_pack(combined, ctx, CallContext{request.cancel, ctx.clock});
    if (!answer) {
        log::error("[coord] polish+translate failed, falling back to raw: {}", answer.error());
        return {request.raw_transcript, std::nullopt, answer.error()};
    }
    if (auto split = split_polish_translation(*answer))
        return {std::move(split->second), std::move(split->first), std::nullopt};
    log::warn("[coord] polish+translate output missing markers; falling back to plain translate");
    const PremiseInputs premise{request.working_languages, request.chinese_script, request.output_language,
                                request.front_app};
    if (request.cancel.stop_requested()) return {request.raw_transcript, std::nullopt, std::string(kPolishCancelled)};
    auto plain = translate_transcript(request.raw_transcript, target, premise, request.thinking, ctx, request.cancel);
    if (!plain) {
        log::error("[coord] fallback translate failed, using raw: {}", plain.error());
        return {request.raw_transcript, std::nullopt, plain.error()};
    }
    return {std::move(*plain), std::nullopt, std::nullopt};
}

std::expected<std::string, LlmError> stream_polish_completion(const LlmSettings& settings,
                                                              const std::vector<ChatMessage>& messages,
                                                              DeltaChannel& deltas,
                                                              const std::function<bool()>& cancel_requested,
                                                              const CallContext& call) {
    const std::string url = chat_completions_url(settings.base_url);
    const nlohmann::json body = build_chat_request_body(settings, true, chat_messages_to_json(messages));
    const LlmHttpClient& client = client_of(settings);
    auto request = prepare_chat_stream_request(settings, url, body, call);

    std::string accumulated;
    std::size_t delta_count = 0;
    bool cancelled = false;
    std::optional<LlmError> stream_error;
    SseTextReader reader([&](std::string_view event) {
        for_each_data_payload(event, [&](std::string_view payload) {
            auto value = parse_json_text(payload);
            if (!value) {
                log::warn("[llm] polish SSE parse skip: {}; payload preview: {}", value.error(),
                          byte_preview(payload, 80));
                return;
            }
            const std::string* piece = chat_stream_delta(*value);
            if (!piece) return;
            const std::string& delta = *piece;
            accumulated += delta;
            ++delta_count;
            deltas.send(delta);  // a typer that has gone does not stop the reading
        });
    });
    auto cancel_seen = [&] {
        if (cancelled) return true;
        if (cancel_requested && cancel_requested()) {
            log::info("[llm] polish stream cancelled by caller after {} deltas ({} chars); breaking SSE loop",
                      delta_count, utf::count_scalars(accumulated));
            cancelled = true;
        }
        return cancelled;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        if (cancel_seen()) return false;
        if (auto ok = reader.feed(chunk); !ok) {
            stream_error = ok.error();
            return false;
        }
        return true;
    };
    auto response = send_llm_request(client, request, call);
    if (stream_error) return std::unexpected(*stream_error);
    if (!response && !cancelled) return std::unexpected(response.error());
    if (response && (response->status < 200 || response->status > 299)) {
        const std::string cut = byte_preview(response->body, kBodyPreviewBytes);
        log::error("[llm] streaming HTTP {} body={}", response->status, cut);
        return std::unexpected(LlmError::http_status(static_cast<std::uint16_t>(response->status), cut));
    }
    if (!cancelled && !cancel_seen()) {
        if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
    }
    log::info("[llm] polish stream done; total deltas={} chars={}", delta_count, utf::count_scalars(accumulated));
    if (accumulated.empty()) return std::unexpected(LlmError::http_status(200, "empty polish stream"));
    return accumulated;
}

StreamingPolishOutcome streaming_polish(const std::shared_ptr<DeltaChannel>& deltas, const PolishRequest& request,
                                        const std::function<bool()>& cancel_requested, const FlowContext& ctx) {
    using Kind = StreamingPolishOutcome::Kind;
    struct CloseOnExit {
        const std::shared_ptr<DeltaChannel>& channel;
        ~CloseOnExit() { channel->close(); }
    } close_on_exit{deltas};

    if (request.mode == PolishMode::Raw && !differs_from_builtin_raw_prompt(request.pack_prompt)) {
        log::info("[coord] streaming polish skipped: mode=Raw, fall back to one-shot");
        return {Kind::Unsupported, {}};
    }
    const ProviderSource providers = provider_source_of(ctx);
    if (providers.active_llm_provider_id() == "gemini") {
        log::info(
            "[coord] streaming polish skipped: active LLM provider=gemini (v1 not implemented), fall back to one-shot");
        return {Kind::Unsupported, {}};
    }
    auto settings = providers.wechat_reply_llm_config(request.thinking);
    if (!settings) {
        log::error("[coord] streaming polish: build provider failed: {}", settings.error());
        return {Kind::Failed, settings.error()};
    }
    if (std::holds_alternative<CodexSettings>(*settings)) {
        log::info(
            "[coord] streaming polish skipped: provider does not support streaming (likely codex OAuth), fall back to one-shot");
        return {Kind::Unsupported, {}};
    }
    log::info("[coord] streaming polish START: provider=openai-compatible mode={} raw_chars={} prior_turns={}",
              polish_mode_log_name(request.mode), utf::count_scalars(request.raw_transcript),
              request.prior_turns.size());

    using Result = std::expected<std::string, LlmError>;
    const LlmSettings llm = std::get<LlmSettings>(*settings);
    auto result = run_with_deadline<Result>(
        *clock_of(ctx), kPolishTimeLimit,
        [llm, request, deltas, cancel_requested, ctx](std::stop_token stop) -> Result {
            const PolishInputs in = polish_inputs(request);
            const PolishPrompts prompts = build_polish_prompts(in.raw_transcript, in.mode, in.hotwords,
                                                               in.pack_prompt, in.premise, !in.prior_turns.empty());
            const auto messages = build_chat_messages(prompts.system, in.prior_turns, prompts.user);
            log::info("[llm] polish_streaming provider={} model={} prior_turns={} raw_chars={}", llm.provider_id,
                      llm.model, in.prior_turns.size(), utf::count_scalars(in.raw_transcript));
            return stream_polish_completion(llm, messages, *deltas, cancel_requested, CallContext{stop, ctx.clock});
        },
        request.cancel);
    if (!result && request.cancel.stop_requested()) {
        deltas->close();
        log::info("[coord] streaming polish cancelled");
        return {Kind::Failed, std::string(kPolishCancelled)};
    }
    if (!result) {
        deltas->close();  // nothing more reaches the typer, whatever the abandoned request still reads
        log::error("[coord] streaming polish TIMED OUT");
        return {Kind::Failed, std::string(kPolishTimedOut)};
    }
    if (!*result) {
        const std::string shown = result->error().display();
        log::error("[coord] streaming polish FAILED: {}", shown);
        return {Kind::Failed, shown};
    }
    log::info("[coord] streaming polish OK: final_chars={}", utf::count_scalars(result->value()));
    return {Kind::Polished, std::move(result->value())};
}

}  // namespace qm::polish

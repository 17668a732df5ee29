#include "commands/provider_checks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "asr/cloud_speech_backends.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "net/http_client.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "persistence/credentials/endpoint_validation.hpp"
#include "persistence/credentials/provider_endpoints.hpp"
#include "persistence/credentials/provider_settings.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "polish/codex_client.hpp"
#include "polish/llm_gemini.hpp"
#include "polish/model_list.hpp"
#include "polish/polish_flow.hpp"
#include "recording/wav.hpp"

namespace qm::commands {

namespace {

constexpr std::size_t kMaxModelListBytes = 4u << 20;

constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kTestPhrase = "验证连接";
constexpr std::size_t kMaxUploadAnswerBytes = 1 << 20;

net::HttpClientSettings check_client_settings(std::string_view url) {
    net::HttpClientSettings settings;
    settings.user_agent.clear();
    settings.direct = creds::is_loopback_base_url(url);
    return settings;
}

std::string polish_check_text(const polish::LlmError& e) {
    if (e.kind == polish::LlmError::Kind::HttpStatus) return fmt::format("providerHttpStatus:{}", e.status);
    return e.display();
}

polish::PolishInputs check_inputs() {
    polish::PolishInputs in;
    in.raw_transcript = std::string(kTestPhrase);
    in.mode = polish::PolishMode::Raw;
    return in;
}

TextStatus check_llm_credentials() {
    auto store = prefs::open_preferences_store();
    if (!store) return std::unexpected(store.error().message());
    const bool thinking = store->snapshot().llmThinkingEnabled;
    const std::string provider = creds::active_llm_provider_id();

    if (provider == "codex_oauth") {
        std::string model(creds::read_credential_value(creds::CredentialKey::ArkModelId).value_or(""));
        if (text::trim(model).empty()) model = "gpt-5.3-codex-spark";
        creds::CodexProviderSettings settings = creds::codex_oauth_provider_defaults(model);
        settings.reasoning_effort = thinking ? "medium" : "low";
        auto answer = polish::polish_via_codex(check_inputs(), polish::bind_codex_client(settings));
        if (!answer) return std::unexpected(polish_check_text(answer.error()));
        return {};
    }
    if (provider == "gemini") {
        // Gemini is reached through its own interface, as every real call does.
        auto config = creds::gemini_llm_config();
        if (!config) return std::unexpected(config.error().message());
        if (!creds::endpoint_allowed(config->base_url)) return std::unexpected(std::string("endpointInvalid"));
        polish::GeminiSettings g;
        g.api_key = config->api_key;
        g.model = config->model;
        g.base_url = config->base_url;
        g.thinking = thinking;
        g = polish::shared_llm_client(std::move(g));
        const polish::PolishInputs in = check_inputs();
        const auto prompts = polish::build_polish_prompts(in.raw_transcript, in.mode, {}, "", {}, false);
        const auto body =
            polish::build_gemini_request_body(g, prompts.system, {polish::gemini_user_content(prompts.user)});
        auto answer = polish::gemini_generate_content(polish::gemini_generate_url(g.base_url, g.model), g, body);
        if (!answer) return std::unexpected(polish_check_text(answer.error()));
        if (auto text = polish::gemini_response_text(*answer); !text)
            return std::unexpected(polish_check_text(text.error()));
        return {};
    }
    auto target = creds::validate_llm_endpoint("llm");
    if (!target) return std::unexpected(target.error());
    auto model = creds::read_credential_value(creds::CredentialKey::ArkModelId);
    if (!model || model->empty()) return std::unexpected(std::string("llmModelMissing"));

    creds::LlmProviderSettings settings;
    settings.provider_id = provider;
    settings.label = provider;
    settings.base_url = target->endpoint;
    settings.api_key = target->api_key;
    settings.model = *model;
    settings.extra_headers = target->extra_headers;
    settings.timeout_secs = 30;
    settings.temperature = 0.3f;
    settings.thinking_enabled = thinking;
    auto answer = polish::polish_via_openai_compatible(check_inputs(), polish::bind_llm_client(settings));
    if (!answer) return std::unexpected(polish_check_text(answer.error()));
    return {};
}

TextStatus whisper_upload_check(const std::shared_ptr<Clock>& clock) {
    auto target = creds::validate_llm_endpoint("asr");
    if (!target) return std::unexpected(target.error());
    auto stored_model = creds::read_credential_value(creds::CredentialKey::AsrModel);
    const std::string model(text::trim(stored_model.value_or("")));
    if (model.empty()) return std::unexpected(std::string("asrModelMissing"));
    auto url = transcriptions_endpoint_url(target->endpoint);
    if (!url) return std::unexpected(url.error());
    const auto clip = silent_wav_clip(250);
    net::HttpClient client(check_client_settings(*url));
    for (int attempt = 1;; ++attempt) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = *url;
        request.header("Authorization", fmt::format("Bearer {}", target->api_key));
        request.multipart = std::vector<net::MultipartPart>{
            {"file", std::string(clip.begin(), clip.end()), "wordlark-asr-check.wav", "audio/wav"},
            {"model", model, std::nullopt, std::nullopt}};
        request.timeout = std::chrono::seconds(20);
        request.follow_redirects = false;
        request.max_response_bytes = kMaxUploadAnswerBytes;
        auto response = client.send(request);
        if (!response) {
            const auto& e = response.error();
            if (e.timed_out && e.before_response) return std::unexpected(std::string("providerRequestTimeout"));
            if (!e.before_response) return std::unexpected(std::string("providerReadResponseFailed"));
            const bool retryable = e.kind == net::HttpError::Kind::Connect || e.kind == net::HttpError::Kind::Other;
            if (!retryable || attempt >= 6) return std::unexpected(std::string("providerNetworkError"));
            const auto wait = std::min(std::chrono::milliseconds(200 << std::min(attempt - 1, 3)),
                                       std::chrono::milliseconds(900));
            (clock ? clock : system_clock())->sleep_for(wait);
            continue;
        }
        if (response->status < 200 || response->status > 299)
            return std::unexpected(fmt::format("providerHttpStatus:{}", response->status));
        if (response->body_over_limit) return std::unexpected(std::string("providerResponseTooLarge"));
        nlohmann::json value;
        try {
            value = nlohmann::json::parse(response->body);
        } catch (const nlohmann::json::exception&) {
            return std::unexpected(std::string("asrInvalidJson"));
        }
        if (!value.is_object() || !value.contains("text")) return std::unexpected(std::string("asrMissingTextField"));
        return {};
    }
}

// A streaming recognizer's test: connect, 100 ms of silence, finish, and a final result (its text, whatever it is,
// is thrown away).
TextStatus streaming_check(asr::StreamingAsrClient& client) {
    if (auto connected = client.connect(); !connected)
        return std::unexpected(asr::asr_error_message(connected.error()));
    const std::vector<std::uint8_t> silence(3200, 0);
    client.sink()->push(silence);
    if (auto finished = client.finish(); !finished) {
        client.close();
        return std::unexpected(asr::asr_error_message(finished.error()));
    }
    // The clients bound the finish and the final wait themselves (12 s together).
    auto final_text = client.await_final();
    client.close();
    if (!final_text) return std::unexpected(asr::asr_error_message(final_text.error()));
    return {};
}

TextStatus bailian_check(const std::shared_ptr<Clock>& clock) {
    const auto key = creds::read_credential_value(creds::CredentialKey::AsrApiKey).value_or("");
    if (text::trim(key).empty()) return std::unexpected(std::string("API Key 为空"));
    auto client = asr::CloudSpeechBackends(clock).bailian_client_new(creds::bailian_asr_config());
    return streaming_check(*client);
}

// Volcengine is tested with the streaming client its dictations use, not with an upload it never takes.
TextStatus volcengine_check(const std::shared_ptr<Clock>& clock) {
    auto client = asr::CloudSpeechBackends(clock).volcengine_client_new(creds::volcengine_asr_config(), {});
    return streaming_check(*client);
}

TextStatus mimo_check(const std::shared_ptr<Clock>& clock) {
    auto target = creds::validate_llm_endpoint("asr");
    if (!target) return std::unexpected(target.error());
    const auto stored_model = creds::read_credential_value(creds::CredentialKey::AsrModel);
    const std::string_view trimmed = text::trim(stored_model.value_or(""));
    creds::MimoAsrConfig config{target->api_key, target->endpoint,
                                trimmed.empty() ? std::string("mimo-v2.5-asr") : *stored_model};
    asr::AudioBuffer audio;
    const auto clip = silent_wav_clip(250);
    audio.push(std::span<const std::uint8_t>(clip).subspan(recording::kWavHeaderSize));
    auto text = asr::CloudSpeechBackends(clock).mimo_transcribe(config, audio, {});
    if (!text) return std::unexpected(text.error());
    return {};
}

TextStatus check_asr_provider_credentials(const std::shared_ptr<Clock>& clock) {
    const std::string provider = creds::active_asr_provider_id();
    if (provider == "local-qwen3" || provider == "sherpa-onnx-local" || provider == "foundry-local-whisper") return {};
    if (provider == "bailian") return bailian_check(clock);
    if (provider == "xiaomi-mimo-asr") return mimo_check(clock);
    if (provider == "volcengine") return volcengine_check(clock);
    return whisper_upload_check(clock);
}

}  // namespace

TextResult<std::vector<std::string>> list_provider_models(std::string_view kind) {
    if (kind == "asr") {
        const std::string provider = creds::active_asr_provider_id();
        if (provider == "bailian") return std::vector<std::string>{"fun-asr-realtime"};
        if (provider == "xiaomi-mimo-asr") return std::vector<std::string>{"mimo-v2.5-asr"};
    }
    if (kind == "llm" && creds::active_llm_provider_id() == "codex_oauth")
        return std::vector<std::string>{"gpt-5.3-codex-spark", "gpt-5.3-codex", "gpt-5.4", "gpt-5.5"};
    auto target = creds::validate_llm_endpoint(kind);
    if (!target) return std::unexpected(target.error());
    const std::string url = polish::models_endpoint_url(target->endpoint);
    const bool gemini = target->endpoint.find(kGeminiApiHost) != std::string::npos;
    log::info("[provider-check] GET {} (gemini={})", url, gemini);

    net::HttpClient client(check_client_settings(target->endpoint));
    net::HttpRequest request;
    request.url = url;
    const bool keyed = !text::trim(target->api_key).empty();
    if (keyed) {
        if (gemini)
            request.header("x-goog-api-key", target->api_key);
        else
            request.header("Authorization", fmt::format("Bearer {}", target->api_key));
    }
    for (const auto& [name, value] : target->extra_headers) request.header(name, value);
    request.timeout = std::chrono::seconds(15);
    // A model list is a few kilobytes; a peer that sends more is not read any further.
    request.max_response_bytes = kMaxModelListBytes;
    // A redirect would carry the key to an address that was never checked.
    request.follow_redirects = !keyed;
    auto response = client.send(request);
    if (!response) {
        const auto& e = response.error();
        if (!e.before_response) return std::unexpected(fmt::format("读取响应失败: {}", e.text));
        if (e.timed_out) return std::unexpected(std::string("请求超时"));
        return std::unexpected(fmt::format("网络错误: {}", e.text));
    }
    if (response->body_over_limit)
        return std::unexpected(fmt::format("读取响应失败: response body larger than {} bytes", kMaxModelListBytes));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("providerHttpStatus:{}", response->status));
    const std::string body = utf::sanitize_utf8(response->body);
    return gemini ? polish::parse_gemini_model_list(body) : polish::parse_openai_model_list(body);
}

TextOrError transcriptions_endpoint_url(std::string_view base) {
    std::string_view b = text::trim(base);
    const std::size_t scheme = b.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::unexpected(std::string("endpointInvalid"));
    const std::size_t authority_end = b.find_first_of("/?#", scheme + 3);
    if (authority_end == scheme + 3) return std::unexpected(std::string("endpointInvalid"));
    const std::string_view prefix = b.substr(0, authority_end == std::string_view::npos ? b.size() : authority_end);
    std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : b.substr(authority_end);
    const std::size_t path_end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, path_end);
    const std::string_view suffix = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string new_path;
    if (path.ends_with("/audio/transcriptions"))
        new_path = std::string(path);
    else if (path.ends_with("/audio"))
        new_path = std::string(path) + "/transcriptions";
    else if (path.ends_with("/chat/completions"))
        new_path = std::string(path.substr(0, path.size() - 17)) + "/audio/transcriptions";
    else
        new_path = std::string(path) + "/audio/transcriptions";
    return std::string(prefix) + new_path + std::string(suffix);
}

std::vector<std::uint8_t> silent_wav_clip(std::uint32_t ms) {
    // 16 kHz, 16-bit mono: 32 bytes a millisecond.
    return recording::encode_wav_pcm16_mono_bytes(std::vector<std::uint8_t>(std::size_t{32} * ms, 0));
}

TextStatus validate_provider_credentials(std::string_view kind, const std::shared_ptr<Clock>& clock) {
    if (kind == "llm") return check_llm_credentials();
    if (kind == "asr") return check_asr_provider_credentials(clock);
    return std::unexpected(fmt::format("unknown provider kind: {}", kind));
}

}  // namespace qm::commands

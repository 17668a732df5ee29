#include "asr/batch/whisper_client.hpp"

#include "asr/batch/chunk_join.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"
#include "net/http_client.hpp"
#include "recording/wav.hpp"

namespace qm::asr {
using namespace qm::text;

using nlohmann::json;

WhisperSettings whisper_settings_for(std::string_view id, const creds::WhisperAsrConfig& config,
                                     std::optional<std::string> prompt) {
    WhisperSettings s;
    if (id == "openrouter" || id == "zhipu") s.chunk_ms = 30000;
    s.api_key = config.api_key;
    s.base_url = config.base_url;
    s.model = config.model.empty() ? "whisper-1" : config.model;
    s.prompt = std::move(prompt);
    s.verbose = id == "groq" || id == "whisper";
    s.json_body = id == "openrouter";
    return s;
}

Result<std::string> whisper_endpoint_url(std::string_view base) {
    return rewrite_url_path(
        base,
        [](std::string path) {
            if (path.size() >= 21 && path.ends_with("/audio/transcriptions")) return path;
            if (path.ends_with("/audio")) return path + "/transcriptions";
            if (path.size() >= 17 && path.ends_with("/chat/completions"))
                return path.substr(0, path.size() - 17) + "/audio/transcriptions";
            return path + "/audio/transcriptions";
        },
        "parse Whisper base URL");
}

namespace {
double number_or(const json& seg, const char* key, double fallback) {
    if (seg.contains(key) && seg[key].is_number()) return seg[key].get<double>();
    return fallback;
}
}  // namespace

std::string whisper_parse_verbose_response(const json& reply) {
    if (reply.is_object() && reply.contains("segments") && reply["segments"].is_array()) {
        std::string out;
        for (const auto& seg : reply["segments"]) {
            if (!seg.is_object() || !seg.contains("text") || !seg["text"].is_string()) continue;
            const std::string text = seg["text"].get<std::string>();
            if (trim(text).empty()) continue;
            const double no_speech = number_or(seg, "no_speech_prob", 0);
            const double avg = number_or(seg, "avg_logprob", 0);
            const double compression = number_or(seg, "compression_ratio", 1.0);
            if ((no_speech > 0.6 && avg < -0.5) || compression > 2.4 || avg < -1.0) {
                log::warn("[whisper] 丢弃疑似幻听段落: no_speech={:.2f} avg_logprob={:.2f} compression={:.2f} text={}",
                          no_speech, avg, compression, std::string(trim(text)));
                continue;
            }
            out += text;
        }
        return std::string(trim(out));
    }
    if (reply.is_object() && reply.contains("text") && reply["text"].is_string())
        return std::string(trim(reply["text"].get<std::string>()));
    return {};
}

Result<std::string> WhisperClient::send_piece(std::span<const std::uint8_t> pcm, std::stop_token cancel) {
    auto url = whisper_endpoint_url(settings_.base_url);
    if (!url) return std::unexpected(url.error());
    const auto wav = recording::encode_wav_pcm16_mono_bytes(pcm);
    net::HttpClient client(std::nullopt);
    net::HttpRequest request;
    request.method = "POST";
    request.url = *url;
    request.timeout = std::chrono::seconds(120);
    request.no_proxy = is_loopback_url(*url);
    request.cancel = cancel;
    request.header("Authorization", "Bearer " + settings_.api_key);
    if (settings_.json_body) {
        request.header("Content-Type", "application/json");
        json body = {{"model", settings_.model}, {"input_audio", {{"data", base64_encode(wav)}, {"format", "wav"}}}};
        request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        std::vector<net::MultipartPart> parts;
        parts.push_back({"file", std::string(wav.begin(), wav.end()), "audio.wav", "audio/wav"});
        parts.push_back({"model", settings_.model, std::nullopt, std::nullopt});
        if (settings_.verbose) {
            parts.push_back({"response_format", "verbose_json", std::nullopt, std::nullopt});
            parts.push_back({"temperature", "0", std::nullopt, std::nullopt});
        }
        if (settings_.prompt && !trim(*settings_.prompt).empty())
            parts.push_back({"prompt", std::string(trim(*settings_.prompt)), std::nullopt, std::nullopt});
        request.multipart = std::move(parts);
    }
    auto response = client.send(request);
    if (!response) {
        const auto& e = response.error();
        if (e.kind == net::HttpError::Kind::Builder) {
            if (e.text == "set MIME type") return std::unexpected(Error(e.text));
            return std::unexpected(Error(e.text).context("build Whisper HTTP client"));
        }
        return std::unexpected(Error(e.text).context("Whisper HTTP request failed"));
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected(Error("Whisper API error " + status_line(response->status) + ": " + response->body));
    json reply = json::parse(response->body, nullptr, false);
    if (reply.is_discarded()) return std::unexpected(Error("invalid JSON").context("parse Whisper response"));
    if (settings_.verbose) return whisper_parse_verbose_response(reply);
    if (reply.is_object() && reply.contains("text") && reply["text"].is_string())
        return std::string(trim(reply["text"].get<std::string>()));
    return std::string();
}

Result<FinalTranscript> WhisperClient::transcribe(std::stop_token cancel) {
    const auto audio = audio_.copy();
    if (audio.empty()) return FinalTranscript{};
    if (settings_.api_key.empty()) return std::unexpected(Error("Whisper API key missing"));
    const std::uint64_t duration = audio_duration_ms(audio.size());
    const std::size_t piece = settings_.chunk_ms ? static_cast<std::size_t>(*settings_.chunk_ms * 32) : 0;
    std::vector<std::string> texts;
    for (auto p : split_pieces(audio, piece)) {
        auto text = send_piece(p, cancel);
        if (!text) return std::unexpected(text.error());
        texts.push_back(std::move(*text));
    }
    std::string joined = join_whisper_chunk_texts(texts);
    audio_.clear();
    return FinalTranscript{std::move(joined), duration};
}

}  // namespace qm::asr

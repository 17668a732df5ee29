#include "asr/batch/whisper_client.hpp"

#include "asr/batch/chunk_join.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"
#include "net/http_client.hpp"
#include "recording/wav.hpp"

namespace qm::asr {
using namespace qm::text;

using nlohmann::json;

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
    net::HttpRequest request;
    request.url = *url;
    request.header("Authorization", "Bearer " + settings_.api_key);
    if (settings_.json_audio) {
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
    static const UploadErrorTexts texts{"build Whisper HTTP client", "Whisper HTTP request failed", "Whisper API error",
                                        "parse Whisper response"};
    auto reply = post_upload(std::move(request), texts, std::move(cancel));
    if (!reply) return std::unexpected(reply.error());
    if (settings_.verbose) return whisper_parse_verbose_response(*reply);
    if (reply->is_object() && reply->contains("text") && (*reply)["text"].is_string())
        return std::string(trim((*reply)["text"].get<std::string>()));
    return std::string();
}

Result<FinalTranscript> WhisperClient::transcribe(std::stop_token cancel) {
    std::optional<std::string> missing;
    if (settings_.api_key.empty()) missing = "Whisper API key missing";
    const std::size_t piece = settings_.chunk_limit_ms ? static_cast<std::size_t>(*settings_.chunk_limit_ms * 32) : 0;
    return transcribe_pieces(
        *settings_.audio, piece, missing, [&](std::span<const std::uint8_t> p) { return send_piece(p, cancel); },
        join_whisper_chunk_texts);
}

}  // namespace qm::asr

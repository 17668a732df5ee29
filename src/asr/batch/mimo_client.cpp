#include "asr/batch/mimo_client.hpp"

#include "asr/batch/chunk_join.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "recording/wav.hpp"

namespace qm::asr {
using namespace qm::text;

using nlohmann::json;

json mimo_build_request(const std::string& model, std::span<const std::uint8_t> wav) {
    json part = {{"type", "input_audio"},
                 {"input_audio", {{"data", "data:audio/wav;base64," + base64_encode(wav)}, {"format", "wav"}}}};
    return {{"model", model},
            {"stream", false},
            {"messages", json::array({json{{"role", "user"}, {"content", json::array({part})}}})}};
}

Result<std::string> mimo_endpoint_url(std::string_view base) {
    return rewrite_url_path(
        base,
        [](std::string path) {
            if (path.size() >= 17 && path.ends_with("/chat/completions")) return path;
            if (path.ends_with("/chat")) return path + "/completions";
            return path + "/chat/completions";
        },
        "parse MiMo base URL");
}

std::string mimo_parse_response(const json& reply) {
    if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty())
        return {};
    const json& first = reply["choices"][0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) return {};
    const json& message = first["message"];
    if (!message.contains("content")) return {};
    const json& content = message["content"];
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    std::string out;
    for (const auto& p : content) {
        if (!p.is_object()) continue;
        if (p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
        else if (p.contains("content") && p["content"].is_string()) out += p["content"].get<std::string>();
    }
    return out;
}

Result<std::string> MimoClient::send_piece(std::span<const std::uint8_t> pcm, std::stop_token cancel) {
    auto url = mimo_endpoint_url(config_.base_url);
    if (!url) return std::unexpected(url.error());
    const auto wav = recording::encode_wav_pcm16_mono_bytes(pcm);
    net::HttpRequest request;
    request.url = *url;
    request.header("Authorization", "Bearer " + std::string(trim(config_.api_key)));
    request.header("Content-Type", "application/json");
    request.body = mimo_build_request(config_.model, wav).dump(-1, ' ', false, json::error_handler_t::replace);
    static const UploadErrorTexts texts{"build MiMo ASR HTTP client", "MiMo ASR HTTP request failed",
                                        "MiMo ASR API error", "parse MiMo ASR response"};
    auto reply = post_upload(std::move(request), texts, std::move(cancel));
    if (!reply) return std::unexpected(reply.error());
    return std::string(trim(mimo_parse_response(*reply)));
}

Result<FinalTranscript> MimoClient::transcribe(std::stop_token cancel) {
    std::optional<std::string> missing;
    if (trim(config_.api_key).empty()) missing = "MiMo API key missing";
    return transcribe_pieces(
        audio_, kMimoPieceBytes, missing, [&](std::span<const std::uint8_t> p) { return send_piece(p, cancel); },
        join_mimo_chunk_texts);
}

}  // namespace qm::asr

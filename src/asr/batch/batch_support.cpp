#include "asr/batch/batch_support.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/text.hpp"

namespace qm::asr {
using namespace qm::text;

namespace {
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
    char* p = nullptr;
    ~CurlText() { curl_free(p); }
};
}  // namespace

Result<std::string> rewrite_url_path(std::string_view base, const std::function<std::string(std::string)>& rewrite,
                                     const std::string& context) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    const std::string trimmed(trim(base));
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0);
    if (rc != CURLUE_OK) return std::unexpected(Error(curl_url_strerror(rc)).context(context));
    CurlText path;
    if (curl_url_get(url.get(), CURLUPART_PATH, &path.p, 0) != CURLUE_OK)
        return std::unexpected(Error("URL has no path").context(context));
    std::string p = path.p ? path.p : "";
    while (p.ends_with("/")) p.pop_back();
    const std::string next = rewrite(std::move(p));
    rc = curl_url_set(url.get(), CURLUPART_PATH, next.c_str(), 0);
    if (rc != CURLUE_OK) return std::unexpected(Error(curl_url_strerror(rc)).context(context));
    CurlText out;
    if (curl_url_get(url.get(), CURLUPART_URL, &out.p, 0) != CURLUE_OK)
        return std::unexpected(Error("URL cannot be written").context(context));
    return std::string(out.p);
}

bool is_loopback_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    CurlText host;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p) return false;
    std::string h = host.p;
    if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
    if (equals_ignore_ascii_case(h, "localhost")) return true;
    if (h == "::1") return true;
    auto parts = split(h, '.');
    if (parts.size() != 4) return false;
    for (auto part : parts) {
        if (part.empty() || part.size() > 3) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        if (std::stoi(std::string(part)) > 255) return false;
    }
    return parts[0] == "127";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<nlohmann::json> post_upload(net::HttpRequest request, const UploadErrorTexts& texts, std::stop_token cancel) {
    // A client of its own: the whole request within 120 s, and no proxy at all for a host on this machine.
    net::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(120);
    settings.direct = is_loopback_url(request.url);
    net::HttpClient client(settings);
    request.method = "POST";
    request.timeout = std::chrono::seconds(120);
    request.stop = std::move(cancel);
    auto response = client.send(request);
    if (!response) {
        const auto& e = response.error();
        if (e.kind == net::HttpError::Kind::Builder) {
            if (e.text == "set MIME type") return std::unexpected(Error(e.text));
            return std::unexpected(Error(e.text).context(texts.build));
        }
        return std::unexpected(Error(e.text).context(texts.request));
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected(Error(texts.api_error + " " + status_line(response->status) + ": " + response->body));
    nlohmann::json reply = nlohmann::json::parse(response->body, nullptr, false);
    if (reply.is_discarded()) return std::unexpected(Error("invalid JSON").context(texts.parse));
    return reply;
}

Result<FinalTranscript> transcribe_pieces(
    AudioBuffer& audio, std::size_t piece_bytes, std::optional<std::string> missing_key,
    const std::function<Result<std::string>(std::span<const std::uint8_t>)>& send_piece,
    const std::function<std::string(const std::vector<std::string>&)>& join) {
    const auto bytes = audio.bytes();
    if (bytes.empty()) return FinalTranscript{};
    if (missing_key) return std::unexpected(Error(*missing_key));
    const std::uint64_t duration = audio_duration_ms(bytes.size());
    std::vector<std::string> texts;
    for (auto piece : split_pieces(bytes, piece_bytes)) {
        auto text = send_piece(piece);
        if (!text) return std::unexpected(text.error());
        texts.push_back(std::move(*text));
    }
    std::string joined = join(texts);
    audio.clear();
    return FinalTranscript{std::move(joined), duration};
}

std::uint64_t audio_duration_ms(std::size_t bytes) { return static_cast<std::uint64_t>(bytes / 2) * 1000 / 16000; }

std::vector<std::span<const std::uint8_t>> split_pieces(std::span<const std::uint8_t> bytes, std::size_t piece) {
    std::vector<std::span<const std::uint8_t>> out;
    if (piece == 0 || bytes.size() <= piece) {
        out.push_back(bytes);
        return out;
    }
    for (std::size_t off = 0; off < bytes.size(); off += piece)
        out.push_back(bytes.subspan(off, std::min(piece, bytes.size() - off)));
    return out;
}

}  // namespace qm::asr

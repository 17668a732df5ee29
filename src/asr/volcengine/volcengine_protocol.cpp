#include "asr/volcengine/volcengine_protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::asr::volcengine {
using namespace qm::text;

namespace {

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::u32string to_chars(const std::string& text) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(utf::decode_at(text, pos));
    return out;
}

std::string from_chars(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) utf::append_utf8(out, c);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::uint8_t flags, std::uint8_t serialization,
                                       std::span<const std::uint8_t> payload, std::optional<std::int32_t> sequence) {
    std::vector<std::uint8_t> out;
    out.reserve(12 + payload.size());
    out.push_back(0x11);
    out.push_back(static_cast<std::uint8_t>(type << 4 | (flags & 0x0F)));
    out.push_back(static_cast<std::uint8_t>(serialization << 4));
    out.push_back(0x00);
    if ((flags == kFlagsSequence || flags == kFlagsLastSequence) && sequence)
        put_be32(out, static_cast<std::uint32_t>(*sequence));
    put_be32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> last_packet(std::uint32_t sequence) {
    return encode_frame(kAudioOnlyRequest, kFlagsLastSequence, kSerializationNone, {},
                        -static_cast<std::int32_t>(sequence));
}

std::vector<std::string> select_hotwords(const std::vector<vocab::HotwordEntry>& entries) {
    std::vector<std::string> selected;
    for (const auto& e : entries) {
        if (selected.size() >= kMaxHotwords) break;
        if (!e.enabled) continue;
        std::string phrase(trim(e.phrase));
        if (phrase.empty()) continue;
        const std::string folded = ascii_lower(phrase);
        bool seen = std::any_of(selected.begin(), selected.end(),
                                [&](const std::string& s) { return ascii_lower(s) == folded; });
        if (!seen) selected.push_back(std::move(phrase));
    }
    return selected;
}

nlohmann::json build_full_request(const std::vector<vocab::HotwordEntry>& entries, const std::string& connect_id) {
    nlohmann::json request = {
        {"enable_itn", true}, {"enable_punc", true}, {"model_name", "bigmodel"}, {"show_utterances", true}};
    const auto words = select_hotwords(entries);
    if (!words.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& w : words) list.push_back({{"word", w}});
        nlohmann::json context = {{"hotwords", std::move(list)}};
        request["context"] = context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        log::info("[asr] hotwords injected: {}", words.size());
    }
    return {{"audio", {{"bits", 16}, {"channel", 1}, {"codec", "raw"}, {"format", "pcm"}, {"rate", 16000}}},
            {"request", std::move(request)},
            {"user", {{"uid", connect_id}}}};
}

ServerFrame decode_server_frame(std::span<const std::uint8_t> bytes) {
    auto unreadable = [&] { return Unreadable{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}; };
    if (bytes.size() < 8) return unreadable();
    const std::size_t header = (bytes[0] & 0x0F) * 4u;
    if (header == 0 || bytes.size() < header + 4 || (bytes[2] & 0x0F) != 0) return unreadable();
    const std::uint8_t type = bytes[1] >> 4;
    const std::uint8_t flags = bytes[1] & 0x0F;
    std::size_t pos = header;
    bool negative = false;
    if (flags == kFlagsSequence || flags == kFlagsLastSequence) {
        negative = (bytes[pos] & 0x80) != 0;
        pos += 4;
    }
    auto remaining = [&] { return bytes.size() >= pos ? bytes.size() - pos : 0; };
    if (type == kErrorMessage) {
        if (remaining() < 8) return unreadable();
        const std::uint32_t code = be32(&bytes[pos]);
        const std::uint32_t size = be32(&bytes[pos + 4]);
        pos += 8;
        if (size > remaining()) return unreadable();
        std::string_view raw(reinterpret_cast<const char*>(&bytes[pos]), size);
        return ErrorFrame{code, utf::sanitize_utf8(raw)};
    }
    if (remaining() < 4) return unreadable();
    const std::uint32_t size = be32(&bytes[pos]);
    pos += 4;
    if (size > remaining()) return unreadable();
    if (type != kFullServerResponse) return Other{};
    Response r;
    r.final = flags == kFlagsLast || flags == kFlagsLastSequence || negative;
    r.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    return r;
}

std::string unreadable_log_hex(std::span<const std::uint8_t> raw) {
    std::string hex;
    for (std::size_t i = 0; i < raw.size() && i < 32; ++i) hex += fmt::format("{:02x}", raw[i]);
    return hex;
}

std::optional<std::string> result_text(std::span<const std::uint8_t> payload) {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (utf::is_valid_utf8(text)) log::info("[asr] server JSON: {}", std::string(utf::truncate_scalars(text, 400)));
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    const nlohmann::json* r = nullptr;
    if (value.is_object() && value.contains("result")) {
        const auto& res = value["result"];
        if (res.is_object()) r = &res;
        else if (res.is_array() && !res.empty()) r = &res[0];
    }
    if (!r && value.is_object() && value.contains("text") && value["text"].is_string()) r = &value;
    if (!r || !r->is_object()) {
        if (!r) return std::nullopt;
    }
    std::string out;
    if (r->is_object() && r->contains("text") && (*r)["text"].is_string()) out = (*r)["text"].get<std::string>();
    if (r->is_object() && r->contains("utterances") && (*r)["utterances"].is_array()) {
        bool any = false;
        std::string joined;
        for (const auto& u : (*r)["utterances"]) {
            if (u.is_object() && u.contains("text") && u["text"].is_string()) {
                joined += u["text"].get<std::string>();
                any = true;
            }
        }
        if (any) out = std::move(joined);
    }
    return collapse_repetition(out);
}

std::string collapse_repetition(const std::string& text) {
    const std::u32string c = to_chars(text);
    const std::size_t n = c.size();
    if (n < 20) return text;
    for (std::size_t p = n - 10; p >= 10; --p) {
        const std::size_t m = std::min(p, n - p);
        if (c.compare(0, m, c, p, m) != 0) continue;
        // Only a text that is wholly a repetition collapses: when the part after p is longer than p, the whole
        // text must repeat its first p characters.
        if (n - p > p) {
            bool periodic = true;
            for (std::size_t i = p; i < n && periodic; ++i) periodic = c[i] == c[i - p];
            if (!periodic) continue;
        }
        return from_chars(std::u32string_view(c).substr(0, p));
    }
    return text;
}

}  // namespace qm::asr::volcengine

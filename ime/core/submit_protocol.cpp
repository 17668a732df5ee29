#include "core/submit_protocol.hpp"

#include <array>

namespace wordlark {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && IsJsonSpace(s[pos])) ++pos;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool KeyIs(const std::u16string& key, std::u16string_view name) { return key == name; }

// The version is a run of decimal digits; a run beyond 32 bits is refused rather than wrapped.
bool ReadVersion(std::string_view s, std::size_t& pos, std::uint32_t& out) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    std::uint64_t value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(s[pos] - '0');
        if (value > 0xFFFFFFFFull) return false;
        ++pos;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

bool AppendUtf8AsUtf16(std::string_view s, std::u16string& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            cp = b0 & 0x1F;
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cp = b0 & 0x0F;
            len = 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cp = b0 & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

bool ReadJsonString(std::string_view s, std::size_t& pos, std::u16string& out) {
    out.clear();
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    std::size_t run = pos;
    while (pos < s.size()) {
        char c = s[pos];
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c == '"') {
            if (!AppendUtf8AsUtf16(s.substr(run, pos - run), out)) return false;
            ++pos;
            return true;
        }
        if (c != '\\') {
            ++pos;
            continue;
        }
        if (!AppendUtf8AsUtf16(s.substr(run, pos - run), out)) return false;
        if (pos + 1 >= s.size()) return false;
        char e = s[pos + 1];
        pos += 2;
        switch (e) {
            case '"': out.push_back(u'"'); break;
            case '\\': out.push_back(u'\\'); break;
            case '/': out.push_back(u'/'); break;
            case 'b': out.push_back(0x08); break;
            case 'f': out.push_back(0x0C); break;
            case 'n': out.push_back(0x0A); break;
            case 'r': out.push_back(0x0D); break;
            case 't': out.push_back(0x09); break;
            case 'u': {
                if (pos + 4 > s.size()) return false;
                unsigned unit = 0;
                for (int k = 0; k < 4; ++k) {
                    int h = HexValue(s[pos + k]);
                    if (h < 0) return false;
                    unit = unit * 16 + static_cast<unsigned>(h);
                }
                out.push_back(static_cast<char16_t>(unit));
                pos += 4;
                break;
            }
            default: return false;
        }
        run = pos;
    }
    return false;
}

bool ParseSubmitRequest(std::string_view s, SubmitRequest& r) {
    std::size_t pos = 0;
    SkipSpace(s, pos);
    if (pos >= s.size() || s[pos] != '{') return false;
    ++pos;
    for (;;) {
        SkipSpace(s, pos);
        if (pos < s.size() && s[pos] == '}') {
            ++pos;
            break;
        }
        std::u16string key;
        if (!ReadJsonString(s, pos, key)) return false;
        SkipSpace(s, pos);
        if (pos >= s.size() || s[pos] != ':') return false;
        ++pos;
        SkipSpace(s, pos);
        if (KeyIs(key, u"type") || KeyIs(key, u"sessionId") || KeyIs(key, u"text")) {
            auto& field = KeyIs(key, u"type") ? r.type : KeyIs(key, u"sessionId") ? r.sessionId : r.text;
            auto& flag = KeyIs(key, u"type") ? r.hasType : KeyIs(key, u"sessionId") ? r.hasSessionId : r.hasText;
            if (!ReadJsonString(s, pos, field)) return false;
            flag = true;
        } else if (KeyIs(key, u"protocolVersion")) {
            r.hasProtocolVersion = false;
            if (!ReadVersion(s, pos, r.protocolVersion)) return false;
            r.hasProtocolVersion = true;
        } else if (pos < s.size() && s[pos] == '"') {
            std::u16string ignored;
            if (!ReadJsonString(s, pos, ignored)) return false;
        } else {
            while (pos < s.size() && s[pos] != ',' && s[pos] != '}') ++pos;
            if (pos >= s.size()) return false;
        }
        SkipSpace(s, pos);
        if (pos >= s.size()) return false;
        if (s[pos] == ',') {
            ++pos;
            continue;
        }
        if (s[pos] == '}') {
            ++pos;
            break;
        }
        return false;
    }
    SkipSpace(s, pos);
    return pos == s.size();
}

std::u16string EscapeJsonString(std::u16string_view v) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(v.size() + 8);
    for (char16_t u : v) {
        switch (u) {
            case 0x08: out += u"\\b"; break;
            case 0x09: out += u"\\t"; break;
            case 0x0A: out += u"\\n"; break;
            case 0x0C: out += u"\\f"; break;
            case 0x0D: out += u"\\r"; break;
            case u'"': out += u"\\\""; break;
            case u'\\': out += u"\\\\"; break;
            default:
                if (u < 0x20) {
                    out += u"\\u00";
                    out.push_back(kHex[(u >> 4) & 0xF]);
                    out.push_back(kHex[u & 0xF]);
                } else {
                    out.push_back(u);
                }
        }
    }
    return out;
}

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        char32_t cp = v[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= v.size() || v[i + 1] < 0xDC00 || v[i + 1] > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (v[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::optional<std::string> BuildSubmitResult(std::u16string_view sessionId, std::u16string_view status,
                                             std::optional<std::u16string_view> errorCode) {
    std::u16string line = u"{\"type\":\"submitResult\",\"protocolVersion\":1,";
    line += u"\"sessionId\":\"";
    line += EscapeJsonString(sessionId);
    line += u"\",\"status\":\"";
    line += status;
    line += u"\",\"errorCode\":";
    if (errorCode) {
        line += u'"';
        line += *errorCode;
        line += u'"';
    } else {
        line += u"null";
    }
    line += u"}\n";
    return Utf16ToUtf8Strict(line);
}

std::u16string HresultErrorCode(std::uint32_t code) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out = u"hresult:0x";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
    return out;
}

std::optional<std::string> HandleSubmitRequest(std::string_view line, const SubmitTextFn* submit) {
    SubmitRequest request;
    bool parsed = ParseSubmitRequest(line, request);
    bool valid = parsed && request.hasType && request.hasSessionId && request.hasText &&
                 request.hasProtocolVersion && request.protocolVersion == 1 && request.type == u"submitText";
    if (!valid) return BuildSubmitResult(request.sessionId, u"failed", std::u16string_view(u"protocolError"));
    if (submit == nullptr || !*submit)
        return BuildSubmitResult(request.sessionId, u"failed", std::u16string_view(u"serviceUnavailable"));
    std::int32_t hr = (*submit)(request.sessionId, request.text);
    if (Succeeded(hr)) return BuildSubmitResult(request.sessionId, u"committed", std::nullopt);
    std::u16string code = HresultErrorCode(static_cast<std::uint32_t>(hr));
    return BuildSubmitResult(request.sessionId, u"rejected", std::u16string_view(code));
}

bool ReadRequestLine(const ReadFn& read, const std::function<bool()>& stopped, std::string& line) {
    line.clear();
    std::array<char, kRequestReadChunk> buffer{};
    for (;;) {
        if (stopped() || line.size() >= kMaxRequestLineBytes) break;
        ReadChunk chunk = read(buffer.data(), buffer.size());
        if (chunk.outcome == ReadOutcome::MoreData) {
            line.append(buffer.data(), chunk.bytes);
            continue;
        }
        if (chunk.outcome != ReadOutcome::Data || chunk.bytes == 0) break;
        for (std::size_t i = 0; i < chunk.bytes; ++i) {
            if (buffer[i] == '\n') return true;
            line.push_back(buffer[i]);
            if (line.size() >= kMaxRequestLineBytes) return true;
        }
    }
    return !line.empty();
}

}  // namespace wordlark

#include "core/utf.hpp"

#include <cstdint>
#include <cstring>

namespace qm::utf {
namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Length of a well-formed sequence starting at pos, or 0 with `bad` set to the length of the maximal bad subpart.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) { bad = k; return 0; }
        unsigned char t = b(pos + k);
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) { bad = k; return 0; }
    }
    return need + 1;
}
}  // namespace

char32_t decode_at(std::string_view s, std::size_t& pos) {
    std::size_t bad = 1;
    std::size_t len = sequence_length(s, pos, bad);
    if (len == 0) { pos += bad; return kReplacement; }
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    char32_t cp;
    switch (len) {
        case 1: cp = b(pos); break;
        case 2: cp = ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F); break;
        case 3: cp = ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F); break;
        default:
            cp = ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
    }
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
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

bool is_valid_utf8(std::string_view s) {
    // The rules of sequence_length, written out for speed: runs of ASCII eight bytes at a time, and each longer
    // sequence checked in place.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (!(word & 0x8080808080808080ull)) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c < 0xC2) {
            return false;
        } else if (c < 0xE0) {
            if (end - p < 2 || !continuation(p[1])) return false;
            p += 2;
        } else if (c < 0xF0) {
            if (end - p < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
            if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return false;
            p += 3;
        } else if (c < 0xF5) {
            if (end - p < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
            if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) append_utf8(out, decode_at(s, pos));
    return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = decode_at(s, pos);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else {
            append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
        }
    }
    return out;
}

bool is_valid_utf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

std::size_t count_scalars(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) { decode_at(s, pos); ++n; }
    return n;
}

std::size_t count_utf16_units(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) n += decode_at(s, pos) >= 0x10000 ? 2 : 1;
    return n;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        decode_at(s, next);
        if (next > max_bytes) break;
        pos = next;
    }
    return s.substr(0, pos);
}

std::string_view truncate_scalars(std::string_view s, std::size_t max_chars) {
    std::size_t pos = 0, n = 0;
    while (pos < s.size() && n < max_chars) { decode_at(s, pos); ++n; }
    return s.substr(0, pos);
}

std::string_view truncate_utf16_units(std::string_view s, std::size_t max_units) {
    std::size_t pos = 0, units = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        std::size_t w = decode_at(s, next) >= 0x10000 ? 2 : 1;
        if (units + w > max_units) break;
        units += w;
        pos = next;
    }
    return s.substr(0, pos);
}

}  // namespace qm::utf

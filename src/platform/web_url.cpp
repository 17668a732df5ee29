#include "platform/web_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>

#include "core/text.hpp"

namespace qm::platform {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One part of an IPv4 address: decimal, 0x hex, or leading-zero octal. nullopt on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d;
        if (radix == 16 ? is_hex(c) : (radix == 10 ? is_digit(c) : (c >= '0' && c <= '7'))) d = hex_value(c);
        else return std::nullopt;
        value = value * radix + d;
        if (value > (1ull << 40)) value = (1ull << 40);  // far beyond any valid part; keeps the failure below
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    int best = -1, best_len = 1, cur = -1, cur_len = 0;
    for (int i = 0; i < 8; ++i) {
        if (a[i] == 0) {
            if (cur == -1) cur = i, cur_len = 0;
            ++cur_len;
            if (cur_len > best_len) best = cur, best_len = cur_len;
        } else {
            cur = -1;
        }
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// An ASCII label with the "xn--" prefix must hold a non-empty Punycode text that decodes.
bool ace_labels_decode(std::string_view domain) {
    std::size_t start = 0;
    while (start <= domain.size()) {
        std::size_t end = domain.find('.', start);
        if (end == std::string_view::npos) end = domain.size();
        std::string label(domain.substr(start, end - start));
        if (label.size() >= 4 && label.compare(0, 4, "xn--") == 0) {
            char* decoded = nullptr;
            int rc = idn2_to_unicode_8z8z(label.c_str(), &decoded, 0);
            const bool ok = rc == IDN2_OK && decoded && decoded[0] != '\0';
            if (decoded) idn2_free(decoded);
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

// Domain to ASCII: ASCII text is lower-cased (its "xn--" labels must decode); other text goes through the IDNA
// (UTS #46) mapping.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    if (ascii) {
        out = text::ascii_lower(domain);
        if (!ace_labels_decode(out)) return std::nullopt;
    } else {
        char* mapped = nullptr;
        int rc = idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK || !mapped) {
            if (mapped) idn2_free(mapped);
            return std::nullopt;
        }
        out = text::ascii_lower(mapped);
        idn2_free(mapped);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::nullopt;
        return serialize_ipv6(*a);
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host(c)) return std::nullopt;
        std::string out;
        for (unsigned char c : input) {
            if (c < 0x20 || c >= 0x7F) out += fmt::format("%{:02X}", c);
            else out.push_back(static_cast<char>(c));
        }
        return out;
    }
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string in;
    for (char c : raw.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

    if (in.empty() || !is_alpha(in[0])) return std::nullopt;
    std::size_t p = 1;
    while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) ++p;
    if (p >= in.size() || in[p] != ':') return std::nullopt;
    WebUrl url;
    url.scheme = text::ascii_lower(std::string_view(in).substr(0, p));
    std::string_view rest = std::string_view(in).substr(p + 1);
    const bool special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (url.scheme == "file") {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = rest.find_first_of("/\\?#");
            std::string_view host = rest.substr(0, end);
            bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
            if (drive || host.empty()) {
                url.host = "";
            } else {
                auto h = parse_host(host, true);
                if (!h) return std::nullopt;
                url.host = *h == "localhost" ? "" : *h;
            }
        } else {
            url.host = "";
        }
        return url;
    }

    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
    } else {
        return url;  // a path or an opaque path: no host
    }

    std::size_t end = special ? rest.find_first_of("/\\?#") : rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    // The port begins at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
        if (!port.empty()) {
            unsigned long value = 0;
            for (char c : port) {
                value = value * 10 + (c - '0');
                if (value > 65535) return std::nullopt;
            }
            url.port = static_cast<unsigned>(value);
        }
        if (host.empty()) return std::nullopt;
    }
    if (host.empty()) {
        if (special) return std::nullopt;
        url.host = "";
        return url;
    }
    auto parsed = parse_host(host, special);
    if (!parsed) return std::nullopt;
    url.host = std::move(*parsed);
    return url;
}

std::optional<std::string> web_origin(std::string_view text) {
    auto url = parse_web_url(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    std::string origin = url->scheme + "://" + *url->host;
    if (url->port) origin += fmt::format(":{}", *url->port);
    return origin;
}

}  // namespace qm::platform

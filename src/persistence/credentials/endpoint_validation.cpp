#include "persistence/credentials/endpoint_validation.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "platform/web_url.hpp"

namespace qm::creds {
namespace {

enum class HostClass { Local, Public, Refused };

HostClass classify_ipv4(const std::array<std::uint8_t, 4>& a) {
    if (a[0] == 10) return HostClass::Local;
    if (a[0] == 127) return HostClass::Local;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return HostClass::Local;
    if (a[0] == 192 && a[1] == 168) return HostClass::Local;
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return HostClass::Refused;
    if (a[0] == 169 && a[1] == 254) return HostClass::Refused;
    if (a == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return HostClass::Refused;
    if (a == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return HostClass::Refused;
    return HostClass::Public;
}

HostClass classify_ipv6(const std::array<std::uint8_t, 16>& a) {
    static constexpr std::array<std::uint8_t, 12> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), a.begin()))
        return classify_ipv4({a[12], a[13], a[14], a[15]});
    if ((a[0] & 0xfe) == 0xfc) return HostClass::Local;  // fc00::/7
    bool zero_head = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
    if (zero_head && a[15] == 1) return HostClass::Local;                   // ::1
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return HostClass::Refused;  // fe80::/10
    if (zero_head && a[15] == 0) return HostClass::Refused;                 // ::
    return HostClass::Public;
}

// The host of a parsed URL, lower-cased, or nullopt when the text is no URL with a host.
struct ParsedEndpoint {
    std::string scheme;
    std::string host;
};
std::optional<ParsedEndpoint> parse_endpoint(std::string_view endpoint) {
    auto url = platform::parse_web_url(endpoint);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    return ParsedEndpoint{url->scheme, text::ascii_lower(*url->host)};
}

std::string unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

bool endpoint_allowed(std::string_view endpoint) {
    auto parsed = parse_endpoint(endpoint);
    if (!parsed) return false;
    const std::string& host = parsed->host;
    if (host.find(kCloudMetadataHost) != std::string::npos || host.find("169.254.169.254") != std::string::npos)
        return false;
    std::string address = unbracket(host);
    const bool https = parsed->scheme == "https";

    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint8_t, 16> v6{};
    HostClass cls;
    if (inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
        cls = classify_ipv4(v4);
    } else if (inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) {
        cls = classify_ipv6(v6);
    } else {
        cls = address == "localhost" ? HostClass::Local : HostClass::Public;
    }
    switch (cls) {
        case HostClass::Local: return true;
        case HostClass::Public: return https;
        default: return false;
    }
}

TextResult<ProviderCheckTarget> validate_llm_endpoint(std::string_view kind) {
    const bool llm = kind == "llm";
    if (!llm && kind != "asr") return std::unexpected(fmt::format("unknown provider kind: {}", kind));
    ProviderCheckTarget target;
    target.api_key = read_credential_value(llm ? CredentialKey::ArkApiKey : CredentialKey::AsrApiKey).value_or("");
    target.endpoint = read_credential_value(llm ? CredentialKey::ArkEndpoint : CredentialKey::AsrEndpoint).value_or("");
    if (llm) target.extra_headers = active_llm_extra_headers();
    if (!llm && text::trim(target.api_key).empty()) return std::unexpected("API Key 为空");
    if (text::trim(target.endpoint).empty()) return std::unexpected("Endpoint 为空");
    if (!endpoint_allowed(target.endpoint)) return std::unexpected("endpointInvalid");
    return target;
}

bool is_loopback_base_url(std::string_view url) {
    auto parsed = parse_endpoint(text::trim(url));
    if (!parsed) return false;
    std::string address = unbracket(parsed->host);
    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET, address.c_str(), v4.data()) == 1) return v4[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) {
        bool zero_head = std::all_of(v6.begin(), v6.begin() + 15, [](std::uint8_t b) { return b == 0; });
        return zero_head && v6[15] == 1;
    }
    return address == "localhost";
}

}  // namespace qm::creds

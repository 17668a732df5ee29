#include "platform/network_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace qm::platform {

std::string Ipv4::text() const {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    Ipv4 out;
    std::size_t part = 0;
    std::size_t pos = 0;
    while (part < 4) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits == 1 && value == 0) return std::nullopt;  // no leading zeros
            value = value * 10 + unsigned(text[pos] - '0');
            ++digits;
            ++pos;
            if (digits > 3 || value > 255) return std::nullopt;
        }
        if (digits == 0) return std::nullopt;
        out.octets[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

bool is_private_ipv4(const Ipv4& a) {
    if (a.octets[0] == 10) return true;
    if (a.octets[0] == 172 && a.octets[1] >= 16 && a.octets[1] <= 31) return true;
    return a.octets[0] == 192 && a.octets[1] == 168;
}

namespace {

std::optional<std::vector<Ipv4>> from_environment(const char* list) {
    std::vector<Ipv4> out;
    std::string_view rest(list);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (auto a = parse_ipv4(item)) out.push_back(*a);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::vector<Ipv4>> enumerate_interfaces() {
    if (const char* fixed = std::getenv("QUILLMATE_LOCAL_IPS")) return from_environment(fixed);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<Ipv4> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const std::uint32_t host = ntohl(in->sin_addr.s_addr);
        out.push_back(Ipv4{{std::uint8_t(host >> 24), std::uint8_t(host >> 16), std::uint8_t(host >> 8),
                            std::uint8_t(host)}});
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

InterfaceAddressLister system_interface_addresses() { return &enumerate_interfaces; }

std::vector<Ipv4> private_local_ips(const InterfaceAddressLister& lister) {
    std::optional<std::vector<Ipv4>> all = lister ? lister() : std::nullopt;
    if (!all) return {};
    std::vector<Ipv4> out;
    for (const auto& a : *all)
        if (is_private_ipv4(a)) out.push_back(a);
    std::sort(out.begin(), out.end(), [](const Ipv4& x, const Ipv4& y) { return x.value() < y.value(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace qm::platform

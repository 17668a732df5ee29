#include "platform/outgoing_ports.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace qm::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one port at `pos` after any blanks; moves `pos` past it.
std::optional<std::uint16_t> next_port(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (ec != std::errc() || value == 0 || value > 65535) return std::nullopt;
    pos = static_cast<std::size_t>(end - text.data());
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<PortRange> parse_port_range(std::string_view text) {
    std::size_t pos = 0;
    auto low = next_port(text, pos);
    if (!low || pos >= text.size() || !is_blank(text[pos])) return std::nullopt;
    auto high = next_port(text, pos);
    if (!high || *low > *high) return std::nullopt;
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos != text.size()) return std::nullopt;
    return PortRange{*low, *high};
}

std::optional<PortRange> outgoing_port_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_port_range(text);
}

}  // namespace qm::platform

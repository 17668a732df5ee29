#pragma once
// The ports the system hands out by itself: the local ports of outgoing connections, and the port of a listener
// that asks for any. A server that must keep one port from run to run stays out of this range, where no outgoing
// connection can hold its port when it starts.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::platform {

struct PortRange {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
};

// The system's range (/proc/sys/net/ipv4/ip_local_port_range), or none when it cannot be read.
std::optional<PortRange> outgoing_port_range();

// The range as the system file writes it: two ports separated by blanks ("32768\t60999\n"), the first not above
// the second; none for anything else.
std::optional<PortRange> parse_port_range(std::string_view text);

}  // namespace qm::platform

#pragma once
// The machine's IPv4 addresses on its network interfaces, as the phone server needs them: the private local-network
// addresses a phone on the same Wi-Fi can reach the program at.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// An IPv4 address, most significant octet first.
struct Ipv4 {
    std::array<std::uint8_t, 4> octets{};
    std::uint32_t value() const {
        return (std::uint32_t(octets[0]) << 24) | (std::uint32_t(octets[1]) << 16) | (std::uint32_t(octets[2]) << 8) |
               std::uint32_t(octets[3]);
    }
    std::string text() const;  // dotted decimal
    auto operator<=>(const Ipv4&) const = default;
};

// Strict dotted decimal ("10.0.0.5"); none for anything else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(const Ipv4& address);

// Every IPv4 address on the machine's interfaces (loopback included), in the system's order; none when the
// enumeration fails.
using InterfaceAddressLister = std::function<std::optional<std::vector<Ipv4>>()>;

// The system's lister (getifaddrs). QUILLMATE_LOCAL_IPS (comma-separated dotted addresses) replaces what the
// system reports, so that tests can give the machine fixed addresses.
InterfaceAddressLister system_interface_addresses();

// The private addresses among those the lister reports, ascending by value, without repeats; empty when the
// enumeration fails.
std::vector<Ipv4> private_local_ips(const InterfaceAddressLister& lister);

}  // namespace qm::platform

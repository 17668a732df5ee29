#pragma once
// Where the page bridge serves the pages when it has no port of an earlier run to keep (the first run, or that
// port is taken): a port of the program's own band that the system never hands out by itself, so that no outgoing
// connection can hold it when a later run asks for it again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/outgoing_ports.hpp"

namespace qm::framework {

// The program's band.
inline constexpr std::uint16_t kPagePortBandLow = 10000;
inline constexpr std::uint16_t kPagePortBandHigh = 65535;

// The ports to try in turn: the band less the system's range for outgoing connections (less 32768-65535, the
// ranges systems use by default, when the system's own is not known), from the `start`-th usable port on (taken
// modulo their number, wrapping round), at most `count` of them. Empty when the system's range covers the band.
std::vector<std::uint16_t> page_port_candidates(std::optional<platform::PortRange> outgoing, std::uint32_t start,
                                                std::size_t count);

}  // namespace qm::framework

#include "framework/bridge_port_choice.hpp"

#include <algorithm>

namespace qm::framework {

std::vector<std::uint16_t> page_port_candidates(std::optional<platform::PortRange> outgoing, std::uint32_t start,
                                                std::size_t count) {
    const platform::PortRange taken = outgoing.value_or(platform::PortRange{32768, 65535});
    // The band less the taken range: at most two stretches, lowest first.
    std::vector<platform::PortRange> usable;
    if (taken.low > kPagePortBandLow)
        usable.push_back({kPagePortBandLow, static_cast<std::uint16_t>(std::min(taken.low - 1, 65535))});
    if (taken.high < kPagePortBandHigh)
        usable.push_back({static_cast<std::uint16_t>(std::max<int>(taken.high + 1, kPagePortBandLow)),
                          kPagePortBandHigh});
    std::size_t total = 0;
    for (const auto& stretch : usable) total += std::size_t(stretch.high) - stretch.low + 1;
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < std::min(count, total); ++i) {
        std::size_t k = (std::size_t(start) + i) % total;
        for (const auto& stretch : usable) {
            const std::size_t size = std::size_t(stretch.high) - stretch.low + 1;
            if (k < size) {
                out.push_back(static_cast<std::uint16_t>(stretch.low + k));
                break;
            }
            k -= size;
        }
    }
    return out;
}

}  // namespace qm::framework

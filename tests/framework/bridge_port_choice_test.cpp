// The port the page bridge takes when it has none of an earlier run: never one the system hands out by itself.
#include <gtest/gtest.h>

#include "framework/bridge_port_choice.hpp"
#include "platform/outgoing_ports.hpp"

namespace {

using qm::framework::page_port_candidates;
using qm::platform::parse_port_range;
using qm::platform::PortRange;
using Ports = std::vector<std::uint16_t>;

TEST(PagePortChoice, TheCandidatesLieOutsideTheSystemsRangeAndAreTriedInTurn) {
    struct Case {
        std::optional<PortRange> outgoing;
        std::uint32_t start;
        std::size_t count;
        Ports ports;
    };
    const Case cases[] = {
        // Debian's range: 10000-32767 and 61000-65535 are left, 27304 ports.
        {PortRange{32768, 60999}, 0, 3, {10000, 10001, 10002}},
        {PortRange{32768, 60999}, 22766, 3, {32766, 32767, 61000}},
        {PortRange{32768, 60999}, 27303, 2, {65535, 10000}},
        {PortRange{32768, 60999}, 27304 + 5, 1, {10005}},
        // Windows' range, and one below the band.
        {PortRange{49152, 65535}, 39151, 2, {49151, 10000}},
        {PortRange{1024, 4999}, 55535, 1, {65535}},
        // Unknown: the ranges systems use by default stay out.
        {std::nullopt, 22767, 2, {32767, 10000}},
        // Nothing left of the band.
        {PortRange{1024, 65535}, 0, 4, {}},
        {PortRange{10000, 65535}, 7, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outgoing ? std::to_string(c.outgoing->low) + "-" + std::to_string(c.outgoing->high) : "none");
        EXPECT_EQ(page_port_candidates(c.outgoing, c.start, c.count), c.ports) << c.start;
    }
}

TEST(PagePortChoice, TheSystemsRangeIsReadAsItsFileWritesIt) {
    const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
        {"32768\t60999\n", std::pair{32768, 60999}}, {"1024 65535", std::pair{1024, 65535}},
        {"  40000   40000  \n", std::pair{40000, 40000}}, {"60999 32768\n", std::nullopt},
        {"32768\n", std::nullopt}, {"32768 60999 7\n", std::nullopt}, {"0 100\n", std::nullopt},
        {"1024 70000\n", std::nullopt}, {"32768x60999", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto range = parse_port_range(text);
        ASSERT_EQ(range.has_value(), expected.has_value()) << text;
        if (range) EXPECT_EQ(std::pair(int(range->low), int(range->high)), *expected) << text;
    }
    EXPECT_TRUE(qm::platform::outgoing_port_range()) << "this system's range could not be read";
}

}  // namespace

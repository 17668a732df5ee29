#include <gtest/gtest.h>

#include <limits>

#include "lib/capsule/capsule_geometry.hpp"

namespace qm::shell {
namespace {

MonitorGeometry monitor(double scale, PhysicalRect mon, PhysicalRect work) { return {true, scale, mon, work}; }

TEST(CapsuleGeometry, Placements) {
    const PhysicalRect fullhd{0, 0, 1920, 1080};
    const PhysicalRect taskbar{0, 0, 1920, 1040};
    struct Case {
        const char* name;
        MonitorGeometry g;
        bool collapsed;
        std::optional<SavedWindowsCapsulePosition> saved;
        CapsulePlacement expected;
    } cases[] = {
        {"expanded default at 100%", monitor(1.0, fullhd, taskbar), false, {}, {500, 108, 710, 924, 710, 924}},
        {"collapsed default", monitor(1.0, fullhd, taskbar), true, {}, {72, 72, 924, 928, 924, 928}},
        // 750 x 162; top edge 234 above the bottom (846), then clamped into the work area (1040 - 162 = 878 ok).
        {"scale 1.5", monitor(1.5, fullhd, taskbar), false, {}, {750, 162, 585, 846, 585, 846}},
        // The default top edge would put the capsule below the work area: clamped to bottom - h.
        {"clamped into a tall task bar", monitor(1.0, fullhd, {0, 0, 1920, 900}), false, {},
         {500, 108, 710, 924, 710, 792}},
        {"saved left/bottom", monitor(1.0, fullhd, taskbar), false, SavedWindowsCapsulePosition{0, 1},
         {500, 108, 0, 932, 0, 932}},
        {"saved centre", monitor(1.0, fullhd, taskbar), false, SavedWindowsCapsulePosition{0.5, 0.25},
         {500, 108, 710, 233, 710, 233}},
        {"saved ratio out of range", monitor(1.0, fullhd, taskbar), false, SavedWindowsCapsulePosition{1.5, 0.5},
         {500, 108, 710, 924, 710, 924}},
        {"saved NaN", monitor(1.0, fullhd, taskbar), false,
         SavedWindowsCapsulePosition{std::numeric_limits<double>::quiet_NaN(), 0.5}, {500, 108, 710, 924, 710, 924}},
        // An empty work area: the whole monitor is the usable area.
        {"empty work area", monitor(1.0, fullhd, {0, 0, 0, 0}), false, SavedWindowsCapsulePosition{1, 1},
         {500, 108, 1420, 972, 1420, 972}},
        // Wider than the usable area: placed at its left edge.
        {"narrow monitor", monitor(1.0, {100, 0, 400, 300}, {100, 0, 400, 300}), false, {},
         {500, 108, 100, 144, 100, 144}},
        {"second monitor at negative x", monitor(2.0, {-2560, 0, 0, 1440}, {-2560, 0, 0, 1400}), true, {},
         {144, 144, -1352, 1136, -1352, 1136}},
    };
    for (const auto& c : cases) {
        auto p = place_capsule(c.g, c.collapsed, c.saved);
        EXPECT_EQ(p.width, c.expected.width) << c.name;
        EXPECT_EQ(p.height, c.expected.height) << c.name;
        EXPECT_EQ(p.raw_x, c.expected.raw_x) << c.name;
        EXPECT_EQ(p.raw_y, c.expected.raw_y) << c.name;
        EXPECT_EQ(p.x, c.expected.x) << c.name;
        EXPECT_EQ(p.y, c.expected.y) << c.name;
    }
}

TEST(CapsuleGeometry, RatiosDivideByAtLeastOne) {
    const PhysicalRect bounds{100, 0, 400, 300};
    auto r = ratios_within(bounds, 100, 50, 500, 108);  // free range negative: divide by 1
    EXPECT_EQ(r.xRatio, 0.0);
    EXPECT_EQ(r.yRatio, 50.0 / 192.0);
    auto clamped = ratios_within({0, 0, 1920, 1040}, 5000, -20, 500, 108);
    EXPECT_EQ(clamped.xRatio, 1.0);
    EXPECT_EQ(clamped.yRatio, 0.0);
}

TEST(CapsuleGeometry, RoundingAndSaturation) {
    EXPECT_EQ(round_i32(2.5), 3);
    EXPECT_EQ(round_i32(-2.5), -3);
    EXPECT_EQ(round_i32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(round_i32(1e300), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(round_i32(-1e300), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(sat_sub(std::numeric_limits<int32_t>::min(), 5), std::numeric_limits<int32_t>::min());
}

TEST(SavedCapsulePosition, ReadsObjectsAndPairs) {
    struct Case {
        const char* text;
        std::optional<SavedWindowsCapsulePosition> expected;
    } cases[] = {
        {R"({"xRatio": 0.25, "yRatio": 1})", SavedWindowsCapsulePosition{0.25, 1}},
        {R"({"yRatio": 0, "xRatio": 1.0, "other": [1]})", SavedWindowsCapsulePosition{1, 0}},
        {"[0.5, 0.75]", SavedWindowsCapsulePosition{0.5, 0.75}},
        {"  {\"xRatio\":0,\"yRatio\":0}\n", SavedWindowsCapsulePosition{0, 0}},
        {R"({"xRatio": 0.25})", std::nullopt},
        {R"({"xRatio": 0.25, "yRatio": 0.5, "xRatio": 0.3})", std::nullopt},
        {R"({"xRatio": "0.25", "yRatio": 0.5})", std::nullopt},
        {R"({"xRatio": 0.25, "yRatio": 0.5} x)", std::nullopt},
        {"[0.5]", std::nullopt},
        {"3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_saved_capsule_position(c.text);
        EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed && c.expected) {
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        }
    }
}

TEST(SavedCapsulePosition, WritesPrettyJsonWithDecimalPoints) {
    EXPECT_EQ(serialize_saved_capsule_position({0, 1}), "{\n  \"xRatio\": 0.0,\n  \"yRatio\": 1.0\n}");
    EXPECT_EQ(serialize_saved_capsule_position({0.25, 0.1}), "{\n  \"xRatio\": 0.25,\n  \"yRatio\": 0.1\n}");
    auto round_trip = parse_saved_capsule_position(serialize_saved_capsule_position({1.0 / 3, 2.0 / 3}));
    ASSERT_TRUE(round_trip);
    EXPECT_EQ(round_trip->xRatio, 1.0 / 3);
    EXPECT_EQ(round_trip->yRatio, 2.0 / 3);
}

}  // namespace
}  // namespace qm::shell

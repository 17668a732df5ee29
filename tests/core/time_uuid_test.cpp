#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/time_format.hpp"
#include "core/uuid.hpp"

using namespace qm;
using namespace std::chrono;

TEST(Uuid, VersionFourLowerCaseHyphenated) {
    std::set<std::string> seen;
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 200; ++i) {
        std::string id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(is_uuid_text(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(TimeFormat, Rfc3339Forms) {
    auto base = sys_days{2026y / 3 / 4} + 5h + 6min + 7s;
    struct Case { nanoseconds frac; std::string z_trimmed, auto_si; };
    const Case cases[] = {
        {0ns, "2026-03-04T05:06:07Z", "2026-03-04T05:06:07+00:00"},
        {500ms, "2026-03-04T05:06:07.5Z", "2026-03-04T05:06:07.500+00:00"},
        {1234500ns, "2026-03-04T05:06:07.0012345Z", "2026-03-04T05:06:07.001234500+00:00"},
        {120us, "2026-03-04T05:06:07.00012Z", "2026-03-04T05:06:07.000120+00:00"},
    };
    for (const auto& c : cases) {
        auto tp = time_point_cast<system_clock::duration>(base + c.frac);
        EXPECT_EQ(timefmt::to_rfc3339_utc(tp), c.z_trimmed);
        EXPECT_EQ(timefmt::to_rfc3339(tp), c.auto_si);
        EXPECT_EQ(timefmt::parse_rfc3339(c.auto_si), tp);
        EXPECT_EQ(timefmt::parse_rfc3339(c.z_trimmed), tp);
    }
    EXPECT_EQ(
        timefmt::to_rfc3339(time_point_cast<system_clock::duration>(base + 5ms), timefmt::SecondsFormat::Millis, true),
        "2026-03-04T05:06:07.005Z");
}

TEST(TimeFormat, ParsesOffsetsAndRefusesJunk) {
    auto tp = timefmt::parse_rfc3339("2026-03-04T13:06:07+08:00");
    ASSERT_TRUE(tp);
    EXPECT_EQ(timefmt::to_rfc3339_utc(*tp), "2026-03-04T05:06:07Z");
    for (const char* bad : {"", "2026-03-04", "2026-13-04T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-04T05:06:07",
                            "2026-03-04T05:06:07Zjunk", "2026-03-04T05:06:07."})
        EXPECT_FALSE(timefmt::parse_rfc3339(bad)) << bad;
}

// Seconds since 1970 worked out by hand (days from the civil calendar), with the fraction kept apart.
TEST(TimeFormat, InstantsCoverEveryFourDigitYear) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
        {"2500-01-01T00:00:00Z", 16'725'225'600, 0},
        {"1600-01-01T08:00:00.25+08:00", -11'676'096'000, 250'000'000},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0},
        {"9999-12-31T23:59:59Z", 253'402'300'799, 0},
    };
    for (const auto& c : cases) {
        auto at = timefmt::parse_rfc3339_instant(c.text);
        ASSERT_TRUE(at) << c.text;
        EXPECT_EQ(at->seconds, c.seconds) << c.text;
        EXPECT_EQ(at->nanos, c.nanos) << c.text;
    }
    // A system time holds only 1677 to 2262: outside, none rather than a wrapped value.
    EXPECT_FALSE(timefmt::parse_rfc3339("2500-01-01T00:00:00Z"));
    EXPECT_FALSE(timefmt::parse_rfc3339("1600-01-01T00:00:00Z"));
    auto before = timefmt::parse_rfc3339("1969-12-31T23:59:59.5Z");
    ASSERT_TRUE(before);
    EXPECT_EQ(timefmt::to_instant(*before), (timefmt::Instant{-1, 500'000'000}));
}

TEST(ManualClockTest, SleepersWakeOnlyWhenAdvancedPastDeadline) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_for(30s);
        woke = true;
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // A second sleeper whose deadline the first advance reaches: once it is back, the advance has gone through, and
    // the 30 s sleeper must still sleep with its last second to go.
    std::thread marker([&] { clock.sleep_for(29s); });
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(29s);
    marker.join();
    EXPECT_TRUE(clock.wait_for_sleeper_with(1s));
    EXPECT_EQ(clock.sleepers(), 1);
    EXPECT_FALSE(woke);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(ManualClockTest, StopTokenCancelsSleep) {
    ManualClock clock;
    std::stop_source stop;
    bool finished = true;
    std::thread sleeper([&] { finished = clock.sleep_for(1h, stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(finished);
}

TEST(ManualClockTest, ALongWaitIsToldApartFromAShortPollAlreadyAsleep) {
    ManualClock clock;
    std::stop_source stop;
    std::thread poll([&] { clock.sleep_for(120ms, stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_FALSE(clock.wait_for_sleeper_with(90s, 50ms)) << "only the 120 ms poll sleeps";
    std::thread wait([&] { clock.sleep_for(90s); });
    EXPECT_TRUE(clock.wait_for_sleeper_with(90s));
    clock.advance(30s);  // wakes the poll; the long wait has 60 s to go
    poll.join();
    EXPECT_FALSE(clock.wait_for_sleeper_with(61s, 50ms));
    EXPECT_TRUE(clock.wait_for_sleeper_with(60s));
    clock.advance(60s);
    wait.join();
    EXPECT_EQ(clock.sleepers(), 0);
}

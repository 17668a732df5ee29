#pragma once
// The creation and change stamps the stores write: RFC 3339 in UTC, offset "+00:00", fraction of 0, 3, 6 or 9
// digits (the fewest that show it exactly), at the 100-nanosecond resolution of the system clock they mirror.
#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "core/time_format.hpp"

namespace qm::store_json {

inline std::string utc_stamp(Clock::SystemTime when) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    auto ticks = std::chrono::floor<Ticks>(when);
    return timefmt::to_rfc3339(std::chrono::time_point_cast<Clock::SystemTime::duration>(ticks),
                               timefmt::SecondsFormat::AutoSi, /*use_z=*/false);
}

inline std::string utc_stamp(const Clock& clock) { return utc_stamp(clock.now()); }

}  // namespace qm::store_json

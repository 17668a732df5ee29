#pragma once
// The date and time forms the stores, the log and the network peers use.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::timefmt {

using SystemTime = std::chrono::system_clock::time_point;

// How many fraction digits an RFC 3339 text carries. AutoSi: none for whole seconds, else 3, 6 or 9 digits,
// whichever is the fewest that shows the value exactly.
enum class SecondsFormat { Secs, Millis, Micros, Nanos, AutoSi };

// "2026-01-02T03:04:05.123+00:00" (or "...Z" when use_z).
std::string to_rfc3339(SystemTime tp, SecondsFormat format = SecondsFormat::AutoSi, bool use_z = false);
// "2026-01-02T03:04:05.1234567Z": the fraction with its trailing zeros dropped, none when zero.
std::string to_rfc3339_utc(SystemTime tp);
// A moment of any RFC 3339 text (years 0000 to 9999): whole seconds since 1970 and the fraction apart.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1e9
    auto operator<=>(const Instant&) const = default;
};
Instant to_instant(SystemTime tp);

// Accepts "Z", "z" or a numeric offset, "T", "t" or a space between date and time, any number of fraction digits
// (the first nine count).
std::optional<Instant> parse_rfc3339_instant(std::string_view text);
// The same as a system time; none for a moment the system clock cannot hold (before 1677 or after 2262).
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Local calendar date "%Y-%m-%d" and other strftime forms in the local time zone.
std::string local_date(SystemTime tp);
std::string format_local(SystemTime tp, const char* strftime_format);
std::string format_utc(SystemTime tp, const char* strftime_format);

std::int64_t unix_millis(SystemTime tp);
SystemTime from_unix_millis(std::int64_t ms);

}  // namespace qm::timefmt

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
// Accepts "Z", "z" or a numeric offset, "T", "t" or a space between date and time, any number of fraction digits.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Local calendar date "%Y-%m-%d" and other strftime forms in the local time zone.
std::string local_date(SystemTime tp);
std::string format_local(SystemTime tp, const char* strftime_format);
std::string format_utc(SystemTime tp, const char* strftime_format);

std::int64_t unix_millis(SystemTime tp);
SystemTime from_unix_millis(std::int64_t ms);

}  // namespace qm::timefmt

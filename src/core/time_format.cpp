#include "core/time_format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace qm::timefmt {
namespace {
using namespace std::chrono;

struct Broken {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanos;
};

Broken break_down(SystemTime tp) {
    auto ns = time_point_cast<nanoseconds>(tp);
    auto day_point = floor<days>(ns);
    year_month_day ymd{day_point};
    auto rest = ns - day_point;
    auto secs = duration_cast<seconds>(rest);
    Broken b;
    b.year = static_cast<int>(ymd.year());
    b.month = static_cast<unsigned>(ymd.month());
    b.day = static_cast<unsigned>(ymd.day());
    b.hour = static_cast<unsigned>(secs.count() / 3600);
    b.minute = static_cast<unsigned>((secs.count() / 60) % 60);
    b.second = static_cast<unsigned>(secs.count() % 60);
    b.nanos = (rest - secs).count();
    return b;
}

std::string date_time(const Broken& b) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", b.year, b.month, b.day, b.hour, b.minute, b.second);
}

std::string fraction(std::int64_t nanos, SecondsFormat format) {
    switch (format) {
        case SecondsFormat::Secs: return "";
        case SecondsFormat::Millis: return fmt::format(".{:03}", nanos / 1000000);
        case SecondsFormat::Micros: return fmt::format(".{:06}", nanos / 1000);
        case SecondsFormat::Nanos: return fmt::format(".{:09}", nanos);
        case SecondsFormat::AutoSi:
            if (nanos == 0) return "";
            if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
            if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
            return fmt::format(".{:09}", nanos);
    }
    return "";
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}
}  // namespace

std::string to_rfc3339(SystemTime tp, SecondsFormat format, bool use_z) {
    Broken b = break_down(tp);
    return date_time(b) + fraction(b.nanos, format) + (use_z ? "Z" : "+00:00");
}

std::string to_rfc3339_utc(SystemTime tp) {
    Broken b = break_down(tp);
    std::string out = date_time(b);
    if (b.nanos != 0) {
        std::string frac = fmt::format("{:09}", b.nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "Z";
}

std::optional<Instant> parse_rfc3339_instant(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos, count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    int offset_minutes = 0;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    if (se == 60) se = 59;  // a leap second is read as the last second of the minute
    const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    Instant at;
    at.seconds = days * 86'400 + h * 3'600 + mi * 60 + se - std::int64_t{offset_minutes} * 60;
    at.nanos = static_cast<std::uint32_t>(nanos);
    return at;
}

Instant to_instant(SystemTime tp) {
    const auto since = tp.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    if (secs > since) secs -= seconds{1};  // round toward the past so that the fraction is never negative
    return Instant{secs.count(), static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - secs).count())};
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    auto at = parse_rfc3339_instant(s);
    if (!at) return std::nullopt;
    using Rep = SystemTime::duration::rep;
    constexpr auto per_second = duration_cast<SystemTime::duration>(seconds{1}).count();
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<Rep>::max() / per_second - 1;
    constexpr std::int64_t kMinSeconds = std::numeric_limits<Rep>::min() / per_second + 1;
    if (at->seconds > kMaxSeconds || at->seconds < kMinSeconds) return std::nullopt;
    return SystemTime{duration_cast<SystemTime::duration>(seconds{at->seconds} + nanoseconds{at->nanos})};
}

std::string format_local(SystemTime tp, const char* f) {
    std::time_t t = system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, f, &tm);
    return std::string(buf, n);
}

std::string format_utc(SystemTime tp, const char* f) {
    std::time_t t = system_clock::to_time_t(tp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, f, &tm);
    return std::string(buf, n);
}

std::string local_date(SystemTime tp) { return format_local(tp, "%Y-%m-%d"); }

std::int64_t unix_millis(SystemTime tp) { return duration_cast<milliseconds>(tp.time_since_epoch()).count(); }

SystemTime from_unix_millis(std::int64_t ms) { return SystemTime(duration_cast<SystemTime::duration>(milliseconds(ms))); }

}  // namespace qm::timefmt

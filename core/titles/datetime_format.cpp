// SPDX-License-Identifier: MIT
#include "core/titles/datetime_format.hpp"

#include "core/platform/platform.hpp"

#include <array>
#include <cstdio>

namespace ludra {
namespace {

// Indexed by tm_wday, so Sunday must stay first. The lookups do no check of their own;
// fields_in_range has to pass first.
constexpr std::array<const char*, 7> kDayShort{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kDayLong{"Sunday", "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which counts January as 0.
constexpr std::array<const char*, 12> kMonShort{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 12> kMonLong{"January", "February", "March",     "April",   "May",      "June",
                                               "July",    "August",   "September", "October", "November", "December"};

// The sign goes before the padding and the width counts digits only, so -5 at width 2 gives "-05".
// A number longer than the width is written whole, never cut.
void append_num(std::string& out, long long v, int width, char pad = '0') {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%lld", v < 0 ? -v : v);
    if (v < 0) out.push_back('-');
    for (int i = n; i < width; ++i) out.push_back(pad);
    out.append(buf, static_cast<std::size_t>(n));
}

// C++ division cuts toward zero, so one is taken off when there is a remainder and the signs
// differ: floor_div(-1, 4) is 0 - 1 = -1. Years below zero need this for the leap day count and
// the century.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Weekday (0 = Sunday) of 31 December of year y.
int dec31_weekday(long long y) {
    // Each year moves the weekday on by one and each leap year by one more. For 2020: 2020 + 505 -
    // 20 + 5 = 2510, and 2510 % 7 = 4, a Thursday.
    long long p = (y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400)) % 7;
    // The remainder can be negative for a negative year; adding 7 brings it into 0..6.
    return static_cast<int>((p + 7) % 7);
}

// A year has 53 ISO weeks if it ends on a Thursday (4) or starts on one, which means the year
// before ended on a Wednesday (3). 2020 meets the first test, 2004 the second.
int iso_weeks_in_year(long long y) { return (dec31_weekday(y) == 4 || dec31_weekday(y - 1) == 3) ? 53 : 52; }

// ISO 8601 week number and week-based year.
void iso_week(const std::tm& tm, long long& iso_year, int& week) {
    const long long year = 1900LL + tm.tm_year;
    const int iso_wday = tm.tm_wday == 0 ? 7 : tm.tm_wday;  // Monday 1 .. Sunday 7
    // Friday 1 January 2021 gives (0 + 1 - 5 + 10) / 7 = 0, so the day belongs to the last week of
    // 2020, week 53.
    week = (tm.tm_yday + 1 - iso_wday + 10) / 7;
    iso_year = year;
    if (week < 1) {
        iso_year = year - 1;
        week = iso_weeks_in_year(iso_year);
    } else if (week > iso_weeks_in_year(year)) {
        // Monday 30 December 2024 gives (364 + 1 - 1 + 10) / 7 = 53, but 2024 has 52 weeks, so it
        // is week 1 of 2025.
        iso_year = year + 1;
        week = 1;
    }
}

// Second 61 leaves room for leap seconds, and tm_yday 365 is the last day of a leap year.
bool fields_in_range(const std::tm& tm) {
    return tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour >= 0 &&
           tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 && tm.tm_sec <= 61 &&
           tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_yday >= 0 && tm.tm_yday < 366;
}

// Declared ahead because the two functions call each other: a composite directive such as %F
// expands through append_format.
bool append_directive(std::string& out, char d, const std::tm& tm);

// On failure `out` may already hold part of the text, so the caller must discard it.
bool append_format(std::string& out, std::string_view fmt, const std::tm& tm) {
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out.push_back(fmt[i]);
            continue;
        }
        if (++i >= fmt.size()) return false;
        char d = fmt[i];
        if (d == 'E' || d == 'O') {
            if (++i >= fmt.size()) return false;
            const char m = fmt[i];
            // Each modifier takes only its own letters: "%Ey" is written like "%y", while "%EH"
            // fails the whole format.
            const std::string_view allowed = d == 'E' ? "cCxXyY" : "deHImMSuUVwWy";
            if (allowed.find(m) == std::string_view::npos) return false;
            d = m;
        }
        if (!append_directive(out, d, tm)) return false;
    }
    return true;
}

bool append_directive(std::string& out, char d, const std::tm& tm) {
    const long long year = 1900LL + tm.tm_year;
    // Hours 0 and 12 both show as 12; 13 shows as 1.
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    switch (d) {
        case '%': out.push_back('%'); return true;
        case 'n': out.push_back('\n'); return true;
        case 't': out.push_back('\t'); return true;
        case 'a': out += kDayShort[tm.tm_wday]; return true;
        case 'A': out += kDayLong[tm.tm_wday]; return true;
        case 'b':
        case 'h': out += kMonShort[tm.tm_mon]; return true;
        case 'B': out += kMonLong[tm.tm_mon]; return true;
        case 'p': out += tm.tm_hour < 12 ? "AM" : "PM"; return true;
        case 'Y': append_num(out, year, 1); return true;
        case 'C': append_num(out, floor_div(year, 100), 2); return true;
        // Kept in 0..99 to match the floored century of %C: year -1 gives "-01" and "99", and -100
        // + 99 is -1 again.
        case 'y': append_num(out, ((year % 100) + 100) % 100, 2); return true;
        case 'm': append_num(out, tm.tm_mon + 1, 2); return true;
        case 'd': append_num(out, tm.tm_mday, 2); return true;
        case 'e': append_num(out, tm.tm_mday, 2, ' '); return true;
        case 'j': append_num(out, tm.tm_yday + 1, 3); return true;
        case 'H': append_num(out, tm.tm_hour, 2); return true;
        case 'I': append_num(out, hour12, 2); return true;
        case 'M': append_num(out, tm.tm_min, 2); return true;
        case 'S': append_num(out, tm.tm_sec, 2); return true;
        case 'u': append_num(out, tm.tm_wday == 0 ? 7 : tm.tm_wday, 1); return true;
        case 'w': append_num(out, tm.tm_wday, 1); return true;
        // Days before the first Sunday are week 0. If 1 January is a Saturday, (0 + 7 - 6) / 7 =
        // 0, and the next day (1 + 7 - 0) / 7 = 1.
        case 'U': append_num(out, (tm.tm_yday + 7 - tm.tm_wday) / 7, 2); return true;
        // (tm_wday + 6) % 7 renumbers Monday to 0 and Sunday to 6, so the same formula counts from
        // Mondays.
        case 'W': append_num(out, (tm.tm_yday + 7 - (tm.tm_wday + 6) % 7) / 7, 2); return true;
        case 'V':
        case 'G':
        case 'g': {
            long long iso_year = 0;
            int week = 0;
            iso_week(tm, iso_year, week);
            if (d == 'V') append_num(out, week, 2);
            else if (d == 'G') append_num(out, iso_year, 1);
            else append_num(out, ((iso_year % 100) + 100) % 100, 2);
            return true;
        }
        // The composites use only simple directives, so the recursion ends after one level.
        case 'D': return append_format(out, "%m/%d/%y", tm);
        case 'F': return append_format(out, "%Y-%m-%d", tm);
        case 'T': return append_format(out, "%H:%M:%S", tm);
        case 'R': return append_format(out, "%H:%M", tm);
        case 'r': return append_format(out, "%I:%M:%S %p", tm);
        case 'c': return append_format(out, "%a %b %e %H:%M:%S %Y", tm);
        case 'x': return append_format(out, "%m/%d/%y", tm);
        case 'X': return append_format(out, "%H:%M:%S", tm);
        case 'z':
        case 'Z': {
            // The zone comes from the C library; one known directive at a time.
            char buf[128];
            const char f[3] = {'%', d, '\0'};
            // A result of 0, as for an empty zone name, appends nothing and still counts as
            // success.
            const std::size_t n = std::strftime(buf, sizeof buf, f, &tm);
            out.append(buf, n);
            return true;
        }
        default: return false;
    }
}

}  // namespace

std::optional<std::string> format_datetime(std::string_view format, const std::tm& tm) {
    // Must run before append_format, because append_directive uses the fields as table indexes.
    if (!fields_in_range(tm)) return std::nullopt;
    std::string out;
    out.reserve(format.size() * 2);
    if (!append_format(out, format, tm)) return std::nullopt;
    return out;
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    return platform::local_time(now);
}

}  // namespace ludra

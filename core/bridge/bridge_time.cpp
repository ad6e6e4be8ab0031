// SPDX-License-Identifier: MIT
#include "core/bridge/bridge_time.hpp"

#include "core/platform/platform.hpp"

#include <cstdio>
#include <ctime>

namespace ludra {
namespace {

// Converts between clock times and ISO-8601 texts. parse_iso_time walks the text from left to
// right and keeps wall time, fraction and offset apart, because its two callers treat a missing
// offset differently: iso_instant_utc_default takes it as UTC, readable_timestamp prints the
// written time without shifting it. digits() reads fixed-width numbers and sets its output only on
// success, so defaults for omitted parts survive. Malformed text is reported through return
// values, or handed back unchanged by readable_timestamp.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::tm to_tm_utc(std::time_t t) { return platform::utc_time(t); }

std::tm to_tm_local(std::time_t t) { return platform::local_time(t); }

std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[64];
    // strftime returns 0 when the result does not fit, which gives an empty string here; a longer
    // format needs a larger buffer.
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// Offset text after the time: "Z", "+HH", "+HHMM", "+HH:MM", "+HH:MM:SS".
bool parse_offset(std::string_view s, int& seconds) {
    if (s == "Z" || s == "z") {
        seconds = 0;
        return true;
    }
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    int sign = s[0] == '-' ? -1 : 1;
    std::string_view r = s.substr(1);
    int hh = 0, mm = 0, ss = 0;
    if (r.size() == 2) {
        if (!digits(r, 0, 2, hh)) return false;
    } else if (r.size() == 4) {
        if (!digits(r, 0, 2, hh) || !digits(r, 2, 2, mm)) return false;
    } else if (r.size() == 5 && r[2] == ':') {
        if (!digits(r, 0, 2, hh) || !digits(r, 3, 2, mm)) return false;
    } else if (r.size() == 8 && r[2] == ':' && r[5] == ':') {
        if (!digits(r, 0, 2, hh) || !digits(r, 3, 2, mm) || !digits(r, 6, 2, ss)) return false;
    } else {
        return false;
    }
    // Two digits can hold up to 99, so the ranges are checked here; the offset stays below 24
    // hours either way.
    if (hh > 23 || mm > 59 || ss > 59) return false;
    // The sign covers the whole sum: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
    seconds = sign * (hh * 3600 + mm * 60 + ss);
    return true;
}

}  // namespace

std::string utc_iso_seconds(SystemTime t) {
    // floor rounds towards the past even before 1970, where duration_cast would round up to the
    // later second.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return format_tm(to_tm_utc(static_cast<std::time_t>(secs.time_since_epoch().count())), "%Y-%m-%dT%H:%M:%S") +
           "+00:00";
}

std::optional<IsoTime> parse_iso_time(std::string_view s) {
    int year, month, day, hour, minute = 0, second = 0;
    // Thirteen characters reach through the hour, so the size test must come first for s[4] and
    // s[7] to exist. s[10], the separator, is skipped unchecked.
    if (s.size() < 13 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || !digits(s, 11, 2, hour)) {
        return std::nullopt;
    }
    std::size_t pos = 13;
    if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, minute)) return std::nullopt;
        // Steps over the colon and two digits: `pos` goes from 13 to 16, and to 19 after the
        // seconds.
        pos += 3;
        if (pos < s.size() && s[pos] == ':') {
            if (!digits(s, pos + 1, 2, second)) return std::nullopt;
            pos += 3;
        }
    }
    double fraction = 0.0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        // `start` marks the first place after the point, so a point without digits can be refused
        // below. For ".25" the loop adds 2 * 0.1 and 5 * 0.01.
        std::size_t start = ++pos;
        double scale = 0.1;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                    std::chrono::day{static_cast<unsigned>(day)}};
    // Catches days the month lacks, such as 2026-02-30. It must precede the sys_days conversion,
    // which would roll that date over to 2 March.
    if (!ymd.ok()) return std::nullopt;

    IsoTime out;
    out.wall = std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
               std::chrono::seconds{second};
    out.fraction = fraction;
    // Whatever is left must be a complete offset; even a trailing space makes the whole text fail.
    if (pos < s.size()) {
        int offset = 0;
        if (!parse_offset(s.substr(pos), offset)) return std::nullopt;
        out.offset_seconds = offset;
    }
    return out;
}

std::optional<SystemTime> iso_instant_utc_default(std::string_view text) {
    auto t = parse_iso_time(text);
    if (!t) return std::nullopt;
    // East is positive, so subtracting leads to UTC: 14:04:48+02:00 becomes 12:04:48.
    auto instant = t->wall - std::chrono::seconds{t->offset_seconds.value_or(0)};
    return SystemTime(instant) +
           std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(t->fraction));
}

std::string readable_timestamp(std::string_view text) {
    if (text.empty()) return {};
    if (text.find('T') == std::string_view::npos) return std::string(text);
    auto t = parse_iso_time(text);
    if (!t) return std::string(text);
    if (!t->offset_seconds) {
        // The wall time is stored as if UTC, so formatting it as UTC gives back the written
        // digits; local time would shift them.
        return format_tm(to_tm_utc(static_cast<std::time_t>(t->wall.time_since_epoch().count())),
                         "%Y-%m-%d %H:%M:%S");
    }
    // With an offset the text names a real instant, which is then shown in the machine's zone; the
    // fraction is dropped.
    auto instant = t->wall - std::chrono::seconds{*t->offset_seconds};
    return format_tm(to_tm_local(static_cast<std::time_t>(instant.time_since_epoch().count())), "%Y-%m-%d %H:%M:%S");
}

}  // namespace ludra

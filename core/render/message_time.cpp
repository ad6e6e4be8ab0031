// SPDX-License-Identifier: MIT
#include "core/render/message_time.hpp"

#include "core/base/text_util.hpp"
#include "core/platform/platform.hpp"

#include <cstdint>

namespace ludra {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 11 and 12 of the year before, so that the leap day
    // falls at the end of the counted year.
    y -= m <= 2;
    // Eras are blocks of 400 years, 146097 days each. Taking 399 off a negative year makes the
    // division round down, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 gives year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080
    // - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at `at`; signs and spaces fail. On failure `value` may hold a
// partial number, so callers use it only after true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool include_message_time(const SettingsSnapshot& settings) {
    return settings.env_or_bool("BODY_INCLUDE_MESSAGE_TIME", false);
}

std::optional<std::time_t> parse_message_time(std::string_view text) {
    const std::string_view s = trim_view(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The size test stands before the first direct index: with 16 characters present, s[4] to
    // s[15] can be read.
    if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi))
        return std::nullopt;
    std::size_t at = 16;
    if (at < s.size() && s[at] == ':') {
        if (!digits(s, at + 1, 2, sec)) return std::nullopt;
        at += 3;
        if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
            ++at;
            const std::size_t from = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            if (at == from) return std::nullopt;
        }
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is let through for leap seconds; the sum below counts it as 59.
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    long offset = 0;  // seconds east of UTC
    if (at < s.size()) {
        const char z = s[at];
        if ((z == 'Z' || z == 'z') && at + 1 == s.size()) {
            ++at;
        } else if (z == '+' || z == '-') {
            int oh = 0, om = 0;
            if (!digits(s, at + 1, 2, oh)) return std::nullopt;
            // The minutes of the offset may follow with or without a colon, or be left out:
            // "+09:00", "+0900" and "+09" all give 32400 seconds.
            std::size_t p = at + 3;
            if (p < s.size() && s[p] == ':') ++p;
            if (p < s.size() && !digits(s, p, 2, om)) return std::nullopt;
            if (p < s.size()) p += 2;
            if (p != s.size() || oh > 23 || om > 59) return std::nullopt;
            offset = (z == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
            at = p;
        } else {
            return std::nullopt;
        }
    }
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The offset is subtracted to reach UTC: 09:15:30 at +09:00 becomes 00:15:30.
    const std::int64_t seconds = days * 86400 + h * 3600 + mi * 60 + std::min(sec, 59) - offset;
    return static_cast<std::time_t>(seconds);
}

std::string message_time_text(std::string_view created_at) {
    const auto t = parse_message_time(created_at);
    if (!t) return {};
    const std::tm tm = platform::local_time(*t);
    char buf[64];
    // strftime returns the length without the terminator, or 0 when the text does not fit, which
    // would give an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf, n);
}

std::string message_time_iso(std::string_view created_at) {
    const auto t = parse_message_time(created_at);
    if (!t) return {};
    const std::tm tm = platform::utc_time(*t);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

}  // namespace ludra

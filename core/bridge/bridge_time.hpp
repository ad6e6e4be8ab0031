// SPDX-License-Identifier: MIT
// Time texts of the bridge: acceptance times written by the receiver, their
// reading for freshness, and the extension's capture times made readable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-06-13T14:04:48+00:00" (UTC, whole seconds).
std::string utc_iso_seconds(SystemTime t);

struct IsoTime {
    std::chrono::sys_seconds wall;       // the written date and time, as if UTC
    double fraction = 0.0;               // fractional seconds
    std::optional<int> offset_seconds;   // east of UTC; none when no offset was written
};
// ISO-8601 "YYYY-MM-DD?HH:MM[:SS[.f...]][Z|±HH[:MM[:SS]]|±HHMM]", where the
// separator is any single character; a trailing "Z" means UTC.
std::optional<IsoTime> parse_iso_time(std::string_view text);
// The instant a text names; text without an offset counts as UTC.
std::optional<SystemTime> iso_instant_utc_default(std::string_view text);

// Capture time made readable: empty stays empty; text containing "T" is read
// as ISO-8601, converted to local time when it carries an offset and written
// "%Y-%m-%d %H:%M:%S"; other text, and text that does not parse, unchanged.
std::string readable_timestamp(std::string_view text);

}  // namespace ludra

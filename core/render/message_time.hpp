// SPDX-License-Identifier: MIT
// The optional time beside each message head: the message's `created_at`
// (an ISO 8601 time from the site) shown in local time.
#pragma once

#include "core/settings/settings_store.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

// BODY_INCLUDE_MESSAGE_TIME: environment first, then the settings; off by default.
bool include_message_time(const SettingsSnapshot& settings);

// Seconds since the epoch of an ISO 8601 time ("2025-03-01T09:15:30.123Z",
// "...+09:00", "2025-03-01 09:15:30"); a time without a zone counts as UTC,
// as the site writes them. None when the text is not such a time.
std::optional<std::time_t> parse_message_time(std::string_view created_at);

// "2025-03-01 18:15" in the local time zone; "" when unparsable.
std::string message_time_text(std::string_view created_at);
// "2025-03-01T09:15:30Z" (UTC), for machine-readable marks; "" when unparsable.
std::string message_time_iso(std::string_view created_at);

}  // namespace ludra

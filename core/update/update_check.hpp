// SPDX-License-Identifier: MIT
// The opt-in update check: with UPDATE_CHECK_ENABLED, at most once every 24
// hours during start-up, the local version is compared with this edition's
// entry of a small published version manifest, and a notice offers the
// stores when a newer version exists. Nothing leaves the machine otherwise.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

// Where the manifest is published; LUDRA_UPDATE_MANIFEST_URL replaces it
// (packagers, tests).
inline constexpr std::string_view kUpdateManifestUrl =
    "https://raw.githubusercontent.com/ludra-app/ludra-releases/main/version.json";
inline constexpr std::chrono::milliseconds kUpdateRequestLimit{4000};
inline constexpr std::chrono::hours kUpdateCheckInterval{24};

std::string update_manifest_url();

// VERSION.txt beside the program, trimmed; "" when unreadable.
std::string local_version();

// Dotted versions compared part by part as integers (a part that is not an
// integer counts 0, the shorter padded with zeros); false when either is empty.
bool is_newer_version(std::string_view local, std::string_view remote);

// The manifest object fetched from `url` (User-Agent "Ludra-update-check",
// within `limit`); none on any failure or when the answer is not an object.
std::optional<nlohmann::json> fetch_manifest(const std::string& url, std::chrono::milliseconds limit);
std::optional<nlohmann::json> fetch_latest_version_info();

// This edition's latest version in the manifest ("latest_version": an object
// keyed by tool id, or one text for every edition); "" when there is none
// (logged as an error with the keys the object has).
std::string edition_latest_version(const nlohmann::json& manifest);

// ISO 8601 date and time; a time without zone counts as UTC.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);
// "2026-01-02T03:04:05+00:00".
std::string format_iso8601_utc(std::chrono::system_clock::time_point when);

// Shows the notice for `manifest` (its "latest_version" already this
// edition's text) and returns whether the silence box was ticked; throws
// when it cannot be shown.
using UpdateNoticeOp = std::function<bool(const nlohmann::json& manifest, const std::string& current)>;
// The notice the start-up check shows (installed by the dialogs layer);
// without one the notice counts as failed to open.
void set_update_notice_ui(UpdateNoticeOp op);

struct UpdateCheckDeps {
    std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
    std::function<std::optional<nlohmann::json>()> fetch;       // default: fetch_latest_version_info
    std::function<std::string()> version;                      // default: local_version
    UpdateNoticeOp show_notice;                                // default: the installed notice
};

enum class UpdateCheckOutcome {
    SettingsUnreadable,
    Disabled,
    NotDue,       // checked less than 24 hours ago
    NoManifest,   // unreachable, time-out, not a JSON object
    NoEntry,      // no version for this edition
    UpToDate,
    Dismissed,    // the user silenced this version
    Shown,
    NoticeFailed,
};

// The whole check; never throws.
UpdateCheckOutcome run_startup_update_check(const UpdateCheckDeps& deps = {});

}  // namespace ludra

// SPDX-License-Identifier: MIT
// The process-wide logger: console, run_latest.log, lazily opened error file,
// fault_latest.log, home-path hiding, retention and the swallowed-once channel.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra {

// Ordered key/value context appended to a record as indented lines.
using LogContext = std::vector<std::pair<std::string, std::string>>;

enum class LogLevel { Debug, Info, Warning, Error };

// Starts the logger (idempotent; also happens at first use).
void init_logging();
std::filesystem::path log_dir();
// Tests: close all outputs and forget state, so the next use starts afresh.
void shutdown_logging_for_tests();

void log_error(std::string_view message, const LogContext& ctx = {}, bool attach_exception = true);
void log_warning(std::string_view message, const LogContext& ctx = {});
void log_info(std::string_view message, const LogContext& ctx = {});
void log_debug(std::string_view message);
// Writes the record with the exception currently being handled (if any).
// level: "error", "warn"/"warning", anything else info. Never throws.
void log_exception(std::string_view message, std::string_view level = "warning", const LogContext& ctx = {});

bool should_log_swallowed_exceptions();
void log_swallowed_exception(std::string_view message, const LogContext& ctx = {}, std::string_view level = "warning");
void log_swallowed_exception_once(std::string_view key, std::string_view message, const LogContext& ctx = {},
                                  std::string_view level = "warning");

// A value as written into a log line: line breaks, tabs and other control
// characters (also NEL, U+2028, U+2029) as escapes, so no
// value can start a line that looks like a record of its own.
std::string escape_log_value(std::string_view value);

// Replaces the user's home path by "~".
std::string hide_home_path(std::string text);

// Describes an exception_ptr: type name and what().
std::pair<std::string, std::string> describe_exception(std::exception_ptr ep);

}  // namespace ludra

// SPDX-License-Identifier: MIT
// Small text helpers shared by every layer (UTF-8 aware where it matters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

std::string trim(std::string_view s);
// The same without a copy: a view of `s` without surrounding ASCII white space.
std::string_view trim_view(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// Whether `list` holds `s` exactly.
bool list_contains(const std::vector<std::string>& list, std::string_view s);

// "true", "on", "1", "yes" after trim and lower-casing.
bool is_truthy_text(std::string_view s);

// Environment access; get_env returns nothing for an unset variable.
std::optional<std::string> get_env(const char* name);
std::optional<std::string> get_env(const std::string& name);
bool env_truthy(const char* name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// UTF-8: decode to code points (invalid bytes become U+FFFD), encode back.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);
// Replaces invalid sequences by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Number of code points.
std::size_t utf8_length(std::string_view s);
// First `n` code points.
std::string utf8_prefix(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that ends between two code points.
std::string utf8_prefix_bytes(std::string_view s, std::size_t max_bytes);

// Local time formatting with strftime; "%Y%m%d_%H%M%S" style.
std::string format_local_time(const char* fmt);

}  // namespace ludra

// SPDX-License-Identifier: MIT
// The grammar of saved file names: cleaning a title, recognising a project in
// a page title, assembling the base name, turning a hand-confirmed full name
// into a base name, and the sub-folders for temporary, group and code chats.
// Tag strings live in core/title_tags.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

using SettingsMap = nlohmann::ordered_json;

inline constexpr std::size_t kMaxTitleLength = 120;     // code points
inline constexpr std::size_t kMaxBasenameLength = 240;  // code points
// File systems keep 255 bytes per name. A base name leaves room for " (n)" or
// the unique " (YYYYmmddHHMMSS-token)" suffix, the extension and the hidden
// temporary name it is written under; a folder name stands alone.
inline constexpr std::size_t kMaxBasenameBytes = 200;
inline constexpr std::size_t kMaxFolderNameBytes = 240;

// `name` cut to at most `max_bytes` bytes without splitting a character;
// spaces and dots left at the cut end are dropped.
std::string fit_name_bytes(std::string_view name, std::size_t max_bytes);

// Trimmed title, forbidden characters as "_", "._ " stripped from the ends,
// at most 120 code points; the default (as given) when nothing is left.
std::string sanitize_title(std::string_view title, std::string_view default_title);

// Forbidden characters as "_", white space trimmed, "._ " stripped from the
// ends, at most 120 code points. Used for project names.
std::string clean_folder_name(std::string_view name);

// The project named at the head of a page title ("Acme - notes", "[Acme] notes",
// or a name this program saved earlier), cleaned; none when there is none.
std::optional<std::string> detect_project_from_title(std::string_view page_title);

// The title settings as the base name reads them (settings, then environment,
// then defaults).
struct TitleOptions {
    std::string title_parts = "date,time,project,title";
    std::string separator = "_";
    std::string date_format = "%Y_%m_%d";
    std::string time_format = "%H%M%S";
};
TitleOptions title_options_from_settings(const SettingsMap& settings);

// The pieces of TITLE_PARTS ("date", "time", "title", "project"), in order, once each.
std::vector<std::string> title_part_tokens(std::string_view title_parts);
// The separator after full-width mapping, low-line folding and the length rule.
std::string effective_separator(std::string_view separator);
// The title with a leading "[project]" or "project - " removed.
std::string strip_project_prefix(std::string_view title, std::string_view project);

// The base name (at most 240 code points) for `title` and `project` at `now`.
std::string build_basename(std::string_view title, const std::optional<std::string>& project,
                           const TitleOptions& options, const std::tm& now);
// Same, reading the settings afresh and using the current local time.
std::string build_basename(std::string_view title, const std::optional<std::string>& project);

// The base name for a full name the user confirmed by hand: low-line
// look-alikes folded, file-system marks as full-width forms, control
// characters as "_", edges stripped, at most 240 code points.
std::string basename_from_confirmed_name(std::string_view name);

// Sub-folder switches (settings value, then environment, then off).
bool use_temporary_chat_subfolder(const SettingsMap& settings);
bool use_group_chat_subfolder(const SettingsMap& settings);
bool use_code_chat_subfolder(const SettingsMap& settings);
bool use_temporary_chat_subfolder();
bool use_group_chat_subfolder();
bool use_code_chat_subfolder();

// Sub-folder names in the user-interface language (or `lang` when given).
std::string temporary_chat_subfolder_name(std::optional<std::string_view> lang = std::nullopt);
std::string group_chat_subfolder_name(std::optional<std::string_view> lang = std::nullopt);
std::string code_chat_subfolder_name(std::optional<std::string_view> lang = std::nullopt);

// Helpers shared with the tag code and the dialogs.
bool is_unicode_space(char32_t c);
std::u32string trim_u32(std::u32string_view s);
// Removes any run of ".", "_" and " " from both ends.
std::u32string strip_edge_set(std::u32string_view s);
// "‗", "＿", "﹍", "﹎", "﹏" become "_"; the combining low line is removed.
std::u32string fold_low_lines(std::u32string_view s);
// The nine file-system marks as their full-width forms.
std::u32string to_full_width_marks(std::u32string_view s);
// Every forbidden file-name character as "_".
std::u32string replace_invalid_chars(std::u32string_view s);

}  // namespace ludra

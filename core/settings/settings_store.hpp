// SPDX-License-Identifier: MIT
// settings.json: location rules, schema, reading with defaults and migrations,
// atomic writes, validated updates, the legacy take-over.
//
// The map type is nlohmann::ordered_json (key order is kept). This header only
// forward-declares it; code that only needs a value or two uses the typed
// readers at the bottom and stays free of json.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

using SettingsMap = nlohmann::ordered_json;

struct SettingsSchemaEntry {
    std::string key;
    std::function<SettingsMap()> make_default;          // fresh copy per reader
    bool immediate_apply = false;
    std::function<bool(const SettingsMap&)> validator;  // accepts the value?
    std::function<void(const SettingsMap&)> on_change;  // may be empty
};

// Every known key in schema order.
const std::vector<SettingsSchemaEntry>& settings_schema();
const SettingsSchemaEntry* find_schema_entry(std::string_view key);
bool is_known_key(std::string_view key);
const std::vector<std::string>& output_format_options();  // html, txt, md, pdf

bool is_test_mode();
std::filesystem::path data_dir();
std::filesystem::path shared_data_dir();  // the shared folder (no test step)
std::filesystem::path settings_path();
std::filesystem::path settings_save_path();

void migrate_legacy_settings_if_needed();
SettingsMap load_settings();
void save_settings(const SettingsMap& map);               // throws on failure
SettingsMap update_settings(const SettingsMap& partial);  // throws std::invalid_argument on a bad value
std::optional<SettingsMap> apply_setting(std::string_view key, const SettingsMap& value);

// The registered tags: TAG_LIST's texts (a list, or one text split at line
// breaks and commas), trimmed, empty ones dropped.
std::vector<std::string> tag_list_setting(const SettingsMap& settings);
// The enabled tags, the one meaning every reader takes: a list names them; a
// missing, null or blank value enables every registered tag; a text is split
// like TAG_LIST. load_settings stores that list in a file lacking it, once.
std::vector<std::string> enabled_tags_setting(const SettingsMap& settings);

std::string normalize_title_separator(std::string_view value);
std::string translate_fs_chars(std::string_view text);

// Text form of a value for the environment mirror: texts unchanged, booleans
// "True"/"False", lists "['a', 'b']", maps "{'k': 'v'}".
std::string setting_env_text(const SettingsMap& value);

// Hook run by the LUDRA_TTK_THEME change (installed by the dialogs layer).
void set_theme_switch_hook(std::function<void(const std::string&)> hook);
// Hook run by the LANGUAGE change (installed by the translation layer).
void set_language_switch_hook(std::function<void(const std::string&)> hook);

// --- one reading of the settings ---------------------------------------------------
// The settings as read once, for one save or one document: every reader of a
// save takes the same values, and the file is read once. The environment
// mirror still wins in the env_or_* readers, as everywhere.
class SettingsSnapshot {
public:
    SettingsSnapshot();  // no stored values: every reader falls back
    explicit SettingsSnapshot(SettingsMap map);
    // Reads settings.json now; an unreadable file gives the defaults (logged).
    static std::shared_ptr<const SettingsSnapshot> load();

    const SettingsMap& map() const { return *map_; }
    // The stored value as text (numbers in decimal, booleans "true"/"false");
    // none when absent, null or a list/map.
    std::optional<std::string> text(std::string_view key) const;
    // True, or a text/number that is truthy.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    // Strings of a list (non-strings skipped); none when not a list.
    std::optional<std::vector<std::string>> string_list(std::string_view key) const;
    // The renderers' rule: environment variable first, then the settings, then the fallback.
    bool env_or_bool(std::string_view key, bool fallback) const;
    std::string env_or_text(std::string_view key, std::string_view fallback) const;

private:
    const SettingsMap* stored(std::string_view key) const;
    std::shared_ptr<SettingsMap> map_;  // never null
};

// --- typed readers (each reads the file afresh) ---------------------------------
std::optional<std::string> setting_text(std::string_view key);
std::optional<bool> setting_bool(std::string_view key);
std::optional<double> setting_number(std::string_view key);
std::optional<std::vector<std::string>> setting_string_list(std::string_view key);
bool env_or_setting_bool(std::string_view key, bool fallback);
std::string env_or_setting_text(std::string_view key, std::string_view fallback);

}  // namespace ludra

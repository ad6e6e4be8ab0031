// SPDX-License-Identifier: MIT
// Two-language translation table (en, ja), the lookup t(), the current
// language, a temporary override and change listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra {

using TranslationTable = std::map<std::string, std::map<std::string, std::string>>;  // lang -> key -> text

void register_translations(const TranslationTable& table);
// Reads a table from JSON text {"en": {key: text}, ...}; non-text entries are
// skipped, unreadable input gives an empty table.
TranslationTable parse_translation_table(std::string_view json_text);
// The tables compiled into the program: the main table first, then one file
// per feature area.
struct EmbeddedTranslationFile {
    std::string name;
    std::string_view json;
};
std::vector<EmbeddedTranslationFile> embedded_translation_files();
// The shared table: every embedded file merged (read once).
const TranslationTable& shared_translation_table();
void register_shared_translations();

// Lookup: explicit lang (no listeners fire) or get_lang(); missing key gives
// `fallback` when given, else the key itself.
std::string t(std::string_view key, std::optional<std::string_view> fallback = std::nullopt,
              std::optional<std::string_view> lang = std::nullopt);
// Fills "{name}" placeholders; unknown names stay as they are.
std::string fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values);

std::string get_lang();
void set_lang_override(std::optional<std::string_view> lang);

// Listeners hear the new language code whenever get_lang() sees a change.
// An empty callable is ignored (id 0); ids are never reused.
using LangListenerId = std::uint64_t;
LangListenerId add_lang_listener(std::function<void(const std::string&)> fn);
void remove_lang_listener(LangListenerId id);

// Tests: clear table, override, last language and listeners.
void reset_i18n_for_tests();

}  // namespace ludra

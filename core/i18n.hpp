// SPDX-License-Identifier: MIT
// Two-language translation table (en, ja), the lookup t(), the current
// language, a temporary override and change listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

using TranslationTable = std::map<std::string, std::map<std::string, std::string>>;  // lang -> key -> text

void register_translations(const TranslationTable& table);
// The shared table compiled into the program.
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

using LangListenerId = std::uint64_t;
LangListenerId add_lang_listener(std::function<void(const std::string&)> fn);
void remove_lang_listener(LangListenerId id);

// Tests: clear table, override, last language and listeners.
void reset_i18n_for_tests();

}  // namespace ludra

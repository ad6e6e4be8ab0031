// SPDX-License-Identifier: MIT
// The import page: one self-contained HTML document built on every GET
// /import. Its only outside reference is the extension's conversion script
// (/import/parser.js). All texts come from the translation table
// (import.page.*) and follow a language change made in the program.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ludra {

// The short names (without "import.page.") of the page's texts.
const std::vector<std::string_view>& import_page_text_keys();

// {short name: text} in `lang`.
nlohmann::ordered_json page_texts(const std::string& lang);

struct ImportPageArgs {
    std::string token;
    std::string vendor;         // "claude"
    std::string parser_global;  // global object of the conversion script
    std::string parser_entry;   // its function that converts one conversation
    std::string conversation_url_prefix;
    std::string lang;  // empty: the program's current language
};
std::string build_import_page(const ImportPageArgs& args);

}  // namespace ludra

// SPDX-License-Identifier: MIT
// The shared translation table: JSON compiled into the program, read once.
#include "core/i18n/i18n.hpp"

#include "core/base/logger.hpp"

#include <nlohmann/json.hpp>

extern "C" {
extern const unsigned char ludra_translations_json[];
extern const unsigned long ludra_translations_json_size;
}

namespace ludra {

TranslationTable parse_translation_table(std::string_view json_text) {
    TranslationTable out;
    try {
        auto doc = nlohmann::json::parse(json_text);
        if (!doc.is_object()) return {};
        for (const auto& [lang, texts] : doc.items()) {
            if (!texts.is_object()) continue;
            auto& dst = out[lang];
            for (const auto& [key, text] : texts.items())
                if (text.is_string()) dst[key] = text.get<std::string>();
        }
    } catch (...) {
        log_exception("translation table could not be read");
        return {};
    }
    return out;
}

const TranslationTable& shared_translation_table() {
    static const TranslationTable table = parse_translation_table(
        std::string_view(reinterpret_cast<const char*>(ludra_translations_json), ludra_translations_json_size));
    return table;
}

}  // namespace ludra

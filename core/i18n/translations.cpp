// SPDX-License-Identifier: MIT
// The shared translation table: JSON compiled into the program, read once.
#include "core/i18n/i18n.hpp"

#include "core/base/logger.hpp"

#include <nlohmann/json.hpp>

extern "C" {
// The byte arrays and their lengths are defined outside this file with C linkage, so these names
// must match the definitions exactly.
extern const unsigned char ludra_translations_json[];
extern const unsigned long ludra_translations_json_size;
struct ludra_embedded_file {
    const char* name;
    const unsigned char* data;
    // Points at the length instead of holding it, so embedded_translation_files() has to
    // dereference it for each entry.
    const unsigned long* size;
};
extern const ludra_embedded_file ludra_extra_translations[];
extern const unsigned long ludra_extra_translations_count;
}

namespace ludra {

TranslationTable parse_translation_table(std::string_view json_text) {
    TranslationTable out;
    try {
        auto doc = nlohmann::json::parse(json_text);
        if (!doc.is_object()) return {};
        for (const auto& [lang, texts] : doc.items()) {
            if (!texts.is_object()) continue;
            // Creates the language even when none of its entries turns out to be text.
            auto& dst = out[lang];
            for (const auto& [key, text] : texts.items())
                if (text.is_string()) dst[key] = text.get<std::string>();
        }
    } catch (...) {
        log_exception("translation table could not be read");
        // Whatever was read before the failure is dropped too, so a caller gets a whole table or
        // an empty one.
        return {};
    }
    return out;
}

std::vector<EmbeddedTranslationFile> embedded_translation_files() {
    std::vector<EmbeddedTranslationFile> out;
    // The views borrow the compiled-in bytes without copying. This table must stay first: on a
    // clash shared_translation_table() keeps the text it met first.
    out.push_back({"translations.json", std::string_view(reinterpret_cast<const char*>(ludra_translations_json),
                                                         ludra_translations_json_size)});
    for (unsigned long i = 0; i < ludra_extra_translations_count; ++i) {
        const auto& f = ludra_extra_translations[i];
        out.push_back({f.name, std::string_view(reinterpret_cast<const char*>(f.data), *f.size)});
    }
    return out;
}

const TranslationTable& shared_translation_table() {
    // A local static is initialised once even when several threads arrive together, and the
    // returned reference then stays valid.
    static const TranslationTable table = [] {
        TranslationTable merged;
        for (const auto& file : embedded_translation_files()) {
            // The parsed table is a temporary that lives until this loop ends, so its texts can be
            // moved out.
            for (auto& [lang, texts] : parse_translation_table(file.json)) {
                auto& dst = merged[lang];
                for (auto& [key, text] : texts) {
                    // A key defined twice keeps its first text; the table test names the clash.
                    if (!dst.emplace(key, std::move(text)).second)
                        log_warning("translation key defined twice", {{"key", key}});
                }
            }
        }
        return merged;
    }();
    return table;
}

}  // namespace ludra

// SPDX-License-Identifier: MIT
// The shared translation table: its key list, the agreement of the two
// languages per key, and the texts other parts of the program rely on.
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

extern "C" {
// Holds the translation data against the key list, the JSON sources and the rules that the two
// languages must keep between them. The embedded bytes are read through a parser callback where
// order and duplicates matter, and through the merged shared table where the texts themselves are
// checked. Key list and sources are looked up under the source directory at run time, so the
// program under test must have been built from the same files. Nothing here changes shared state,
// so the tests need no order.
extern const unsigned char ludra_translations_json[];
extern const unsigned long ludra_translations_json_size;
}

namespace ludra {
namespace {
namespace fs = std::filesystem;

// Counts the keys of translations.json alone; the area files come on top. A new key in that file
// needs this number, the key list and both languages changed together, at the same position in
// each.
constexpr std::size_t kKeyCount = 385;

// Without LUDRA_SOURCE_DIR the paths are relative, so the tests must then be started from the top
// of the source tree.
fs::path source_dir() {
    auto dir = get_env("LUDRA_SOURCE_DIR");
    return dir ? fs::path(*dir) : fs::path(".");
}

// A file that cannot be opened gives an empty list and no error, so callers have to check the
// size. Trimming keeps stray spaces and line endings out of the keys, and blank lines are skipped.
std::vector<std::string> expected_keys() {
    std::ifstream in(source_dir() / "tests/data/i18n/translation_keys.txt");
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (!line.empty()) keys.push_back(line);
    }
    return keys;
}

std::string embedded_json() {
    // The length is passed explicitly, so the result does not depend on a terminating zero after
    // the bytes.
    return std::string(reinterpret_cast<const char*>(ludra_translations_json), ludra_translations_json_size);
}

// Keys per language in file order, duplicates kept (a plain parse would fold them).
std::map<std::string, std::vector<std::string>> raw_keys_in_order(const std::string& text) {
    std::map<std::string, std::vector<std::string>> out;
    std::string lang;
    nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key) {
            // In {"en": {"common.ok": "OK"}} the key "en" arrives at depth 1 and "common.ok" at
            // depth 2, filed under the language seen last. A language without any keys therefore
            // gets no entry in the result.
            if (depth == 1) lang = parsed.get<std::string>();
            if (depth == 2) out[lang].push_back(parsed.get<std::string>());
        }
        // Returning false would make the parser discard the element; only the callback's record is
        // wanted here, so everything is kept.
        return true;
    };
    auto doc = nlohmann::json::parse(text, cb);
    (void)doc;
    return out;
}

// The pattern allows no braces inside, so "{a {n}}" yields just "{n}". A multiset keeps repeats:
// "{n}/{n}" gives two entries, and a translation that drops one of them is noticed.
std::multiset<std::string> placeholders(const std::string& text) {
    static const std::regex re(R"(\{[^{}]*\})");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

// Matches only bare tags, opening or closing: "<b>x</b>" gives "<b>" and "</b>", while "<br/>" or
// a tag with attributes is not collected.
std::multiset<std::string> html_tags(const std::string& text) {
    static const std::regex re(R"(</?(br|strong|b)>)");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

// at() throws for a language the table lacks, so a test fails there instead of looping over
// nothing and passing.
const std::map<std::string, std::string>& lang_map(const std::string& lang) {
    return shared_translation_table().at(lang);
}

TEST(TranslationTable, KeyListHasTheFullCount) {
    auto keys = expected_keys();
    ASSERT_EQ(keys.size(), kKeyCount) << "key list not found or incomplete under " << source_dir();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), kKeyCount) << "key list has duplicates";
}

TEST(TranslationTable, BothLanguagesHoldExactlyTheListedKeysInListOrder) {
    const auto keys = expected_keys();
    const auto raw = raw_keys_in_order(embedded_json());
    // Two entries here, together with the count() check for each language below, leave no room for
    // a third language that has keys.
    ASSERT_EQ(raw.size(), 2u);
    for (const char* lang : {"en", "ja"}) {
        ASSERT_TRUE(raw.count(lang)) << lang;
        // Comparing whole vectors catches a missing, extra, moved or repeated key at once. The
        // parsed table on the next line has duplicates folded and would not show the last two.
        EXPECT_EQ(raw.at(lang), keys) << lang << ": keys differ from the list, are duplicated or out of order";
        EXPECT_EQ(parse_translation_table(embedded_json()).at(lang).size(), kKeyCount) << lang;
    }
}

TEST(TranslationTable, EmbeddedBytesEqualTheSourceFile) {
    auto source = test::read_text(source_dir() / "core/i18n/data/translations.json");
    // Rules out an empty source first, since two empty texts would compare as equal.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(embedded_json(), source);
}

// Feature areas add their keys in files of their own beside the main table.
TEST(TranslationTable, AreaFilesAddNewKeysInBothLanguages) {
    const auto files = embedded_translation_files();
    // Has to be fatal, because front() on an empty list is undefined.
    ASSERT_GE(files.size(), 1u);
    EXPECT_EQ(files.front().name, "translations.json");
    std::map<std::string, std::string> owner;  // key -> file
    std::size_t total = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(std::string(file.json), test::read_text(source_dir() / "core/i18n/data" / file.name));
        const auto raw = raw_keys_in_order(std::string(file.json));
        ASSERT_EQ(raw.size(), 2u) << "each file holds exactly \"en\" and \"ja\"";
        ASSERT_TRUE(raw.count("en") && raw.count("ja"));
        EXPECT_EQ(raw.at("en"), raw.at("ja")) << "both languages list the same keys in the same order";
        for (const auto& key : raw.at("en")) {
            // emplace does not overwrite, so for a repeated key it->second still names the file
            // that defined it first. A repeat within one file is reported in the same way.
            auto [it, fresh] = owner.emplace(key, file.name);
            EXPECT_TRUE(fresh) << key << " is also defined in " << it->second;
        }
        total += raw.at("en").size();
    }
    // The merged table must hold the sum over all files. A key lost or overwritten while merging
    // would make it smaller than total.
    for (const char* lang : {"en", "ja"}) EXPECT_EQ(lang_map(lang).size(), total) << lang;
}

TEST(TranslationTable, TextsAreNonEmptyValidUtf8) {
    for (const char* lang : {"en", "ja"}) {
        for (const auto& [key, text] : lang_map(lang)) {
            EXPECT_FALSE(text.empty()) << lang << " " << key;
            EXPECT_TRUE(is_valid_utf8(text)) << lang << " " << key;
        }
    }
}

TEST(TranslationTable, LanguagesAgreeOnPlaceholdersLineBreaksAndMarkup) {
    const auto& en = lang_map("en");
    const auto& ja = lang_map("ja");
    for (const auto& [key, text] : en) {
        ASSERT_TRUE(ja.count(key)) << key;
        const auto& other = ja.at(key);
        // Multisets ignore position, so a translation may reorder its placeholders to suit its
        // grammar but must use each of them equally often.
        EXPECT_EQ(placeholders(text), placeholders(other)) << key;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(other.begin(), other.end(), '\n')) << key;
        EXPECT_EQ(html_tags(text), html_tags(other)) << key;
        // Only the English text needs this check, as the comparison above already requires the
        // same tags in Japanese.
        if (!starts_with(key, "import.page.")) {
            EXPECT_TRUE(html_tags(text).empty()) << key << ": markup outside the page";
        }
    }
}

TEST(TranslationTable, PlaceholdersComeFromTheKnownNames) {
    const std::set<std::string> known = {
        "{count}", "{total}", "{n}",     "{error}", "{path}",    "{backup}", "{version}", "{latest}",
        "{current}", "{start}", "{mtime}", "{vendor}", "{i}",       "{title}",  "{size}",    "{formats}",
        "{reason}", "{name}",  "{percent}", "{again}", "{images}", "{others}", "{zip}"};
    const std::set<std::string> literal_tag_rows = {"settings.tags.pattern.label", "settings.tags.pattern.hint"};
    std::set<std::string> used;
    for (const char* lang : {"en", "ja"}) {
        for (const auto& [key, text] : lang_map(lang)) {
            for (const auto& p : placeholders(text)) {
                // {tag} is shown to the user literally and not filled in. Skipping it here keeps
                // it out of used, which would otherwise differ from known at the end.
                if (p == "{tag}") {
                    EXPECT_TRUE(literal_tag_rows.count(key)) << key << " shows {tag} but is not a pattern row";
                    continue;
                }
                EXPECT_TRUE(known.count(p)) << lang << " " << key << ": unknown placeholder " << p;
                used.insert(p);
            }
        }
    }
    // Equality works both ways: a new placeholder name must be added to known, and a name must
    // leave it when the last text using it goes.
    EXPECT_EQ(used, known) << "every known placeholder is used by some text";
    for (const auto& key : literal_tag_rows) {
        EXPECT_TRUE(placeholders(lang_map("en").at(key)).count("{tag}")) << key;
        EXPECT_TRUE(placeholders(lang_map("ja").at(key)).count("{tag}")) << key;
    }
}

enum class Ja { Same, Own, Any };  // Japanese text: identical, translated, either

struct TellingRow {
    const char* key;
    const char* en;
    Ja ja;
};

TEST(TranslationTable, TellingRowsHaveTheirExactTexts) {
    const TellingRow rows[] = {
        {"app.name", "Ludra", Ja::Any},
        {"ok.title", "Ludra", Ja::Any},
        {"continue.title", "Ludra", Ja::Any},
        {"pdf.warn.title", "Ludra", Ja::Any},
        {"update.notice.title", "Ludra", Ja::Any},
        {"settings.title", "Ludra Settings", Ja::Own},
        {"app.already_running.title", "Ludra\uFF08Claude\uFF09", Ja::Any},
        {"app.already_running.message", "Ludra (Claude) is already running. Another instance cannot be started.",
         Ja::Own},
        {"common.ok", "OK", Ja::Any},
        {"common.cancel", "Cancel", Ja::Own},
        {"common.close", "Done", Ja::Own},
        {"settings.details.apply", "Save", Ja::Own},
        {"settings.details.close", "Cancel", Ja::Own},
        {"settings.details.reset", "Reset", Ja::Own},
        {"title.confirm.message_count", "Captured messages: {count}", Ja::Own},
        {"title.confirm.image_count_prefix", "\u3000Captured images ", Ja::Own},
        {"title.confirm.image_count_suffix", "/{total}", Ja::Own},
        {"realtime.waiting", " (awaiting response)", Ja::Own},
        {"settings.tags.pattern.label", "Tag pattern (e.g. \u3010{tag}\u3011, \u266F{tag}, {tag}\u2661)", Ja::Own},
        {"settings.title_parts.separator.none", "none", Ja::Same},
        {"settings.details.date.separator.none", "none", Ja::Same},
        {"settings.details.time.separator.none", "none", Ja::Same},
        {"settings.language.en", "English", Ja::Same},
        {"settings.language.ja", "Japanese", Ja::Own},
        {"settings.crash_buffer.header", "Auto Recovery", Ja::Same},
        {"scroll_snap.icon", "\u25B3", Ja::Same},
        {"realtime.icon", "\u29BF", Ja::Same},
        // Texts quoted by the features that show them.
        {"profile.reset.busy.body",
         "Cannot reset the profile because Chrome is running.\n\nTarget: {path}\n\nClose Chrome/Claude_Ludra and try "
         "again.",
         Ja::Own},
        {"meta.saved_at", "Saved at:", Ja::Own},
        {"title.temporary_chat", "Secret Mode", Ja::Own},
        {"import.launcher.no_response", "Waited for Ludra to start, but it did not respond.", Ja::Own},
        {"import.page.result.unplaced", "files belonging to no conversation, written into \"Attachments\": {n}",
         Ja::Own},
    };
    for (const auto& row : rows) {
        // at() throws on a key that has been renamed or removed, so a row cannot drop out of the
        // check unnoticed.
        const auto& en = lang_map("en").at(row.key);
        const auto& ja = lang_map("ja").at(row.key);
        EXPECT_EQ(en, row.en) << row.key;
        // Ja::Any matches neither branch, so for those rows only the English text is fixed here.
        if (row.ja == Ja::Same) {
            EXPECT_EQ(ja, en) << row.key << " must read the same in both languages";
        } else if (row.ja == Ja::Own) {
            EXPECT_NE(ja, en) << row.key << " has no Japanese text";
        }
    }
    // Plain notices carry the program's name as their title, in each language.
    for (const char* lang : {"en", "ja"}) {
        for (const char* key : {"ok.title", "continue.title", "pdf.warn.title", "update.notice.title"})
            EXPECT_EQ(lang_map(lang).at(key), lang_map(lang).at("app.name")) << lang << " " << key;
    }
    // Folder names of the sub-folder switches are fixed in Japanese too.
    EXPECT_EQ(lang_map("ja").at("title.temporary_chat"), "\u30B7\u30FC\u30AF\u30EC\u30C3\u30C8\u30E2\u30FC\u30C9");
    // The rows above ask only that the Japanese text differs from the English; here it must match
    // to the letter, since it is used as a folder name.
    EXPECT_EQ(lang_map("ja").at("title.group_chat"), "\u30B0\u30EB\u30FC\u30D7\u30C1\u30E3\u30C3\u30C8");
    EXPECT_EQ(lang_map("ja").at("title.code_chat"), "\u30B3\u30FC\u30C9");
}

TEST(TranslationTable, PageTextsHaveShortNamesUnderTheirPrefix) {
    // Counts the English keys only; that Japanese has the same ones is checked elsewhere. A page
    // text added or removed means changing the number below.
    std::size_t page = 0;
    for (const auto& [key, text] : lang_map("en"))
        if (starts_with(key, "import.page.")) ++page;
    // 60 of the page itself, 16 that tell what could not be read and why.
    EXPECT_EQ(page, 76u);
}

TEST(TranslationTable, ParsingSkipsNonTextsAndSurvivesBrokenInput) {
    // The number and the null are dropped and "a" remains. "ja" maps to a string instead of an
    // object and gets no entry, whereas the empty object of "fr" is kept as an empty map.
    auto table = parse_translation_table(R"({"en": {"a": "A", "b": 3, "c": null}, "ja": "x", "fr": {}})");
    EXPECT_EQ(table.at("en"), (std::map<std::string, std::string>{{"a", "A"}}));
    EXPECT_FALSE(table.count("ja"));
    EXPECT_TRUE(table.at("fr").empty());
    // Broken JSON, a root that is not an object and empty input each give an empty table without
    // throwing, so callers need no error handling of their own.
    EXPECT_TRUE(parse_translation_table("{\"en\": ").empty());
    EXPECT_TRUE(parse_translation_table("[1, 2]").empty());
    EXPECT_TRUE(parse_translation_table("").empty());
}

}  // namespace
}  // namespace ludra

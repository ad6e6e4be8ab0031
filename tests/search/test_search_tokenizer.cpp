// SPDX-License-Identifier: MIT
// The tokenizer, case by case, and through SQLite: what a document becomes,
// what a query becomes, and that the two meet.
#include "core/search/search_tokenizer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace ludra::search {
namespace {

// Tokens joined by spaces; a token at the same place as the one before it
// is written "+token".
std::string tokens_of(std::string_view text, TokenizeFor mode) {
    // Returning true from the callback asks for the next token, so the whole text is run through.
    std::string out;
    tokenize(text, mode, [&out](const Token& t) {
        if (!out.empty()) out += ' ';
        if (t.colocated) out += '+';
        out += t.text;
        return true;
    });
    return out;
}

// The same text with its two expected forms: what the index stores and what a search looks up.
struct TokenCase {
    const char* name;
    const char* text;
    const char* document;
    const char* query;
};

// In a document each CJK place holds a pair plus, at the same place, its first character, and the
// last character of a run stands alone; so single characters can be found too. A query has the
// pairs only. If something follows the run, its last character is added to keep the places in
// step: "検索API" is 検索, 索, api at places 1, 2, 3 in both forms, so the phrase matches.
const TokenCase kCases[] = {
    {"words_fold_case", "Hello WORLD, it's me", "hello world it s me", "hello world it s me"},
    {"full_width_latin_and_digits", "ＰｙｔｈｏｎＡＰＩ １２３", "pythonapi 123", "pythonapi 123"},
    {"diacritics", "Café naïve Ångström façade", "cafe naive angstrom facade", "cafe naive angstrom facade"},
    {"decomposed_accent", "Cafe\xCC\x81", "cafe", "cafe"},
    {"full_case_folding", "Straße İstanbul", "strasse istanbul", "strasse istanbul"},
    {"greek_and_cyrillic", "Ελληνικά Москва́", "ελληνικα москва", "ελληνικα москва"},
    {"one_cjk_character", "検", "検", "検"},
    {"two_cjk_characters", "検索", "検索 +検 索", "検索"},
    {"four_cjk_characters", "全文検索", "全文 +全 文検 +文 検索 +検 索", "全文 文検 検索"},
    {"cjk_runs_split_by_punctuation", "検索、機能。", "検索 +検 索 機能 +機 能", "検索 索 機能"},
    {"cjk_then_latin", "検索API", "検索 +検 索 api", "検索 索 api"},
    {"mixed_scripts", "Python3で動く", "python3 で動 +で 動く +動 く", "python3 で動 動く"},
    {"half_width_katakana", "ｶﾞｲﾄﾞ", "ガイ +ガ イド +イ ド", "ガイ イド"},
    {"decomposed_kana", "カ\xE3\x82\x99ス", "ガス +ガ ス", "ガス"},
    {"hiragana_and_long_mark", "ラーメン", "ラー +ラ ーメ +ー メン +メ ン", "ラー ーメ メン"},
    {"hangul", "한국어", "한국 +한 국어 +국 어", "한국 국어"},
    {"ideographic_space_separates", "東京\xE3\x80\x80大阪", "東京 +東 京 大阪 +大 阪", "東京 京 大阪"},
    {"emoji_are_single_tokens", "I ❤️ 🍣!", "i ❤ 🍣", "i ❤ 🍣"},
    {"emoji_sequences", "👨‍👩‍👧 👍🏽", "👨 👩 👧 👍", "👨 👩 👧 👍"},
    {"underscores_and_dots_separate", "read_file v1.2", "read file v1 2", "read file v1 2"},
    {"invalid_utf8_separates", "ab\xFF" "cd\xE3\x81", "ab cd", "ab cd"},
    {"empty", "", "", ""},
    {"punctuation_only", "... --- !!!", "", ""},
};

class TokenizerCases : public testing::TestWithParam<TokenCase> {};

// Both forms are checked for each text, because a change to one without the other would make
// stored text unfindable.
TEST_P(TokenizerCases, DocumentAndQueryForms) {
    const TokenCase& c = GetParam();
    EXPECT_EQ(tokens_of(c.text, TokenizeFor::Document), c.document);
    EXPECT_EQ(tokens_of(c.text, TokenizeFor::Query), c.query);
}

INSTANTIATE_TEST_SUITE_P(Table, TokenizerCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(TokenizerOffsets, PointIntoTheOriginalText) {
    // The full-width letters take three bytes each and é takes two, so offsets counted in
    // characters or in the folded text "cafe" would cut the wrong pieces.
    const std::string text = "Ｃａｆé で検索";
    std::vector<std::string> pieces;
    tokenize(text, TokenizeFor::Document, [&](const Token& t) {
        pieces.push_back(text.substr(t.start, t.end - t.start));
        return true;
    });
    // The pieces keep the original spelling. で検 and で start at the same byte because they share a
    // place, as do 検索 and 検.
    const std::vector<std::string> want{"Ｃａｆé", "で検", "で", "検索", "検", "索"};
    EXPECT_EQ(pieces, want);
}

TEST(TokenizerLimits, LongWordsAreCutAndTheSinkCanStop) {
    const std::string blob(500, 'x');
    std::vector<std::string> seen;
    tokenize(blob + " tail", TokenizeFor::Document, [&](const Token& t) {
        seen.emplace_back(t.text);
        return true;
    });
    // The 500 letters give one token of 120 bytes and the rest is dropped, not split into further
    // tokens. The word after it is still found.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), 120u);
    EXPECT_EQ(seen[1], "tail");

    int calls = 0;
    // The callback answers true for "one" and false for "two". tokenize then stops, returns false
    // and doesn't deliver "three", so the count ends at 2.
    EXPECT_FALSE(tokenize("one two three", TokenizeFor::Document, [&](const Token&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

// The tokenizer inside FTS5: documents and queries of every kind meet.
class TokenizerInSqlite : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // FTS5 tokenizers are registered per connection, and the CREATE below looks up the name
        // 'ludra', so this has to come first.
        ASSERT_TRUE(register_tokenizer(db_));
        exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='ludra')");
        const char* docs[] = {
            "全文検索の機能を作る",         // 1
            "検索エンジンとデータベース",   // 2
            "東京へ行く",                   // 3
            "The Café serves ＰＹＴＨＯＮ developers",  // 4
            "ｶﾀｶﾅ の テキスト",             // 5
            "python asyncio tutorial 🍣",   // 6
        };
        // The rows get the rowids 1 to 6 in the order of the list, and the expected results name
        // them. New documents belong at the end.
        for (const char* d : docs) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db_, "INSERT INTO t(body) VALUES(?1)", -1, &st, nullptr);
            // SQLITE_STATIC tells SQLite not to copy the text, which is fine for string literals
            // because they outlive the statement.
            sqlite3_bind_text(st, 1, d, -1, SQLITE_STATIC);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
    }
    void TearDown() override { sqlite3_close(db_); }
    // The ASSERT leaves only this helper, not its caller; the SQLite message is there to explain a
    // failure.
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }
    // Returns the matching rowids as a list such as "1,2", or "" for no match. The expression is
    // passed as FTS5 syntax, so the callers put the quotes around their terms themselves.
    std::string match(const std::string& expr) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
        std::string out;
        while (sqlite3_step(st) == SQLITE_ROW) out += (out.empty() ? "" : ",") + std::to_string(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* db_ = nullptr;
};

TEST_F(TokenizerInSqlite, FindsJapaneseTermsOfEveryLength) {
    EXPECT_EQ(match("\"検\""), "1,2");        // one character, inside a pair
    EXPECT_EQ(match("\"索\""), "1,2");        // one character, last of a pair
    EXPECT_EQ(match("\"京\""), "3");          // last character before a particle
    EXPECT_EQ(match("\"検索\""), "1,2");
    EXPECT_EQ(match("\"全文検索\""), "1");
    EXPECT_EQ(match("\"検索エンジン\""), "2");
    // Starts in the middle of a run: the query pairs 文検 and 検索 stand at places 2 and 3 of document
    // 1. Document 2 has 検索 but not 文検 before it.
    EXPECT_EQ(match("\"文検索\""), "1");
    // Both characters are in documents 1 and 2, but neither has the pair 索検, and the pair is what
    // the query looks up.
    EXPECT_EQ(match("\"索検\""), "");         // the characters, not in that order
    EXPECT_EQ(match("\"東京へ\""), "3");
    EXPECT_EQ(match("\"カタカナ\""), "5");     // narrow Katakana in the document
    EXPECT_EQ(match("\"ﾃｷｽﾄ\""), "5");         // narrow Katakana in the query
}

TEST_F(TokenizerInSqlite, FindsFoldedWordsPrefixesAndEmoji) {
    EXPECT_EQ(match("\"cafe\""), "4");
    EXPECT_EQ(match("\"CAFÉ\""), "4");
    EXPECT_EQ(match("\"python\""), "4,6");
    // The star outside the quotes is FTS5's prefix operator. It works on the folded tokens, so the
    // full-width word of document 4 matches too.
    EXPECT_EQ(match("\"pyth\" *"), "4,6");
    // Query and document are both in full-width letters but differ in case; the phrase also needs
    // the next word in its place.
    EXPECT_EQ(match("\"ｐｙｔｈｏｎ developers\""), "4");
    EXPECT_EQ(match("\"🍣\""), "6");
}

}  // namespace
}  // namespace ludra::search

// SPDX-License-Identifier: MIT
// The query language: what each kind of input becomes, and that nothing
// typed reaches FTS5 as syntax.
#include "core/search/search_query.hpp"

#include <gtest/gtest.h>

namespace ludra::search {
namespace {

// A compact picture of the terms: "w:text" word, "p:text" phrase, "*" for a
// prefix, "-" for an exclusion.
std::string terms_of(const ParsedQuery& q) {
    // Order and flags of the terms all show up in the string: -"spring boot" becomes "-p:spring
    // boot", with the minus before the kind and the star after the text.
    std::string out;
    for (const auto& t : q.terms) {
        if (!out.empty()) out += ' ';
        if (t.exclude) out += '-';
        out += (t.phrase ? "p:" : "w:") + t.text;
        if (t.prefix) out += '*';
    }
    return out;
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, and it must be unique in the table.
struct QueryCase {
    const char* name;
    const char* input;
    const char* terms;
};

// A minus excludes only when a term follows directly: "python - java" keeps both words as wanted
// ones. A star after Japanese text is dropped.
const QueryCase kTermCases[] = {
    {"words", "python  asyncio", "w:python w:asyncio"},
    {"phrase", "\"memory allocation\" leak", "p:memory allocation w:leak"},
    {"unclosed_phrase", "\"memory alloc", "p:memory alloc"},
    {"prefix", "pyth*", "w:pyth*"},
    {"phrase_prefix", "\"async io\"*", "p:async io*"},
    {"cjk_prefix_is_a_term", "検索*", "w:検索"},
    {"exclusions", "python -java -\"spring boot\"", "w:python -w:java -p:spring boot"},
    {"lone_minus_is_nothing", "python - java", "w:python w:java"},
    {"hyphenated_word", "e-mail", "w:e-mail"},
    {"japanese_terms", "検 検索 全文検索", "w:検 w:検索 w:全文検索"},
    {"ideographic_space", "東京　大阪", "w:東京 w:大阪"},
    {"punctuation_only_dropped", "!!! ... python", "w:python"},
    {"unknown_filter_is_text", "foo:bar", "w:foo:bar"},
    {"fts_syntax_is_text", "a OR b NEAR(c) col:d ^e", "w:a w:OR w:b w:NEAR(c) w:col:d w:^e"},
};

class QueryTerms : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryTerms, Parse) { EXPECT_EQ(terms_of(parse_query(GetParam().input)), GetParam().terms); }

INSTANTIATE_TEST_SUITE_P(Table, QueryTerms, testing::ValuesIn(kTermCases),
                         [](const testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(QueryFilters, AreTakenOutOfTheTerms) {
    // Covers the spellings a filter accepts: any case of the key, a full-width colon, a leading
    // "#" on a tag, and "claude" or "ユーザー" for the roles assistant and user.
    auto q = parse_query(
        "kyoto project:\"Side Project\" tag:#travel TAG:food role:claude role：ユーザー after:2025-03-01 before:2025/4");
    EXPECT_EQ(terms_of(q), "w:kyoto");
    EXPECT_EQ(q.projects, std::vector<std::string>{"Side Project"});
    EXPECT_EQ(q.tags, (std::vector<std::string>{"travel", "food"}));
    EXPECT_EQ(q.roles, (std::vector<std::string>{"assistant", "user"}));
    // ASSERT, because the next lines dereference both optionals.
    ASSERT_TRUE(q.after && q.before);
    EXPECT_EQ(*q.after, (CivilDate{2025, 3, 1}));
    // A month without a day means its first day, so 2025/4 becomes 2025-04-01.
    EXPECT_EQ(*q.before, (CivilDate{2025, 4, 1}));
    EXPECT_TRUE(q.invalid.empty());
}

TEST(QueryFilters, FaultyOnesAreReportedAndEmptyOnesWait) {
    // Filters with a faulty value, and an excluded tag, are listed as typed. "project:" and "tag:"
    // with nothing after them are neither errors nor filters, which suits a query still being
    // typed.
    auto q = parse_query("after:2025-13-01 before:yesterday role:robot -tag:x project: tag:");
    EXPECT_EQ(q.invalid, (std::vector<std::string>{"after:2025-13-01", "before:yesterday", "role:robot", "-tag:x"}));
    EXPECT_FALSE(q.has_filters());
    EXPECT_TRUE(q.terms.empty());
    EXPECT_EQ(parse_query("after:2025").after, (CivilDate{2025, 1, 1}));
    // 30 February has the right shape but is refused, not rolled over into March.
    EXPECT_FALSE(parse_query("after:2025-02-30").after);
}

TEST(QueryMatchExpression, QuotesEveryTermAndKeepsExclusionsApart) {
    // The doubled quote is no escape: it closes "say " and opens a second phrase, "hi". The quote
    // inside a"b turns into a space, so no typed quote can end an FTS5 string early.
    auto q = parse_query("py* \"say \"\"hi\" -java -\"spring boot\" a\"b");
    // The star stands outside the quotes because FTS5 would read it as plain text inside them.
    EXPECT_EQ(match_expression(q, false), "\"py\" * AND \"say \" AND \"hi\" AND \"a b\"");
    // Exclusions are joined with OR, since matching any one of them is enough to drop a
    // conversation.
    EXPECT_EQ(match_expression(q, true), "\"java\" OR \"spring boot\"");
    EXPECT_EQ(match_expression(parse_query("tag:x"), false), "");
}

TEST(QueryFoldKey, FoldsLikeWords) {
    EXPECT_EQ(fold_key("  Side  PROJECT "), "side project");
    // Full-width letters, the accent and the case are folded, and the middle dot separates words
    // like a space.
    EXPECT_EQ(fold_key("Ｃａｆé・旅行"), "cafe 旅行");
}

}  // namespace
}  // namespace ludra::search

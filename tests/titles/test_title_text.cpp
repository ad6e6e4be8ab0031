// SPDX-License-Identifier: MIT
// The text rules of the title confirmation: settings read at opening, tag
// text, preview at head and tail, typing conversion and the answered name.
#include "core/titles/title_text.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

TitleConfirmSettings settings_for(J s) { return read_title_confirm_settings(s); }

TEST(TitleText, LowLineLookAlikesBecomeLowLines) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\u2017b", "a_b"},           // double low line
        {"a\uFF3Fb", "a_b"},           // full-width low line
        {"a\uFE4Db\uFE4Ec\uFE4Fd", "a_b_c_d"},
        {"a\u0332b", "ab"},            // combining low line vanishes
        {"a\u0333b", "a_b"},           // named COMBINING DOUBLE LOW LINE
        {"日本語_ok", "日本語_ok"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_low_lines(c.in), c.out) << c.in;
}

TEST(TitleText, EnabledTagsFollowTheStoredShape) {
    struct Case {
        const char* name;
        J enabled;
        std::vector<std::string> expected;
    } cases[] = {
        {"missing", J(nullptr), {"A", "B", "C"}},
        {"empty list", J::array(), {}},
        {"empty text", J(""), {"A", "B", "C"}},
        {"list", J::array({"C", "A", "Z"}), {"C", "A", "Z"}},
        {"text split at commas and lines", J("B,\nC"), {"B", "C"}},
        {"other type", J(42), {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        J s = {{"TAG_LIST", J::array({"A", "B", "C"})}};
        if (!c.enabled.is_null()) s["TAG_ENABLED"] = c.enabled;
        EXPECT_EQ(settings_for(s).enabled, c.expected);
    }
}

TEST(TitleText, SelectionOrderPutsStoredOrderFirst) {
    J s = {{"TAG_LIST", "A, B, C, D"}, {"TAG_ENABLED", J::array({"A", "C", "D"})},
           {"SELECTION_ORDER", J::array({" D ", "B", "D", "X"})}};
    EXPECT_EQ(initial_selection_order(settings_for(s)), (std::vector<std::string>{"D", "A", "C"}));
}

TEST(TitleText, TagTextWritesThePatternPerTag) {
    EXPECT_EQ(format_tag_text({"A", "B"}, "【{tag}】"), "【A】【B】");
    EXPECT_EQ(format_tag_text({"A", "B"}, ""), "AB");
    EXPECT_EQ(format_tag_text({}, "[{tag}]"), "");
    EXPECT_EQ(format_tag_text({"x\uFF3Fy"}, "#{tag}"), "#x_y");
}

TEST(TitleText, TagBoxLabelsAreCutAfterFourteenCharacters) {
    EXPECT_EQ(tag_box_label("short"), "short");
    EXPECT_EQ(tag_box_label("12345678901234"), "12345678901234");
    EXPECT_EQ(tag_box_label("123456789012345"), "12345678901234\u2026");
    EXPECT_EQ(tag_box_label("あいうえおかきくけこさしすせそ"), "あいうえおかきくけこさしすせ\u2026");
}

struct PreviewCase {
    const char* name;
    const char* position;
    bool file_option, body_option;
    std::vector<std::string> order;
    const char* expected_entry;
};

class TitlePreviewTest : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(TitlePreviewTest, EntryShowsTheTagsWhereTheSettingsSay) {
    const auto& c = GetParam();
    J s = {{"TAG_LIST", J::array({"A", "B"})}, {"TAG_PATTERN", "【{tag}】"}, {"TAG_POSITION", c.position},
           {"TAG_APPLY_TO_FILENAME", c.file_option}, {"TAG_APPLY_TO_BODY_TITLE", c.body_option}};
    auto settings = settings_for(s);
    TitlePreview state{"2025_01_02_Project_Chat", ""};
    auto out = run_title_preview("2025_01_02_Project_Chat", state, c.order, settings);
    EXPECT_EQ(out.entry_text, c.expected_entry);
    EXPECT_EQ(out.tag_text, format_tag_text(c.order, "【{tag}】")) << "the picked tags are kept whatever shows";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TitlePreviewTest,
    ::testing::Values(
        PreviewCase{"tail", "tail", true, false, {"A", "B"}, "2025_01_02_Project_Chat【A】【B】"},
        PreviewCase{"head", "head", true, false, {"A", "B"}, "【A】【B】2025_01_02_Project_Chat"},
        PreviewCase{"body_only", "tail", false, true, {"A", "B"}, "2025_01_02_Project_Chat【A】【B】"},
        PreviewCase{"options_off", "tail", false, false, {"A", "B"}, "2025_01_02_Project_Chat"},
        PreviewCase{"no_tags", "head", true, false, {}, "2025_01_02_Project_Chat"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TitleText, UntickingATagTakesItBackOutOfTheEntry) {
    J s = {{"TAG_LIST", J::array({"A", "B"})}, {"TAG_PATTERN", "【{tag}】"}, {"TAG_POSITION", "tail"}};
    auto settings = settings_for(s);
    TitlePreview state{"Chat", ""};
    auto first = run_title_preview("Chat", state, {"A", "B"}, settings);
    ASSERT_EQ(first.entry_text, "Chat【A】【B】");
    auto second = run_title_preview(first.entry_text, state, {"B"}, settings);
    EXPECT_EQ(second.entry_text, "Chat【B】");
    auto cleared = run_title_preview(second.entry_text, state, {}, settings);
    EXPECT_EQ(cleared.entry_text, "Chat");
}

TEST(TitleText, EditsOfTheNameSurviveAndTextTypedAfterTailTagsIsDropped) {
    J s = {{"TAG_LIST", J::array({"A"})}, {"TAG_PATTERN", "[{tag}]"}, {"TAG_POSITION", "tail"}};
    auto settings = settings_for(s);
    TitlePreview state{"Chat", ""};
    auto out = run_title_preview("Chat", state, {"A"}, settings);
    ASSERT_EQ(out.entry_text, "Chat[A]");
    // Typing inside the name keeps the edit.
    out = run_title_preview("Chats[A]", state, {"A"}, settings);
    EXPECT_EQ(out.entry_text, "Chats[A]");
    // A character typed after the tags is removed again.
    out = run_title_preview("Chats[A]x", state, {"A"}, settings);
    EXPECT_EQ(out.entry_text, "Chats[A]");
}

TEST(TitleText, SeparatorBetweenTagsAndNameIsTakenBackToo) {
    J s = {{"TAG_LIST", J::array({"A"})}, {"TAG_PATTERN", "[{tag}]"}, {"TAG_POSITION", "head"},
           {"TITLE_SEPARATOR", "-"}};
    auto settings = settings_for(s);
    TitlePreview state{"Chat", "[A]"};
    auto out = run_title_preview("[A]-Chat", state, {}, settings);
    EXPECT_EQ(out.entry_text, "Chat");
}

TEST(TitleText, NameEditsSurviveWhenTagsAreHiddenFromTheName) {
    J s = {{"TAG_LIST", J::array({"A"})}, {"TAG_POSITION", "tail"}, {"TAG_APPLY_TO_FILENAME", false},
           {"TAG_APPLY_TO_BODY_TITLE", "off"}};
    auto settings = settings_for(s);
    TitlePreview state{"Chat", ""};
    auto out = run_title_preview("Chat", state, {"A"}, settings);
    ASSERT_EQ(out.entry_text, "Chat");
    out = run_title_preview("Chat two", state, {"A"}, settings);
    EXPECT_EQ(out.entry_text, "Chat two");
}

TEST(TitleText, SeparatorForJoiningFollowsItsTextRule) {
    struct Case {
        J stored;
        const char* expected;
    } cases[] = {{J("_"), "_"}, {J(""), ""}, {J("  "), " "}, {J("\u3000"), " "}, {J("＿"), "_"}, {J("-"), "-"}};
    for (const auto& c : cases) EXPECT_EQ(settings_for(J{{"TITLE_SEPARATOR", c.stored}}).separator, c.expected);
}

TEST(TitleText, TypingTurnsForbiddenMarksFullWidth) {
    auto c = convert_entry_text("a:b/c*d?e\"f<g>h|i\\j");
    EXPECT_TRUE(c.had_invalid);
    EXPECT_EQ(c.text, "a：b／c＊d？e＂f＜g＞h｜i＼j");
    auto plain = convert_entry_text("plain＿name");
    EXPECT_FALSE(plain.had_invalid);
    EXPECT_EQ(plain.text, "plain_name");
}

TEST(TitleText, AnsweredNameIsCleanedAtBothEnds) {
    struct Case {
        const char* recorded;
        const char* proposed;
        const char* expected;
    } cases[] = {
        {"  ..name__ ", "proposal", "name"},
        {"", "_.proposal.", "proposal"},
        {"", "", ""},
        {"a:b", "p", "a：b"},
        {"\u3000name\u3000", "p", "name"},
        {"...", "fallback", "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(final_confirmed_title(c.recorded, c.proposed), c.expected) << c.recorded;
}

TEST(TitleText, DiagnosticsNameTheInterestingCharacters) {
    EXPECT_EQ(describe_interesting_code_points("a_b"), "U+005F (LOW LINE)");
    EXPECT_EQ(describe_interesting_code_points("x＿"), "U+FF3F (FULLWIDTH LOW LINE)");
}

}  // namespace
}  // namespace ludra

// SPDX-License-Identifier: MIT
// Tag strings from the tag settings, their placement in base names and body
// titles, and their removal after a hand-confirmed name.
#include "core/titles/title_tags.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {

using json = nlohmann::ordered_json;

TEST(BuildTagString, Cases) {
    struct Case {
        const char* name;
        json settings;
        std::optional<std::string> expected;
    };
    const json three = json::array({"work", "urgent", "misc"});
    const std::vector<Case> cases = {
        {"selection first, then list order",
         {{"TAG_LIST", three}, {"TAG_ENABLED", nullptr}, {"SELECTION_ORDER", {"urgent"}}, {"TAG_PATTERN", "[{tag}]"}},
         "[urgent][work][misc]"},
        {"all enabled by default", {{"TAG_LIST", three}}, "workurgentmisc"},
        {"enabled list, names trimmed", {{"TAG_LIST", three}, {"TAG_ENABLED", {" misc ", "work", "other"}}},
         "workmisc"},
        {"enabled empty list", {{"TAG_LIST", three}, {"TAG_ENABLED", json::array()}}, std::nullopt},
        {"enabled map", {{"TAG_LIST", three}, {"TAG_ENABLED", {{"urgent", false}, {"misc", 0}}}}, "workmisc"},
        {"enabled of another type", {{"TAG_LIST", three}, {"TAG_ENABLED", "urgent"}}, "workurgentmisc"},
        {"pattern without {tag}", {{"TAG_LIST", three}, {"TAG_PATTERN", "#tag"}}, "workurgentmisc"},
        {"empty pattern", {{"TAG_LIST", three}, {"TAG_PATTERN", ""}}, "workurgentmisc"},
        {"pattern used twice", {{"TAG_LIST", {"a"}}, {"TAG_PATTERN", "{tag}-{tag} "}}, "a-a "},
        {"list as text", {{"TAG_LIST", " a , b\r\nc,,\n"}, {"TAG_PATTERN", "#{tag} "}}, "#a #b #c "},
        {"list items trimmed, blanks dropped", {{"TAG_LIST", {" a ", "", "  ", 7, nullptr}}}, "a7"},
        {"selection with unknown and repeated names",
         {{"TAG_LIST", three}, {"SELECTION_ORDER", {"x", "misc", " misc", "work"}}}, "miscworkurgent"},
        {"selection skips disabled tags",
         {{"TAG_LIST", three}, {"TAG_ENABLED", {"work"}}, {"SELECTION_ORDER", {"misc"}}}, "work"},
        {"empty selection keeps list order", {{"TAG_LIST", three}, {"SELECTION_ORDER", json::array()}},
         "workurgentmisc"},
        {"no tags", json::object(), std::nullopt},
        {"list of another type", {{"TAG_LIST", 5}}, std::nullopt},
        {"settings not a map", json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(build_tag_string(c.settings), c.expected) << c.name;
}

TEST(TagPlacementSettings, PositionAndSwitches) {
    struct Case {
        json settings;
        bool tail, filename, body;
    };
    const Case cases[] = {
        {json::object(), false, true, true},
        {{{"TAG_POSITION", "head"}, {"TAG_APPLY_TO_FILENAME", true}, {"TAG_APPLY_TO_BODY_TITLE", false}},
         false, true, false},
        {{{"TAG_POSITION", " TAIL "}}, true, true, true},
        {{{"TAG_POSITION", "middle"}}, true, true, true},
        {{{"TAG_POSITION", 3}}, false, true, true},
        {{{"TAG_APPLY_TO_FILENAME", " Off "}, {"TAG_APPLY_TO_BODY_TITLE", "no"}}, false, false, false},
        {{{"TAG_APPLY_TO_FILENAME", "0"}, {"TAG_APPLY_TO_BODY_TITLE", "false"}}, false, false, false},
        {{{"TAG_APPLY_TO_FILENAME", "maybe"}, {"TAG_APPLY_TO_BODY_TITLE", nullptr}}, false, true, true},
    };
    for (const auto& c : cases) {
        const TagPlacement p = tag_placement_from_settings(c.settings);
        EXPECT_EQ(p.tail, c.tail) << c.settings.dump();
        EXPECT_EQ(p.apply_to_filename, c.filename) << c.settings.dump();
        EXPECT_EQ(p.apply_to_body_title, c.body) << c.settings.dump();
    }
}

TEST(PlaceTags, Cases) {
    struct Case {
        const char* name;
        TagPlacement placement;
        std::string base, title;
        std::optional<std::string> tags;
        std::string out_base, out_title;
    };
    const std::vector<Case> cases = {
        {"head, file name only", {false, true, false}, "x", "Title", "[a]", "[a]x", "Title"},
        {"tail, both", {true, true, true}, "x", "Title", "[a]", "x[a]", "Title[a]"},
        {"body title only", {false, false, true}, "x", "Title", "[a]", "x", "[a]Title"},
        {"no tags", {false, true, true}, "x", "Title", std::nullopt, "x", "Title"},
        {"empty base", {false, true, true}, "", "", "#t", "#t", "#t"},
        {"file-system marks in tags stay inside the folder", {false, true, true}, "x", "T", "../a/b:",
         "..\uFF0Fa\uFF0Fb\uFF1Ax", "../a/b:T"},
    };
    for (const auto& c : cases) {
        const TaggedNames n = place_tags(c.base, c.title, c.tags, c.placement);
        EXPECT_EQ(n.basename, c.out_base) << c.name;
        EXPECT_EQ(n.body_title, c.out_title) << c.name;
    }
}

TEST(RemoveConfirmedTags, Cases) {
    struct Case {
        const char* name;
        TagPlacement placement;
        std::string confirmed, base, tags;
        std::string out_base;
        std::optional<std::string> clean, body;
    };
    const std::vector<Case> cases = {
        {"both switches on: nothing removed", {false, true, true}, "[a]T", "[a]T", "[a]", "[a]T", std::nullopt,
         std::nullopt},
        {"both off, head", {false, false, false}, "[a]T", "[a]T", "[a]", "T", "T", "T"},
        {"file name off, tail with separator", {true, false, true}, "T_[a]", "T_[a]", "[a]", "T", "T_",
         std::nullopt},
        {"body off only", {false, true, false}, "[a]T", "[a]T", "[a]", "[a]T", "T", "T"},
        {"name without the tags", {false, false, false}, "T", "T", "[a]", "T", "T", "T"},
        {"removal leaves nothing: base kept", {false, false, false}, "[a]", "[a]", "[a]", "[a]", "", ""},
        {"removal leaves only edges: base kept", {false, false, true}, "[a]__", "[a]__", "[a]", "[a]__", "__",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const ConfirmedNames n = remove_confirmed_tags(c.confirmed, c.base, c.tags, c.placement);
        EXPECT_EQ(n.basename, c.out_base) << c.name;
        EXPECT_EQ(n.clean_title, c.clean) << c.name;
        EXPECT_EQ(n.body_title, c.body) << c.name;
    }
}

}  // namespace
}  // namespace ludra

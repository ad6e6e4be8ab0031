// SPDX-License-Identifier: MIT
// Marker scanning, product and chart payloads, image marks, role labels and
// the small shared helpers, including hostile payloads.
#include "core/base/base64.hpp"
#include "core/i18n/i18n.hpp"
#include "core/model/markers.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

namespace ludra {
namespace {

// Lets the cases below show their payloads as readable JSON and encode them on the spot.
std::string b64(const std::string& s) { return base64_encode(s); }

// Sets only the two fields that the image text is made from; the rest keep their defaults.
ImageBlock img(std::string alt, std::string title) {
    ImageBlock b;
    b.alt = std::move(alt);
    b.title = std::move(title);
    return b;
}

// --- scanning ----------------------------------------------------------------------

struct ScanCase {
    // The name is printed when a case fails; kinds lists the expected segments in text order.
    const char* name;
    std::string text;
    std::vector<SegmentKind> kinds;
};

TEST(ScanMarkers, SplitsTextAndMarkersAndLeavesMalformedOnesAsText) {
    // A marker counts only if it is complete and its content fits its kind; otherwise its
    // characters stay ordinary text. In the last case the first "[[LUDRA_" leads nowhere, yet the
    // scan must still find the real marker inside it, so a failed start may not swallow what
    // follows. Empty text gives no segments at all, not one empty one.
    const std::vector<ScanCase> cases = {
        {"plain", "no markers at all", {SegmentKind::Text}},
        {"code", "See [[LUDRA_CODE_BLOCK_0]] here", {SegmentKind::Text, SegmentKind::Code, SegmentKind::Text}},
        {"adjacent", "[[LUDRA_IMAGE_1]][[LUDRA_IMGCAP:cap]]", {SegmentKind::Image, SegmentKind::Caption}},
        {"products", "[[LUDRA_PRODUCTS:W10=]]", {SegmentKind::Products}},
        {"chart", "x[[LUDRA_CHART:e30=]]", {SegmentKind::Text, SegmentKind::Chart}},
        {"non-numeric index", "[[LUDRA_CODE_BLOCK_x]]", {SegmentKind::Text}},
        {"negative index", "[[LUDRA_IMAGE_-1]]", {SegmentKind::Text}},
        {"missing close", "[[LUDRA_CODE_BLOCK_3]", {SegmentKind::Text}},
        {"caption with bracket", "[[LUDRA_IMGCAP:a]b]]", {SegmentKind::Text}},
        {"payload outside alphabet", "[[LUDRA_PRODUCTS:ab*c]]", {SegmentKind::Text}},
        {"unknown marker", "[[LUDRA_OTHER:1]]", {SegmentKind::Text}},
        {"empty text", "", {}},
        {"marker after false start", "[[LUDRA_[[LUDRA_CODE_BLOCK_2]]", {SegmentKind::Text, SegmentKind::Code}},
    };
    for (const auto& c : cases) {
        const auto segs = scan_markers(c.text);
        std::vector<SegmentKind> kinds;
        std::string rebuilt;
        for (const auto& s : segs) {
            kinds.push_back(s.kind);
            // Joining the raw pieces must give back the input byte for byte, so nothing is lost or
            // doubled, whatever the scanner decides about a marker.
            rebuilt += s.raw;
        }
        EXPECT_EQ(kinds, c.kinds) << c.name;
        EXPECT_EQ(rebuilt, c.text) << c.name << ": raw pieces must rebuild the text";
    }
}

TEST(ScanMarkers, DecodesIndicesAndFlagsOverflow) {
    auto segs = scan_markers("[[LUDRA_IMAGE_12]]");
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_TRUE(segs[0].index_valid);
    EXPECT_EQ(segs[0].index, 12u);

    // The digits are well formed but the number is too large to store. The segment stays a code
    // marker with index_valid false, so callers must look at that flag before they use the index.
    segs = scan_markers("[[LUDRA_CODE_BLOCK_99999999999999999999999999]]");
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].kind, SegmentKind::Code);
    EXPECT_FALSE(segs[0].index_valid);

    segs = scan_markers("[[LUDRA_IMGCAP: Source: x ]]");
    ASSERT_EQ(segs.size(), 1u);
    // Caption text is handed over exactly as written, outer spaces included; trimming is left to
    // whoever uses it.
    EXPECT_EQ(segs[0].text, " Source: x ");
}

// --- payloads -------------------------------------------------------------------------

TEST(Products, DecodeAndLines) {
    // Fields may be strings or numbers, and k selects the layout. The entry without k is laid out
    // like a carousel one. The list also holds an entry with nothing to show and one that is not
    // an object.
    const std::string json = R"([
        {"t":"Grinder","p":"¥3,000","c":"  quiet  ","m":"ignored for carousel","r":"4.5","n":"12"},
        {"t":"Kettle","p":"¥5,000","c":"ignored for hero","m":"Shop A","r":4.2,"n":120,"k":"hero"},
        {"t":"Mug","k":"block","c":"ignored","r":"4"},
        {"k":"carousel"},
        "not an object",
        {"p":"¥100"}
    ])";
    const auto items = decode_products(b64(json));
    // Six entries go in and five come out: only the plain string is dropped. The entry that has
    // just a kind is kept here but yields no line below.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[1].k, "hero");
    // Numbers in the JSON are kept as text, so 4.2 and "4.2" end up the same.
    EXPECT_EQ(items[1].r, "4.2");
    EXPECT_EQ(items[1].n, "120");
    // The kind decides which parts appear. Without k the line shows the trimmed c and the rating;
    // "hero" shows m and the rating with its count; "block" shows neither c nor m. Absent parts
    // leave no empty " / " behind, as the last line with only a price shows.
    EXPECT_EQ(product_lines(items),
              "Grinder / ¥3,000 / quiet / ★4.5\n"
              "Kettle / ¥5,000 / Shop A / ★4.2 (120)\n"
              "Mug / ★4\n"
              "¥100");
}

TEST(Products, BadPayloadsGiveAnEmptyList) {
    // The cases fail at different stages: some are not valid base64, others decode but are not
    // valid JSON, and the rest are valid JSON of the wrong shape. All must end in an empty list
    // without an exception.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not base64", "@@@"},
        {"lone trailing character", "W10=W"},
        {"bad padding", "W1==="},
        {"not JSON", b64("{oops")},
        {"object instead of list", b64(R"({"t":"x"})")},
        {"number", b64("42")},
        {"invalid UTF-8 JSON", b64("[\"\xff\xfe\"]")},
        {"empty", ""},
    };
    for (const auto& [name, payload] : cases) {
        EXPECT_TRUE(decode_products(payload).empty()) << name;
    }
}

// The chart's own heading and the names of unnamed series are labels in the
// interface language.
TEST(Charts, TableWithTitleDescriptionAndMissingLabels) {
    // Language state is global to the process. The test starts from a clean state, registers the
    // translations, and resets again at the end so that later tests do not inherit the language.
    reset_i18n_for_tests();
    register_shared_translations();
    // Mixed on purpose: a numeric category, a text among the values, a series without a label and
    // one whose values are null.
    const std::string json = R"({"title":"Sales","description":"per month","cats":["Jan","Feb",3],
        "series":[{"label":"2024","values":[1.0,2.5,"n/a"]},{"values":[3]},{"label":"","values":null}]})";
    for (const auto& [lang, header] : {std::pair{"en", "| Item | 2024 | Value 2 | Value 3 |\n"},
                                       std::pair{"ja", "| 項目 | 2024 | 値2 | 値3 |\n"}}) {
        set_lang_override(lang);
        // Decoded again for each language, so the check covers the labels whether they are chosen
        // while decoding or while building the table.
        const auto chart = decode_chart(b64(json));
        ASSERT_TRUE(chart);
        // There is one row per category and one column per series. A series that is too short
        // leaves empty cells, so 3 appears only in the row for Jan. Unlabelled series are named by
        // position, which is why the second one is "Value 2" and not "Value 1".
        EXPECT_EQ(chart_table(*chart), std::string("Sales\nper month\n\n") + header +
                                           "|---|---|---|---|\n"
                                           "| Jan | 1 | 3 |  |\n"
                                           "| Feb | 2.5 |  |  |\n"
                                           "| 3 | n/a |  |  |")
            << lang;
        // numbers runs parallel to the values: "n/a" keeps its place as an empty entry, so an
        // index still matches its category.
        ASSERT_EQ(chart->series[0].numbers.size(), 3u);
        EXPECT_EQ(chart->series[0].numbers[1], 2.5);
        EXPECT_FALSE(chart->series[0].numbers[2]);
    }
    reset_i18n_for_tests();
}

TEST(Charts, WithoutTitleTheTableStartsAtOnce) {
    reset_i18n_for_tests();
    // No translations are registered after the reset, so the heading comes from the built-in
    // English. The large value also shows that numbers may be printed with an exponent.
    const auto chart = decode_chart(b64(R"({"cats":["a"],"series":[{"label":"v","values":[1e20]}]})"));
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart_table(*chart), "| Item | v |\n|---|---|\n| a | 1e+20 |");  // before any table: English
}

TEST(Charts, BadPayloadsProduceNothing) {
    // A chart needs at least one category and one usable series; without either there is nothing
    // to draw and the decoder returns no value. The truncated case is valid base64, so it reaches
    // the JSON parser and must fail there.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"list", b64("[1,2]")},
        {"no categories", b64(R"({"cats":[],"series":[{"values":[1]}]})")},
        {"no series", b64(R"({"cats":["a"],"series":[]})")},
        {"series not objects", b64(R"({"cats":["a"],"series":[1,2]})")},
        {"cats wrong type", b64(R"({"cats":"a","series":[{"values":[1]}]})")},
        {"garbage", "!!!!"},
        {"truncated JSON", b64(R"({"cats":["a"],"ser)")},
    };
    for (const auto& [name, payload] : cases) EXPECT_FALSE(decode_chart(payload)) << name;
}

// --- images, roles, header pieces ----------------------------------------------------------

TEST(ImageText, MarkAndMarkdownAlt) {
    reset_i18n_for_tests();
    register_shared_translations();
    struct Case {
        ImageBlock block;
        const char* en;
        const char* ja;
        const char* alt;
    };
    // The two functions prefer opposite fields: the mark takes the title and falls back to the alt
    // text, the Markdown alt does the reverse. Blank counts as missing. Line breaks become one
    // space, even "\r\n", and "]" is dropped from the alt text, where it could end the Markdown
    // image label early.
    const Case cases[] = {
        {img("", "Cat"), "[Image: Cat]", "[画像: Cat]", "Cat"},
        {img("", ""), "[Image]", "[画像]", ""},
        {img("alt text", "  "), "[Image: alt text]", "[画像: alt text]", "alt text"},
        {img("a]b\nc", "Line\r\nbreak"), "[Image: Line break]", "[画像: Line break]", "ab c"},
        {img(" both ", "title wins"), "[Image: title wins]", "[画像: title wins]", "both"},
    };
    for (const char* lang : {"en", "ja"}) {
        set_lang_override(lang);
        for (const auto& c : cases) {
            EXPECT_EQ(image_mark(c.block), std::string(lang) == "en" ? c.en : c.ja) << lang;
            // The same expectation for both languages: the alt text holds only the image's own
            // words and no translated label.
            EXPECT_EQ(markdown_alt(c.block), c.alt);
        }
    }
    reset_i18n_for_tests();
}

TEST(RoleLabels, EnglishAndJapaneseAndDisplayRole) {
    reset_i18n_for_tests();
    register_shared_translations();
    struct Case {
        const char* role;
        const char* display;
        const char* en;
        const char* ja;
    };
    // A display role that is not blank wins over the role's own label and is trimmed; a blank one
    // is ignored. A role the table does not know, such as "robot", gets the neutral "Message"
    // label instead of an empty one.
    const Case cases[] = {
        {"user", "", "User", "ユーザー"},
        {"assistant", "", "Claude", "Claude"},
        {"system", "", "System", "システム"},
        {"tool", "", "Tool", "ツール"},
        {"participant", "", "Other User", "他のユーザー"},
        {"robot", "", "Message", "メッセージ"},
        {"participant", " Member A ", "Member A", "Member A"},
        {"user", "   ", "User", "ユーザー"},
    };
    for (const char* lang : {"en", "ja"}) {
        set_lang_override(lang);
        for (const auto& c : cases) {
            MessageRecord m;
            m.role = c.role;
            m.display_role = c.display;
            EXPECT_EQ(role_label(m), std::string(lang) == "en" ? c.en : c.ja) << lang << " " << c.role;
        }
    }
    reset_i18n_for_tests();
}

TEST(RoleLabels, FallBackToEnglishWithoutATable) {
    // No translations are registered here on purpose: labels must still come out in English, not
    // empty.
    reset_i18n_for_tests();
    MessageRecord m;
    m.role = "participant";
    EXPECT_EQ(role_label(m), "Other User");
    // For a temporary conversation the note takes the place of the address, so the address does
    // not appear.
    EXPECT_EQ(address_text("https://x", true), "Secret Mode: cannot reopen");
}

TEST(AddressText, EmptyTemporaryAndPlain) {
    reset_i18n_for_tests();
    EXPECT_EQ(address_text("", false), "");
    // An empty address wins over the temporary flag: with no address there is nothing to explain.
    EXPECT_EQ(address_text("", true), "");
    EXPECT_EQ(address_text("https://claude.ai/chat/1", false), "https://claude.ai/chat/1");
}

TEST(BodyHeader, EnvironmentBeatsSettingsBeatsFallback) {
    test::TempAppEnv env;
    // Clears the variables first, so that the settings file alone decides the first two rounds.
    test::ScopedEnv ts("BODY_INCLUDE_TIMESTAMP", std::nullopt);
    test::ScopedEnv url("BODY_INCLUDE_URL", std::nullopt);
    test::ScopedEnv tags("BODY_INCLUDE_TAGS", std::nullopt);
    // No settings file: the stored defaults (all off) apply.
    auto o = body_header_options();
    EXPECT_FALSE(o.include_timestamp);
    EXPECT_FALSE(o.include_url);
    EXPECT_FALSE(o.include_tags);
    // Written after the first call, so the next one must read the settings anew. The string "on"
    // counts as true just like the boolean.
    test::write_text(env.data_dir() / "settings.json",
                     R"({"BODY_INCLUDE_TIMESTAMP": true, "BODY_INCLUDE_URL": "on", "BODY_INCLUDE_TAGS": false})");
    o = body_header_options();
    EXPECT_TRUE(o.include_timestamp);
    EXPECT_TRUE(o.include_url);
    EXPECT_FALSE(o.include_tags);
    // These override the file in both directions: a true setting is switched off and a false one
    // is switched on. Case and surrounding spaces do not matter. Being declared later, they are
    // undone before the guards above.
    test::ScopedEnv env_ts("BODY_INCLUDE_TIMESTAMP", " Off ");
    test::ScopedEnv env_tags("BODY_INCLUDE_TAGS", "YES");
    o = body_header_options();
    EXPECT_FALSE(o.include_timestamp);
    EXPECT_TRUE(o.include_tags);
}

TEST(EscapeHtml, AmpersandFirstQuotesKept) {
    // If "&" were replaced after "<", the "&lt;" just produced would turn into "&amp;lt;". An
    // entity already in the input is treated as plain text, so its "&" is escaped as well.
    EXPECT_EQ(escape_html("a < b && c > \"d\" 'e' &lt;"), "a &lt; b &amp;&amp; c &gt; \"d\" 'e' &amp;lt;");
    EXPECT_EQ(escape_html(""), "");
}

TEST(Base64, RoundTripAndStrictness) {
    // Lengths 0 to 6 go through every remainder of three, and so through no, one and two padding
    // characters.
    for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x10"}) {
        const auto enc = base64_encode(s);
        EXPECT_EQ(base64_decode(enc), s);
        // The size is worked out from the encoded text and has to leave out the padding: "Zg=="
        // stands for one byte.
        EXPECT_EQ(base64_decoded_size(enc), s.size());
    }
    EXPECT_EQ(base64_decode("Zm9vYg"), "foob");  // padding optional
    // Whitespace is refused rather than skipped.
    EXPECT_FALSE(base64_decode("Zm9v YmFy"));
    // A lone character after a full group of four holds only six bits, too few for a byte.
    EXPECT_FALSE(base64_decode("Zm9vY"));
    // Padding may only come at the end, so data after "=" is an error.
    EXPECT_FALSE(base64_decode("Zg=a"));
    EXPECT_FALSE(base64_decode("Zg==="));
}

TEST(Fixture, MarkersInGeneratedConversationsAllResolve) {
    const auto conv = test::make_conversation({.messages = 60, .seed = 7});
    ASSERT_EQ(conv.size(), 60u);
    int products = 0, charts = 0, images = 0, codes = 0, participants = 0;
    for (const auto& m : conv) {
        if (m.role == "participant") ++participants;
        // Only markers that lead to something usable are counted: a payload must decode to
        // content, and an index must lie within the blocks of its own message, since indices start
        // anew in each message. A comparison adds 1 or 0 to its counter.
        for (const auto& seg : scan_markers(m.text)) {
            switch (seg.kind) {
                case SegmentKind::Products: products += !decode_products(seg.text).empty(); break;
                case SegmentKind::Chart: charts += decode_chart(seg.text).has_value(); break;
                case SegmentKind::Image: images += seg.index < m.image_blocks.size(); break;
                case SegmentKind::Code: codes += seg.index < m.code_blocks.size(); break;
                default: break;
            }
        }
    }
    // One usable marker of each kind is enough here; this makes sure that tests built on the
    // generated conversations really meet all of them.
    EXPECT_GT(products, 0);
    EXPECT_GT(charts, 0);
    EXPECT_GT(images, 0);
    EXPECT_GT(codes, 0);
    EXPECT_GT(participants, 0);
    // Same seed, same conversation.
    EXPECT_EQ(test::conversation_json(conv), test::conversation_json(test::make_conversation({.messages = 60, .seed = 7})));
}

}  // namespace
}  // namespace ludra

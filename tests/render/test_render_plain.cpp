// SPDX-License-Identifier: MIT
// The text and Markdown renderers: marker replacement, body header, role
// heads, shopping links and table re-alignment.
#include "core/base/base64.hpp"
#include "core/i18n/i18n.hpp"
#include "core/render/renderers.hpp"
#include "core/render/text_tables.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ludra {
namespace {

// Builds small messages in memory, renders them as plain text and as Markdown, and compares the
// results with exact strings. The RenderPlain fixture fixes the language and turns the header
// switches off, so text_body and md_body can check a known head, cut it away and return just the
// message body. Tests that need header lines set the same switches again in their own scope. The
// realign_tables and display_width tests call those functions directly, without the fixture. A
// last test feeds seeded random texts to both renderers and to realign_tables, and checks line
// endings and line counts instead of exact output.
MessageRecord msg(std::string role, std::string text) {
    MessageRecord m;
    m.role = std::move(role);
    m.text = std::move(text);
    return m;
}

// Fields after the title default to empty, so a case names just what it is about. Four
// neighbouring parameters are strings, so position matters: a data URI needs an explicit empty src
// before it.
ImageBlock image(std::string alt, std::string title, std::string src = "", std::string data_uri = "",
                 bool inline_ = false) {
    ImageBlock b;
    b.alt = std::move(alt);
    b.title = std::move(title);
    b.src = std::move(src);
    b.data_uri = std::move(data_uri);
    b.inline_ = inline_;
    return b;
}

// Members are constructed before SetUp and destroyed in reverse order after TearDown, so the
// temporary environment comes first and outlives the three switch overrides.
class RenderPlain : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first so that language state left by an earlier test cannot decide the
        // labels. Expected strings assume English unless a test overrides the language again.
        reset_i18n_for_tests();
        register_shared_translations();
        set_lang_override("en");
    }
    void TearDown() override { reset_i18n_for_tests(); }

    // Body text of the single message (between the head and the end).
    std::string text_body(const MessageRecord& m) {
        MessageList list{m};
        RenderArgs args{"T", "", "", &list, std::nullopt, false};
        const std::string doc = render_text(args);
        // With the switches off, nothing but a blank line stands between the title and the first
        // message head.
        const std::string head = "T\n\n[1] " + role_label_of(m) + "\n";
        EXPECT_EQ(doc.substr(0, head.size()), head);
        // Drops the head and the one newline that ends the document. For the body "hi" from a
        // user, the head is 12 characters and the document 15, so 15 - 12 - 1 = 2 characters
        // remain.
        return doc.substr(head.size(), doc.size() - head.size() - 1);
    }
    std::string md_body(const MessageRecord& m) {
        MessageList list{m};
        RenderArgs args{"T", "", "", &list, std::nullopt, false};
        const std::string doc = render_markdown(args);
        // The third newline after the title closes the header block, which is empty here; with a
        // switch on, the quoted header lines would stand before it.
        const std::string head = "# T\n\n\n---\n\n### 1. " + role_label_of(m) + "\n\n";
        EXPECT_EQ(doc.substr(0, head.size()), head);
        return doc.substr(head.size(), doc.size() - head.size() - 1);
    }
    static std::string role_label_of(const MessageRecord& m) {
        // Knows the labels of two roles only: without a display_role, anything but "assistant" is
        // expected to be "User". A message with another role must set display_role before it goes
        // through text_body or md_body.
        return m.display_role.empty() ? (m.role == "assistant" ? "Claude" : "User") : m.display_role;
    }

    test::TempAppEnv env;
    // Off by default, because the body helpers compare against a head without header lines.
    test::ScopedEnv ts{"BODY_INCLUDE_TIMESTAMP", "0"};
    test::ScopedEnv url{"BODY_INCLUDE_URL", "0"};
    test::ScopedEnv tags{"BODY_INCLUDE_TAGS", "0"};
};

TEST_F(RenderPlain, MarkersInBothFormats) {
    struct Case {
        const char* name;
        MessageRecord m;
        std::string text, md;
    };
    // Each case holds its own copy of the message, so a block below can change its message and
    // reuse it for the next case.
    std::vector<Case> cases;
    {
        // The marker stands in the middle of a line, so the opening fence is moved to a new line
        // while the space after "See" stays.
        MessageRecord m = msg("user", "See [[LUDRA_CODE_BLOCK_0]]");
        m.code_blocks = {{"x = 1", "python"}};
        cases.push_back({"code block: fenced with its language in both", m, "See \n```python\nx = 1\n```",
                         "See \n```python\nx = 1\n```"});
        MessageRecord ticks = msg("user", "[[LUDRA_CODE_BLOCK_0]]");
        // The longest backtick run in the code is three, so the fence takes four. The code already
        // ends in a newline, and no second one is added before the closing fence.
        ticks.code_blocks = {{"a ``` b\n", ""}};
        cases.push_back({"fence longer than any backtick run", ticks, "````\na ``` b\n````", "````\na ``` b\n````"});
        // An empty block list keeps the marker as literal text, unlike a bad index into a filled
        // list, which removes it.
        m.code_blocks.clear();
        cases.push_back({"no code blocks: marker kept", m, "See [[LUDRA_CODE_BLOCK_0]]", "See [[LUDRA_CODE_BLOCK_0]]"});
    }
    {
        // Index 5 is past the two blocks, and the second number does not fit in 64 bits. Both
        // markers must disappear without an exception or a wrapped index.
        MessageRecord m = msg("user", "a[[LUDRA_CODE_BLOCK_5]]b[[LUDRA_CODE_BLOCK_99999999999999999999999]]c");
        m.code_blocks = {{"one", ""}, {"two", ""}};
        cases.push_back({"out of range and overflowing index vanish", m, "abc", "abc"});
    }
    {
        MessageRecord m = msg("user", "[[LUDRA_IMAGE_0]]|[[LUDRA_IMAGE_1]]|[[LUDRA_IMAGE_2]]|[[LUDRA_IMAGE_3]]|[[LUDRA_IMAGE_7]]");
        // The title wins over the alt text, which is the fallback. A plain src becomes a Markdown
        // link, but an inline image or one with a data URI gets just its label. Index 7 is past
        // the four blocks and leaves nothing after the last bar.
        m.image_blocks = {image("", "Cat"), image("", "", "a.png"), image("shop", "", "https://x/t.png", "", true),
                          image("alt]x", "t", "", "data:image/png;base64,AAAA")};
        cases.push_back({"images", m, "[Image: Cat]|[Image]|[Image: shop]|[Image: t]|",
                         "[Image: Cat]|[Image](a.png)|[Image: shop]|[Image: t]|"});
    }
    {
        MessageRecord m = msg("user", "x [[LUDRA_IMAGE_0]] y");
        cases.push_back({"no image blocks: marker kept", m, "x [[LUDRA_IMAGE_0]] y", "x [[LUDRA_IMAGE_0]] y"});
    }
    {
        // Padding inside a caption is trimmed before the asterisks go on. A caption of spaces
        // alone yields nothing, not even an empty pair of asterisks.
        MessageRecord m = msg("user", "pic\n[[LUDRA_IMGCAP:  Source: a.com  ]]\n[[LUDRA_IMGCAP:   ]]end");
        cases.push_back({"captions", m, "pic\n*Source: a.com*\nend", "pic\n*Source: a.com*\nend"});
    }
    {
        const std::string p = base64_encode(R"([{"t":"Mill","p":"¥1","c":"good","r":"4"}])");
        // Fields are joined with slashes, and the rating gets a star. The payload "!!" is not
        // base64, so its marker stays visible, while the last marker is removed.
        MessageRecord m = msg("assistant", "Top\n[[LUDRA_PRODUCTS:" + p + "]]\n[[LUDRA_PRODUCTS:!!]]x[[LUDRA_PRODUCTS:e30=]]");
        cases.push_back({"products", m, "Top\nMill / ¥1 / good / ★4\n[[LUDRA_PRODUCTS:!!]]x",
                         "Top\nMill / ¥1 / good / ★4\n[[LUDRA_PRODUCTS:!!]]x"});
    }
    {
        // Categories become rows and each series becomes a column. The second series has one value
        // for two categories, so the cell in row B is blank. The text form pads its columns; the
        // Markdown form stays compact.
        const std::string c = base64_encode(R"({"cats":["A","B"],"series":[{"values":[1,2]},{"values":[3.5]}]})");
        MessageRecord m = msg("assistant", "[[LUDRA_CHART:" + c + "]]\n[[LUDRA_CHART:W10=]]");
        cases.push_back({"chart", m,
                         "| Item | Value 1 | Value 2 |\n| ---- | ------- | ------- |\n| A    | 1       | 3.5     |\n"
                         "| B    | 2       |         |",
                         "| Item | Value 1 | Value 2 |\n|---|---|---|\n| A | 1 | 3.5 |\n| B | 2 |  |"});
    }
    {
        // The body is trivial here: the real check is the head, where "Member A" must replace the
        // label of the role.
        MessageRecord m = msg("participant", "hi");
        m.display_role = "Member A";
        cases.push_back({"display role", m, "hi", "hi"});
    }
    {
        // A link shrinks to its label in text when it is a web address with ibp=oshop in the
        // query. The second link has another ibp value and the third another scheme, so both stay.
        // Markdown keeps the whole message unchanged.
        MessageRecord m = msg("user", "Buy [Mill](https://www.google.com/search?q=mill&ibp=oshop&prds=1) or "
                                      "[Docs](https://example.com/?ibp=x) or [ftp](ftp://h/?ibp=oshop)");
        cases.push_back({"shopping links in text only", m,
                         "Buy Mill or [Docs](https://example.com/?ibp=x) or [ftp](ftp://h/?ibp=oshop)", m.text});
    }
    for (const auto& c : cases) {
        // Both helpers also check the document head, so each case covers the role label along with
        // the body.
        EXPECT_EQ(text_body(c.m), c.text) << c.name;
        EXPECT_EQ(md_body(c.m), c.md) << c.name;
    }
}

TEST_F(RenderPlain, WholeDocumentsWithHeader) {
    // These shadow the fixture's "0" values, and they use three spellings that must all count as
    // on.
    test::ScopedEnv ts_on("BODY_INCLUDE_TIMESTAMP", "1");
    test::ScopedEnv url_on("BODY_INCLUDE_URL", "true");
    test::ScopedEnv tags_on("BODY_INCLUDE_TAGS", "yes");
    // An unknown role such as "robot" gets the general label "Message". Trailing whitespace inside
    // the document is kept and two newlines follow each message, so "Hello  \n" ends in three. At
    // the very end, whitespace is cut down to a single newline.
    MessageList list{msg("user", "Hello  \n"), msg("assistant", "Hi!\n\n"), msg("robot", "beep"),
                     msg("system", "s"), msg("tool", "t\n\n\n   ")};
    // The timestamp and tag string are printed as given, with no parsing or reformatting.
    RenderArgs args{"My title", "https://claude.ai/chat/1", "2025-03-04 14:05:09", &list, "[a][b]", false};
    EXPECT_EQ(render_text(args),
              "My title\n"
              "Saved at: 2025-03-04 14:05:09\n"
              "URL: https://claude.ai/chat/1\n"
              "Tags: [a][b]\n"
              "\n"
              "[1] User\nHello  \n\n\n"
              "[2] Claude\nHi!\n\n\n\n"
              "[3] Message\nbeep\n\n"
              "[4] System\ns\n\n"
              "[5] Tool\nt\n");
    EXPECT_EQ(render_markdown(args),
              "# My title\n\n"
              "> Saved at: 2025-03-04 14:05:09\n"
              "> URL: https://claude.ai/chat/1\n"
              "> Tags: [a][b]\n"
              "\n"
              "---\n\n### 1. User\n\nHello  \n\n\n"
              "---\n\n### 2. Claude\n\nHi!\n\n\n\n"
              "---\n\n### 3. Message\n\nbeep\n\n"
              "---\n\n### 4. System\n\ns\n\n"
              "---\n\n### 5. Tool\n\nt\n");
}

TEST_F(RenderPlain, HeaderLinesFollowTheirSwitches) {
    MessageList list{msg("user", "x")};
    struct Case {
        const char* ts;
        const char* url;
        const char* tags;
        std::string page_url;
        bool temporary;
        std::optional<std::string> tag_string;
        std::string text_head, md_head;
    };
    // The URL line appears even for an empty address once its switch is on, and a temporary chat
    // shows a fixed phrase in place of its address. Tags need more than the switch: an absent or
    // blank tag string writes no line.
    const std::vector<Case> cases = {
        {"0", "0", "0", "u", false, "[a]", "T\n\n", "# T\n\n\n"},
        {"0", "1", "0", "", false, std::nullopt, "T\nURL: \n\n", "# T\n\n> URL: \n\n"},
        {"0", "1", "0", "https://claude.ai/new", true, std::nullopt, "T\nURL: Secret Mode: cannot reopen\n\n",
         "# T\n\n> URL: Secret Mode: cannot reopen\n\n"},
        {"0", "0", "1", "u", false, "   ", "T\n\n", "# T\n\n\n"},
        {"0", "0", "1", "u", false, std::nullopt, "T\n\n", "# T\n\n\n"},
        {"1", "0", "0", "u", false, std::nullopt, "T\nSaved at: 2025\n\n", "# T\n\n> Saved at: 2025\n\n"},
    };
    for (const auto& c : cases) {
        // These overrides end with each pass of the loop, so one row's switches do not carry over
        // to the next.
        test::ScopedEnv a("BODY_INCLUDE_TIMESTAMP", c.ts);
        test::ScopedEnv b("BODY_INCLUDE_URL", c.url);
        test::ScopedEnv d("BODY_INCLUDE_TAGS", c.tags);
        // The timestamp is passed in every row, so its switch alone decides whether the line
        // appears.
        RenderArgs args{"T", c.page_url, "2025", &list, c.tag_string, c.temporary};
        EXPECT_EQ(render_text(args), c.text_head + "[1] User\nx\n") << c.text_head;
        EXPECT_EQ(render_markdown(args), c.md_head + "---\n\n### 1. User\n\nx\n") << c.md_head;
    }
}

TEST_F(RenderPlain, JapaneseLabels) {
    set_lang_override("ja");
    test::ScopedEnv ts_on("BODY_INCLUDE_TIMESTAMP", "1");
    test::ScopedEnv url_on("BODY_INCLUDE_URL", "1");
    MessageList list{msg("user", "こんにちは"), msg("assistant", "はい")};
    // The chat is marked temporary, but its address is empty, and the empty address wins: the line
    // stays "URL: " without the phrase for temporary chats.
    RenderArgs args{"題", "", "2025-01-01 00:00:00", &list, std::nullopt, true};
    EXPECT_EQ(render_text(args), "題\n保存日時: 2025-01-01 00:00:00\nURL: \n\n[1] ユーザー\nこんにちは\n\n[2] Claude\nはい\n");
}

// Every label a text or Markdown file writes comes from the translations:
// image marks, the link text of an image without one, chart headings and the
// label of an unknown role.
TEST_F(RenderPlain, LabelsFollowTheLanguage) {
    MessageRecord m = msg("user", "[[LUDRA_IMAGE_0]] [[LUDRA_IMAGE_1]] [[LUDRA_IMAGE_2]]\n[[LUDRA_CHART:" +
                                      base64_encode(R"({"cats":["A"],"series":[{"values":[1]}]})") + "]]");
    // One image has a title, one has nothing and one has just an address. The last becomes a
    // Markdown link whose text is the translated word for an image.
    m.image_blocks = {image("", "photo.png"), image("", ""), image("", "", "https://x/a.png")};
    MessageList list{m, msg("bot", "hi")};
    RenderArgs args{"T", "", "", &list, std::nullopt, false};
    struct Case {
        const char* lang;
        std::string text, md;
    } cases[] = {
        {"en",
         "T\n\n[1] User\n[Image: photo.png] [Image] [Image]\n| Item | Value 1 |\n| ---- | ------- |\n| A    | 1       |\n\n"
         "[2] Message\nhi\n",
         "# T\n\n\n---\n\n### 1. User\n\n[Image: photo.png] [Image] [Image](https://x/a.png)\n| Item | Value 1 |\n"
         "|---|---|\n| A | 1 |\n\n---\n\n### 2. Message\n\nhi\n"},
        {"ja",
         "T\n\n[1] ユーザー\n[画像: photo.png] [画像] [画像]\n| 項目 | 値1 |\n| ---- | --- |\n| A    | 1   |\n\n"
         "[2] メッセージ\nhi\n",
         "# T\n\n\n---\n\n### 1. ユーザー\n\n[画像: photo.png] [画像] [画像](https://x/a.png)\n| 項目 | 値1 |\n"
         "|---|---|\n| A | 1 |\n\n---\n\n### 2. メッセージ\n\nhi\n"},
    };
    for (const auto& c : cases) {
        // The arguments are built once, before the loop, so labels must be looked up during
        // rendering for the second language to take effect.
        set_lang_override(c.lang);
        EXPECT_EQ(render_text(args), c.text) << c.lang;
        EXPECT_EQ(render_markdown(args), c.md) << c.lang;
    }
}

TEST_F(RenderPlain, LongHeads) {
    MessageList list{msg("user", "a"), msg("assistant", "b")};
    RenderArgs args{"T", "", "", &list, std::nullopt, false};
    EXPECT_EQ(render_text(args, TextHeadStyle::Long), "T\n\n----- 1. User -----\na\n\n----- 2. Claude -----\nb\n");
    // Calling without a style must equal Short, which pins the default argument.
    EXPECT_EQ(render_text(args, TextHeadStyle::Short), render_text(args));
}

TEST_F(RenderPlain, NoMessages) {
    // A null message list is valid input. The blank lines that normally follow the title are
    // trimmed too, leaving the title and one newline.
    RenderArgs args{"T", "", "", nullptr, std::nullopt, false};
    EXPECT_EQ(render_text(args), "T\n");
    EXPECT_EQ(render_markdown(args), "# T\n");
}

// --- table re-alignment ------------------------------------------------------------------------

TEST(RealignTables, Cases) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Columns are at least three wide: "名前" takes four, so its rule has four dashes, while "b" is
    // padded to three. A rewritten table loses its indentation and alignment colons; short rows
    // gain empty cells and long rows lose the extra ones. A single column, or a separator with a
    // different cell count, leaves the lines untouched.
    const std::vector<Case> cases = {
        {"wide header cell", "| 名前 | b |\n|---|---|\n| x | 1 |",
         "| 名前 | b   |\n| ---- | --- |\n| x    | 1   |"},
        {"one header cell stays", "| a |\n|---|\n| b |", "| a |\n|---|\n| b |"},
        {"cell count differs from separator", "| a | b |\n|---|---|---|\n| 1 | 2 |",
         "| a | b |\n|---|---|---|\n| 1 | 2 |"},
        {"short and long rows", "|a|b|c|\n|:-|:-:|-:|\n|1|\n|1|2|3|4|",
         "| a   | b   | c   |\n| --- | --- | --- |\n| 1   |     |     |\n| 1   | 2   | 3   |"},
        {"escaped pipe", "| a\\|b | c |\n| --- | --- |", "| a|b | c   |\n| --- | --- |"},
        {"indented table and text around", "before\n  | k | v |\n  |---|---|\n  | 😀 | … |\nafter | x |",
         "before\n| k   | v   |\n| --- | --- |\n| 😀  | …  |\nafter | x |"},
        {"table ends at first non-row", "| a | b |\n|---|---|\n| 1 | 2 |\ntext\n| 3 | 4 |",
         "| a   | b   |\n| --- | --- |\n| 1   | 2   |\ntext\n| 3 | 4 |"},
        {"separator without outer pipes", "| a | b |\n--- | ---", "| a   | b   |\n| --- | --- |"},
        {"no separator", "| a | b |\n| 1 | 2 |", "| a | b |\n| 1 | 2 |"},
        {"separator needs dashes", "| a | b |\n|:|:|", "| a | b |\n|:|:|"},
        {"control characters count zero", "| a\x01 | b |\n|---|---|", "| a\x01   | b   |\n| --- | --- |"},
        {"no pipes", "plain\ntext", "plain\ntext"},
        {"last line without newline kept", "x\n", "x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(realign_tables(c.in), c.out) << c.name;
}

// Counts display columns rather than bytes: "名前" is six bytes in UTF-8 but takes four columns.
// Table padding relies on this measure to line up mixed scripts.
TEST(DisplayWidth, EastAsianWidth) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("名前"), 4u);
    EXPECT_EQ(display_width("ｱ"), 1u);     // half-width katakana: narrow
    EXPECT_EQ(display_width("Ａ"), 2u);     // full-width Latin
    EXPECT_EQ(display_width("…°"), 4u);    // ambiguous counts 2
    EXPECT_EQ(display_width("é"), 2u);     // Latin-1 letters are ambiguous too
    EXPECT_EQ(display_width("ā"), 2u);
    EXPECT_EQ(display_width("ŵ"), 1u);     // neutral
    EXPECT_EQ(display_width("\t\x7f"), 0u);
}

}  // namespace
}  // namespace ludra

namespace ludra {
namespace {

// Random texts built from marker fragments, table pieces, multi-byte and
// invalid UTF-8: every renderer finishes with a well-formed document.
TEST(RenderPlainHostile, RandomTextsNeverBreakTheRenderers) {
    test::TempAppEnv env;
    // Header switches from the environment: no settings file read per render.
    test::ScopedEnv ts("BODY_INCLUDE_TIMESTAMP", "1");
    test::ScopedEnv url("BODY_INCLUDE_URL", "1");
    test::ScopedEnv tags("BODY_INCLUDE_TAGS", "1");
    // Fragments can join into whole markers, such as "[[LUDRA_", "CODE_BLOCK_", "0" and "]]", or
    // stop halfway. The byte 0xff and the cut-off three-byte sequence make the text invalid UTF-8.
    const std::vector<std::string> pieces = {
        "[[LUDRA_", "CODE_BLOCK_", "IMAGE_", "IMGCAP:", "PRODUCTS:", "CHART:", "]]", "]", "[", "0", "1",
        "99999999999999999999999", "-1", "W10=", "e30=", "=", "+/", "|", "\\|", " | ", "---", ":--", "\n", "\r\n",
        " ", "名前", "😀", "\xff", "\xe3\x81", "(", ")", "https://x?ibp=oshop", "](", "![", "a",
    };
    // A fixed seed makes every run build the same texts, so a failure can be repeated. It must not
    // be zero, because this xorshift generator would then return zero forever.
    std::uint32_t state = 12345;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int round = 0; round < 3000; ++round) {
        MessageRecord m;
        m.role = round % 3 ? "assistant" : "user";
        // Gives 0 to 39 pieces, so empty texts occur as well.
        const int n = static_cast<int>(next() % 40);
        for (int i = 0; i < n; ++i) m.text += pieces[next() % pieces.size()];
        if (round % 2) m.code_blocks = {{"body", "py"}};
        // Rounds with remainder 1 modulo 4 are odd, so images always come together with a code
        // block. Even rounds have neither, which exercises the markers against empty lists.
        if (round % 4 == 1) m.image_blocks = {ImageBlock{}};
        MessageList list{m};
        // The same random text also serves as title, address and tag string, so the header code
        // meets the broken input too.
        RenderArgs args{m.text, m.text, "", &list, m.text, round % 5 == 0};
        const std::string text = render_text(args);
        const std::string md = render_markdown(args);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        ASSERT_EQ(md.back(), '\n');
        // Re-alignment rewrites lines but never adds or drops one.
        const std::string aligned = realign_tables(m.text);
        ASSERT_EQ(std::count(aligned.begin(), aligned.end(), '\n'), std::count(m.text.begin(), m.text.end(), '\n'))
            << m.text;
    }
}

}  // namespace
}  // namespace ludra

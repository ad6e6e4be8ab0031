// SPDX-License-Identifier: MIT
// Artifacts, headings, code fences and message times in the text and
// Markdown files.
#include "core/i18n/i18n.hpp"
#include "core/render/artifacts.hpp"
#include "core/render/message_time.hpp"
#include "core/render/renderers.hpp"
#include "tests/support/text_checks.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace ludra {
namespace {

using test::has;

// A message in the shape the extension sends an artifact: a bold label line
// naming it, then its marker.
MessageRecord artifact_message(CodeBlock block, const std::string& label) {
    MessageRecord m;
    m.role = "assistant";
    // The label brings its own line breaks, because the marker follows it directly. An empty label
    // leaves the marker alone in its paragraph, which is the case of an artifact without a label
    // line.
    m.text = "Here it is.\n\n" + label + "[[LUDRA_CODE_BLOCK_0]]\n\nAnything else?";
    // The number in the marker is the index into code_blocks, so with a single block the text has
    // to say 0.
    m.code_blocks = {std::move(block)};
    return m;
}

// All five parameters are strings, so swapped arguments still compile; the order is body,
// language, title, kind, media type.
CodeBlock artifact(std::string body, std::string lang, std::string title, std::string kind, std::string type) {
    return CodeBlock{std::move(body), std::move(lang), std::move(title), std::move(kind), std::move(type)};
}

// Pins the interface language and the environment switches before each test, so that the literal
// heads and labels expected below don't depend on the machine running them.
class RenderDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        reset_i18n_for_tests();
        register_shared_translations();
        set_lang_override("en");
    }
    void TearDown() override { reset_i18n_for_tests(); }

    // RenderArgs holds a pointer to the list, not a copy. A temporary such as MessageList{m} is
    // still fine as an argument, since it lives until the full expression with the call ends.
    std::string text_of(const MessageList& list) { return render_text(RenderArgs{"T", "", "", &list, std::nullopt, false}); }
    std::string md_of(const MessageList& list) { return render_markdown(RenderArgs{"T", "", "", &list, std::nullopt, false}); }

    test::TempAppEnv env;
    test::ScopedEnv ts{"BODY_INCLUDE_TIMESTAMP", "0"};
    test::ScopedEnv url{"BODY_INCLUDE_URL", "0"};
    // Given no value rather than "0", so the "off by default" check exercises the default itself
    // and not an explicit switch-off.
    test::ScopedEnv time{"BODY_INCLUDE_MESSAGE_TIME", std::nullopt};
};

TEST(ArtifactShape, KindAndMediaTypeDecide) {
    struct Case {
        const char* kind;
        const char* type;
        ArtifactShape shape;
        bool page;
    };
    // Kind is looked at before media type: "code" with text/markdown is still Code. With an empty
    // kind the type decides, compared without regard to case or to parameters such as ";
    // charset=utf-8". An HTML page has the shape Code as well, so only the separate page flag
    // tells it from other code.
    const Case cases[] = {
        {"document", "text/markdown", ArtifactShape::MarkdownDocument, false},
        {"document", "text/plain", ArtifactShape::TextDocument, false},
        {"document", "", ArtifactShape::MarkdownDocument, false},  // an old artifact without a type
        {"", "text/markdown", ArtifactShape::MarkdownDocument, false},
        {"", "Text/Plain; charset=utf-8", ArtifactShape::TextDocument, false},
        {"code", "text/markdown", ArtifactShape::Code, false},
        {"code", "application/vnd.ant.code", ArtifactShape::Code, false},
        {"code", "text/html", ArtifactShape::Code, true},
        {"", "text/html", ArtifactShape::Code, true},
        {"code", "image/svg+xml", ArtifactShape::Code, false},
        {"", "", ArtifactShape::Code, false},  // an ordinary code block
    };
    for (const auto& c : cases) {
        const CodeBlock b = artifact("x", "", "t", c.kind, c.type);
        EXPECT_EQ(artifact_shape(b), c.shape) << c.kind << " " << c.type;
        EXPECT_EQ(is_html_page_artifact(b), c.page) << c.kind << " " << c.type;
    }
}

TEST(ArtifactLabel, TakenOnlyWhenItNamesTheArtifact) {
    const CodeBlock b = artifact("x", "", "Story", "document", "text/markdown");
    struct Case {
        std::string before;
        std::optional<std::string> label;
        std::string rest;
    };
    // A label counts only if it is the last line with text, is one bold run from end to end and
    // contains the title. "**a** Story **b**" starts and ends with asterisks and has the title in
    // it, yet is refused because it is two runs. On a match the label comes back without its
    // asterisks and the blank lines after it go too.
    const Case cases[] = {
        {"Intro.\n\n**Artifact: Story**\n\n", "Artifact: Story", "Intro.\n\n"},
        {"**アーティファクト更新: Story**\n", "アーティファクト更新: Story", ""},
        {"Intro.\n\n**Something else**\n\n", std::nullopt, "Intro.\n\n**Something else**\n\n"},
        {"**Story** and more\n\n", std::nullopt, "**Story** and more\n\n"},
        {"**a** Story **b**\n", std::nullopt, "**a** Story **b**\n"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // take_artifact_label cuts the label out of the string it is given, so each row works on a
        // copy; without a match that string must stay as it was.
        std::string before = c.before;
        EXPECT_EQ(take_artifact_label(before, b), c.label) << c.before;
        EXPECT_EQ(before, c.rest) << c.before;
    }
}

TEST_F(RenderDocuments, DocumentsAreTextUnderTheirTitleCodeStaysFenced) {
    // Ends with a line break while the marker is followed by a blank line, so the expected text
    // also checks that these don't add up to extra blank lines.
    const std::string recipe = "# Miso salmon\n\nServes **two**.\n\n- miso\n- mirin\n";
    MessageList list{artifact_message(artifact(recipe, "markdown", "Miso salmon", "document", "text/markdown"),
                                      "**Artifact: Miso salmon**\n\n")};
    const std::string md = md_of(list);
    // The document is Markdown of the file, its heading below the message head.
    EXPECT_TRUE(has(md, "**Artifact: Miso salmon**\n\n#### Miso salmon\n\nServes **two**.\n\n- miso\n- mirin\n\nAnything else?"))
        << md;
    EXPECT_FALSE(has(md, "```"));
    const std::string txt = text_of(list);
    // The text file keeps the single "#", as headings are moved down only in the Markdown file.
    EXPECT_TRUE(has(txt, "**Artifact: Miso salmon**\n\n# Miso salmon\n\nServes **two**.")) << txt;
    EXPECT_FALSE(has(txt, "```"));

    // Without a label line the title goes in as one.
    MessageList bare{artifact_message(artifact("Once upon a time.\nThe end.", "", "Tale", "document", "text/plain"), "")};
    EXPECT_TRUE(has(md_of(bare), "Here it is.\n\n**Tale**\n\nOnce upon a time.\nThe end.\n\nAnything else?")) << md_of(bare);
    EXPECT_TRUE(has(text_of(bare), "Here it is.\n\n**Tale**\n\nOnce upon a time.\nThe end.\n\nAnything else?"));

    // A code artifact stays a code block with its label.
    MessageList code{artifact_message(artifact("# a comment\nx = 1", "python", "calc.py", "code", "application/vnd.ant.code"),
                                      "**Artifact: calc.py**\n\n")};
    // "# a comment" must not turn into "#### a comment": the heading shift has to leave the body
    // of a code artifact alone.
    EXPECT_TRUE(has(md_of(code), "**Artifact: calc.py**\n\n```python\n# a comment\nx = 1\n```\n\nAnything else?")) << md_of(code);
    EXPECT_TRUE(has(text_of(code), "**Artifact: calc.py**\n\n```python\n# a comment\nx = 1\n```\n\nAnything else?"));
}

// In the text file a "# comment" of code sits inside a fence and a table in
// code keeps its spacing; tables outside code are still re-aligned.
TEST_F(RenderDocuments, TextFilesFenceCodeWithItsLanguage) {
    MessageRecord m;
    m.role = "assistant";
    m.text = "Run:\n[[LUDRA_CODE_BLOCK_0]]\nthen\n\n|a|b|\n|-|-|\n|1|2|\n[[LUDRA_CODE_BLOCK_1]]";
    // Only body and language are given. Kind and type stay empty, which makes these ordinary code
    // blocks.
    m.code_blocks = {{"# install first\npip install x", "bash"}, {"|x|y|\n|-|-|", ""}};
    const std::string txt = text_of(MessageList{m});
    EXPECT_TRUE(has(txt, "Run:\n```bash\n# install first\npip install x\n```\nthen\n")) << txt;
    // Columns are padded to at least three characters, the width of "---", so "a" becomes "a" plus
    // two spaces.
    EXPECT_TRUE(has(txt, "| a   | b   |\n| --- | --- |\n| 1   | 2   |")) << txt;
    // A block without a language gets a bare fence.
    EXPECT_TRUE(has(txt, "```\n|x|y|\n|-|-|\n```")) << txt;
}

TEST(ShiftHeadings, BelowTheMessageHeadOutsideCode) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Levels go up by three and stop at six: "# A" becomes level 4, while "### C" and "###### F"
    // both end at 6. Underlined headings are rewritten with hashes, "=" as level 1 and "-" as
    // level 2 before the shift, but only below a single line of plain text; otherwise "---" stays
    // a rule.
    const Case cases[] = {
        {"levels", "# A\n## B\n### C\n###### F", "#### A\n##### B\n###### C\n###### F"},
        {"indent and closing hashes", "  ## B ##\ntext", "  ##### B ##\ntext"},
        {"not headings", "#hashtag\n####### seven\n    # indented code", "#hashtag\n####### seven\n    # indented code"},
        {"empty heading", "#\ntext", "####\ntext"},
        {"backtick fence", "```python\n# comment\n```\n# After", "```python\n# comment\n```\n#### After"},
        {"tilde fence and longer close", "~~~\n# in\n~~~~\n# out", "~~~\n# in\n~~~~\n#### out"},
        {"unclosed fence", "```\n# still code", "```\n# still code"},
        {"quote", "> # Quoted\n> > ## Deeper", "> #### Quoted\n> > ##### Deeper"},
        {"setext", "Title\n=====\n\nSub\n---\n\ntext", "#### Title\n\n##### Sub\n\ntext"},
        {"rule after a blank line", "text\n\n---\n\nmore", "text\n\n---\n\nmore"},
        {"rule after a list", "- item\n---", "- item\n---"},
        {"lines of a paragraph", "one\ntwo\n===", "one\ntwo\n==="},
        {"CR LF", "# A\r\ntext\r\n", "#### A\r\ntext\r\n"},
    };
    // Three is the level of the message heads ("### 1. User"), so a top heading in a message lands
    // just below its head.
    for (const auto& c : cases) EXPECT_EQ(shift_markdown_headings(c.in, 3), c.out) << c.name;
}

TEST(MessageTime, ParsesTheSiteTimes) {
    struct Case {
        const char* text;
        std::optional<std::time_t> at;
    };
    // The first rows are one instant in different spellings: 18:15:30 at +09:00 and 04:15:30 at
    // -0500 are both 09:15:30 UTC. Fractions are dropped, and missing seconds count as zero, hence
    // the value 30 lower. Impossible dates are refused rather than rolled over, so 29 February
    // passes for 2024 but not for 2025.
    const Case cases[] = {
        {"2025-03-01T09:15:30.123456Z", 1740820530},
        {"2025-03-01T09:15:30Z", 1740820530},
        {" 2025-03-01t09:15:30z ", 1740820530},
        {"2025-03-01T18:15:30+09:00", 1740820530},
        {"2025-03-01T04:15:30-0500", 1740820530},
        {"2025-03-01 09:15:30", 1740820530},  // no zone: the site's UTC
        {"2025-03-01T09:15Z", 1740820500},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"1740820530", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T09:15:30Zjunk", std::nullopt},
        {"2025-03-01T09:15:30+9", std::nullopt},
        {"2025-13-01T09:15:30Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_message_time(c.text), c.at) << c.text;
    // The offset is converted, not just cut off: 18:15 less nine hours gives 09:15 with a Z.
    EXPECT_EQ(message_time_iso("2025-03-01T18:15:30.5+09:00"), "2025-03-01T09:15:30Z");
    EXPECT_EQ(message_time_iso("not a time"), "");
}

class ZoneFixture {
public:
    // tz_ is initialised before the constructor body runs, so tzset() already reads the new zone.
    // The call is needed because the C library may otherwise go on using the zone it read earlier.
    explicit ZoneFixture(const char* zone) : tz_("TZ", zone) { tzset(); }
    ~ZoneFixture() { tzset(); }  // after the old TZ is back (members go first)

private:
    test::ScopedEnv tz_;
};

TEST_F(RenderDocuments, MessageTimesBesideTheHeadsInLocalTime) {
    MessageRecord q;
    q.role = "user";
    q.text = "Hi";
    q.created_at = "2025-03-01T09:15:30.123Z";
    MessageRecord a;
    a.role = "assistant";
    a.text = "Hello";
    a.created_at = "garbled";
    // Differs from a only in created_at, which puts an unreadable time and an empty one side by
    // side; both must give a plain head.
    MessageRecord b = a;
    b.created_at = "";
    const MessageList list{q, a, b};

    const std::string off_txt = text_of(list);
    // The only "2025" in the list is in the first message's created_at, so finding it would mean
    // that a time was printed.
    EXPECT_FALSE(has(off_txt, "2025")) << "off by default";
    {
        // POSIX zone strings count westwards, so "JST-9" is nine hours ahead of UTC and 09:15
        // shows as 18:15.
        ZoneFixture zone("JST-9");
        test::ScopedEnv on("BODY_INCLUDE_MESSAGE_TIME", "1");
        const std::string txt = text_of(list);
        EXPECT_TRUE(has(txt, "[1] User (2025-03-01 18:15)\nHi")) << txt;
        EXPECT_TRUE(has(txt, "[2] Claude\nHello")) << txt;  // unreadable time: nothing shown
        EXPECT_TRUE(has(txt, "[3] Claude\nHello")) << txt;
        const std::string md = md_of(list);
        EXPECT_TRUE(has(md, "### 1. User (2025-03-01 18:15)\n\nHi")) << md;
        EXPECT_TRUE(has(md, "### 2. Claude\n\nHello"));
        // Called directly because text_of has no parameter for the head style.
        EXPECT_TRUE(has(render_text(RenderArgs{"T", "", "", &list, std::nullopt, false}, TextHeadStyle::Long),
                        "----- 1. User (2025-03-01 18:15) -----"));
    }
    {
        // The same list in a second zone within one process: the hour must follow the current TZ
        // and not one remembered from the block above. The switch is "true" here, so both
        // spellings are covered.
        ZoneFixture zone("UTC0");
        test::ScopedEnv on("BODY_INCLUDE_MESSAGE_TIME", "true");
        EXPECT_TRUE(has(text_of(list), "[1] User (2025-03-01 09:15)"));
    }
}

}  // namespace
}  // namespace ludra

// SPDX-License-Identifier: MIT
// Artifacts in the page (document cards, HTML previews), message times,
// print rules and the contrast of the code language label.
#include "core/render/html/html_render.hpp"
#include "core/render/html/html_styles.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/text_checks.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <regex>

namespace ludra {
namespace {

using test::has;
using test::count;

// Each test builds messages from artifact() and assistant(), renders them with page() and looks
// for exact pieces of markup. main_part() cuts out the conversation, so that text in the head or
// style sheet can neither satisfy nor spoil a check. The renderer takes its style and the time
// switch from environment variables, so a scoped override must be alive while page() runs. The two
// HtmlStyles tests at the end skip the page and read the style sheets directly.
CodeBlock artifact(std::string body, std::string lang, std::string title, std::string kind, std::string type) {
    return CodeBlock{std::move(body), std::move(lang), std::move(title), std::move(kind), std::move(type)};
}

// The order of `code` fixes the numbers the text must use: the first block is reached as
// [[LUDRA_CODE_BLOCK_0]], the second as [[LUDRA_CODE_BLOCK_1]].
MessageRecord assistant(std::string text, std::vector<CodeBlock> code = {}) {
    MessageRecord m;
    m.role = "assistant";
    m.text = std::move(text);
    m.code_blocks = std::move(code);
    return m;
}

std::string main_part(const std::string& page) {
    const auto a = page.find("<main class=\"conversation\">");
    const auto b = page.rfind("</main>");
    // When either tag is missing the whole page is returned, so a failed check can still print
    // what was rendered.
    return a == std::string::npos || b == std::string::npos ? page : page.substr(a, b - a);
}

class HtmlDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        register_shared_translations();
        // The checks compare English words such as "User" and "Preview", so the language is pinned
        // here.
        set_lang_override("en");
    }
    // The override is not tied to the fixture object; left in place, later tests in the same
    // process would inherit English.
    void TearDown() override { set_lang_override(std::nullopt); }

    std::string page(const MessageList& messages) {
        RenderArgs args;
        args.title = "T";
        args.ts = "2024-06-01 12:00:00";
        // RenderArgs keeps only a pointer. The list belongs to the caller and outlives the render,
        // even when a test passes a temporary.
        args.messages = &messages;
        return render_html(args);
    }

    test::TempAppEnv app_;
    // Starts every test with message times unset, whatever the shell exports. A test may set the
    // variable again in an inner scope.
    test::ScopedEnv time_{"BODY_INCLUDE_MESSAGE_TIME", std::nullopt};
};

TEST_F(HtmlDocuments, MarkdownDocumentIsATitledCardOfProse) {
    const std::string recipe = "# Miso salmon\n\nServes *two* & more.\n\n| Item | Amount |\n|---|---|\n| miso | 2 tbsp |\n\n"
                               "1. Whisk\n2. Grill <b>hot</b>\n\n```python\nprint(1)\n```\n";
    // The bold label line carries the same title as the block after it; the checks below expect
    // the two to merge into one card.
    const MessageList messages = {assistant("Here it is.\n\n**Artifact: Miso salmon**\n\n[[LUDRA_CODE_BLOCK_0]]\n\nEnjoy.",
                                            {artifact(recipe, "markdown", "Miso salmon", "document", "text/markdown")})};
    for (const char* style : {"modern", "simple"}) {
        SCOPED_TRACE(style);
        test::ScopedEnv s("HTML_STYLE", style);
        const std::string html = main_part(page(messages));
        // The label line heads the card instead of standing above it.
        EXPECT_TRUE(has(html, "<p>Here it is.</p>\n<div class=\"artifact-doc\"><div class=\"artifact-title\">Artifact: Miso salmon</div>"
                              "<div class=\"artifact-body\"><h1>Miso salmon</h1>")) << html;
        // Catches the label being shown twice, once in the card and once as its own paragraph.
        EXPECT_FALSE(has(html, "<strong>Artifact: Miso salmon</strong>"));
        EXPECT_TRUE(has(html, "<p>Serves <em>two</em> &amp; more.</p>"));
        EXPECT_TRUE(has(html, "<td>miso</td>"));
        // Raw HTML inside a Markdown document is shown as text, not passed through as a tag.
        EXPECT_TRUE(has(html, "<li>Grill &lt;b&gt;hot&lt;/b&gt;</li>"));
        // The two closing tags end the card's body and the card, so the text after the marker
        // stands outside it.
        EXPECT_TRUE(has(html, "</div></div>\n<p>Enjoy.</p>")) << html;
        EXPECT_FALSE(has(html, "language-markdown"));  // no longer a code block of its source
    }
    // The document's own code is highlighted like any other.
    EXPECT_TRUE(has(main_part(page(messages)), "<div class=\"codelang\">Python</div><pre class=\"pyg\">"));
}

TEST_F(HtmlDocuments, PlainTextDocumentKeepsItsLinesAndCodeArtifactsStayCode) {
    // Covers three positions: block 0 has no label line, block 1 is code with one, and block 2 is
    // indented by two spaces so that it belongs to the list item.
    const MessageList messages = {assistant(
        "[[LUDRA_CODE_BLOCK_0]]\n\n**Artifact: calc.py**\n\n[[LUDRA_CODE_BLOCK_1]]\n\n- item\n\n  [[LUDRA_CODE_BLOCK_2]]",
        {artifact("Line one <x>\nLine two\n\n# not a heading\n", "", "Tale", "document", "text/plain"),
         artifact("# comment\nx = 1", "python", "calc.py", "code", "application/vnd.ant.code"),
         artifact("Inside a list.", "", "Note", "document", "text/plain")})};
    const std::string html = main_part(page(messages));
    // No label line before it: the title heads the card.
    EXPECT_TRUE(has(html, "<div class=\"artifact-doc\"><div class=\"artifact-title\">Tale</div><div class=\"artifact-body "
                          "artifact-plain\">Line one &lt;x&gt;\nLine two\n\n# not a heading</div></div>")) << html;
    // Code gets no card that could take over the label, so the line stays as a bold paragraph.
    EXPECT_TRUE(has(html, "<p><strong>Artifact: calc.py</strong></p>"));
    EXPECT_TRUE(has(html, "<div class=\"codelang\">Python</div>"));
    // The card must land inside the item. The blank line before the marker makes the list a loose
    // one, hence the paragraph around "item".
    EXPECT_TRUE(has(html, "<li>\n<p>item</p>\n<div class=\"artifact-doc\"><div class=\"artifact-title\">Note</div>")) << html;
}

TEST_F(HtmlDocuments, HtmlArtifactKeepsItsCodeAndGetsAPreviewThatRunsNothing) {
    // Mixes both kinds of quote, an entity that is already escaped, and two scripts, so that
    // escaping into an attribute and back can be checked.
    const std::string body =
        "<!DOCTYPE html>\n<html><body onload=\"x()\"><h1 title='a \"q\"'>Timer &amp; more</h1>"
        "<script>top.postMessage('ran','*')</script></body></html>";
    const MessageList messages = {assistant("**Artifact: Timer**\n\n[[LUDRA_CODE_BLOCK_0]]",
                                            {artifact(body, "html", "Timer", "code", "text/html")})};
    const std::string html = main_part(page(messages));
    EXPECT_TRUE(has(html, "<div class=\"codelang\">HTML</div>"));
    EXPECT_TRUE(has(html, "<p><strong>Artifact: Timer</strong></p>"));
    // The searches below take the first frame they find, so there must be exactly one.
    ASSERT_EQ(count(html, "<iframe"), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m, std::regex("<iframe ([^>]*)></iframe>")));
    const std::string attrs = m[1].str();
    // An empty sandbox value applies every restriction; any allow- word would lift one of them.
    EXPECT_TRUE(has(attrs, "sandbox=\"\"")) << attrs;
    EXPECT_FALSE(has(attrs, "allow-"));
    EXPECT_TRUE(has(attrs, "title=\"Preview: Timer\""));
    // The attribute holds the page escaped: no raw quote or angle bracket can end it.
    std::smatch src;
    // srcdoc has to be the last attribute. The group stops at the first raw double quote, so an
    // unescaped one inside the page makes this match fail.
    ASSERT_TRUE(std::regex_search(attrs, src, std::regex("srcdoc=\"([^\"]*)\"$")));
    const std::string srcdoc = src[1].str();
    // Single quotes are not in the list: the attribute is delimited by double quotes, so they may
    // stay raw, as the title in the heading does.
    EXPECT_EQ(srcdoc.find_first_of("<>\""), std::string::npos);
    // The policy comes right after the doctype; the page follows as it was.
    EXPECT_EQ(srcdoc.rfind("&lt;!DOCTYPE html&gt;&lt;meta http-equiv=&quot;Content-Security-Policy&quot; content=&quot;default-src 'none';", 0), 0u)
        << srcdoc;
    // The page's &amp; must become &amp;amp;, because the browser decodes the attribute once
    // before it parses the inner page.
    EXPECT_TRUE(has(srcdoc, "&lt;h1 title='a &quot;q&quot;'&gt;Timer &amp;amp; more&lt;/h1&gt;"));

    // Without a doctype the policy opens the document.
    const MessageList bare = {assistant("[[LUDRA_CODE_BLOCK_0]]", {artifact("<p>hi</p>", "html", "", "", "text/html")})};
    // The kind is empty here, so the text/html type is enough to get a preview.
    EXPECT_TRUE(has(page(bare), "srcdoc=\"&lt;meta http-equiv=&quot;Content-Security-Policy&quot;"));
    // With an empty title the name is the bare word, without a colon.
    EXPECT_TRUE(has(page(bare), "title=\"Preview\""));
    // An ordinary html code block gets no preview.
    EXPECT_FALSE(has(page({assistant("[[LUDRA_CODE_BLOCK_0]]", {{"<p>hi</p>", "html"}})}), "<iframe"));
}

class ZoneFixture {
public:
    // The member sets TZ before the body runs, so tzset() reads the new zone. Without the call,
    // the C time functions could go on using the old one.
    explicit ZoneFixture(const char* zone) : tz_("TZ", zone) { tzset(); }
    ~ZoneFixture() { tzset(); }

private:
    test::ScopedEnv tz_;
};

TEST_F(HtmlDocuments, MessageTimesBesideTheHeads) {
    // POSIX zone strings count westwards, so JST-9 is nine hours ahead of UTC and 09:15:30Z is
    // shown as 18:15.
    ZoneFixture zone("JST-9");
    // Takes the record by value, so one template message can be stamped with several times.
    auto with_time = [](MessageRecord m, const char* at) {
        m.created_at = at;
        return m;
    };
    MessageRecord user;
    user.role = "user";
    user.text = "Hi";
    MessageRecord member = user;
    member.role = "participant";
    member.display_role = "Member A";
    MessageRecord system = user;
    system.role = "system";
    // Two messages of the same participant follow each other to form a run, and the last time
    // cannot be parsed.
    const MessageList messages = {with_time(user, "2025-03-01T09:15:30Z"), with_time(assistant("Hello"), "2025-03-01T09:16:00.5Z"),
                                  with_time(member, "2025-03-01T09:17:00Z"), with_time(member, "2025-03-01T09:18:00Z"),
                                  with_time(system, "2025-03-01T09:19:00Z"), with_time(assistant("Again"), "not a time")};
    EXPECT_FALSE(has(page(messages), "<time"));  // off by default

    test::ScopedEnv on("BODY_INCLUDE_MESSAGE_TIME", "1");
    const std::string html = main_part(page(messages));
    // The datetime attribute stays in UTC with seconds, while the visible text is local time cut
    // to the minute.
    EXPECT_TRUE(has(html, "<div class=\"role user-label\">User<time class=\"msg-time\" datetime=\"2025-03-01T09:15:30Z\">2025-03-01 18:15</time></div>")) << html;
    // The half second in the input is dropped from the attribute.
    EXPECT_TRUE(has(html, "<span class=\"role\">Claude</span><time class=\"msg-time\" datetime=\"2025-03-01T09:16:00Z\">2025-03-01 18:16</time></div>"));
    EXPECT_TRUE(has(html, "<div class=\"role participant-label\">Member A<time class=\"msg-time\" datetime=\"2025-03-01T09:17:00Z\">"));
    // The name shows once for a run of one person's messages; each keeps its time.
    EXPECT_EQ(count(html, "Member A"), 1u);
    EXPECT_TRUE(has(html, "<div class=\"role participant-label\"><time class=\"msg-time\" datetime=\"2025-03-01T09:18:00Z\">"));
    // A system message has no head, so its time goes at the start of the content.
    EXPECT_TRUE(has(html, "<section class=\"msg system\"><div class=\"content prose\"><time class=\"msg-time\" datetime=\"2025-03-01T09:19:00Z\">"));
    EXPECT_EQ(count(html, "<time "), 5u);  // the unreadable time shows nothing

    test::ScopedEnv simple("HTML_STYLE", "simple");
    EXPECT_TRUE(has(page(messages), "<div class=\"role\">User<time class=\"msg-time\" datetime=\"2025-03-01T09:15:30Z\">2025-03-01 18:15</time></div>"));
}

// Relative luminance by the WCAG formula, from 0 for black to 1 for white. The colour must be
// written as # and six hex digits; the channel pairs start at offsets 1, 3 and 5. For #767676 each
// channel is 118/255 = 0.463, which gives about 0.181.
double luminance(const std::string& hex) {
    double c[3];
    for (int i = 0; i < 3; ++i) {
        const double v = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
        c[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

// The lighter colour always goes on top, so the order of the arguments doesn't matter. Black and
// white give 1.05 / 0.05 = 21.
double contrast(const std::string& a, const std::string& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(HtmlStyles, CodeLanguageLabelIsReadableInEveryTheme) {
    // Tests the helpers on known pairs first; a wrong formula would make the theme results below
    // meaningless.
    ASSERT_NEAR(contrast("#000000", "#ffffff"), 21.0, 1e-9);
    ASSERT_NEAR(contrast("#767676", "#ffffff"), 4.54, 0.01);  // the usual reference grey
    const std::pair<const char*, HtmlTheme> themes[] = {{"edition", claude_html_theme()}, {"core", HtmlTheme{}}};
    for (const auto& [name, theme] : themes) {
        // 4.5 is the WCAG AA minimum for text of normal size.
        EXPECT_GE(contrast(theme.code_label, theme.code_bg), 4.5) << name << " light";
        EXPECT_GE(contrast(theme.code_label_dark, theme.code_bg_dark), 4.5) << name << " dark";
        ModernSheetOptions options;
        options.theme = theme;
        const std::string sheet = modern_style_sheet(options);
        // The label takes its colour from the theme, in light and dark mode.
        EXPECT_TRUE(has(sheet, ".prose .codelang{") && has(sheet, "color:var(--code-label)}")) << name;
        EXPECT_TRUE(has(sheet, "--code:" + theme.code_bg + ";--code-text:" + theme.code_text + ";--code-label:" + theme.code_label + "}"));
        const auto dark = sheet.find("@media (prefers-color-scheme: dark)");
        // Stops here if there is no dark section, since the next two searches start from its
        // position.
        ASSERT_NE(dark, std::string::npos);
        // Searching from the dark section keeps the light values, which use the same variable
        // names, from being matched.
        EXPECT_NE(sheet.find("--code-label:" + theme.code_label_dark + ";", dark), std::string::npos) << name;
        EXPECT_NE(sheet.find("--code:" + theme.code_bg_dark + ";", dark), std::string::npos) << name;
    }
}

TEST(HtmlStyles, PrintRulesWrapCodeAndKeepHeadsWithTheirText) {
    const std::string sheet = modern_style_sheet(ModernSheetOptions{claude_html_theme(), "serif", std::nullopt, std::nullopt});
    const auto print = sheet.find("@media print{");
    ASSERT_NE(print, std::string::npos);
    // Cuts from the print block to the next max-width query. If none follows, the huge length
    // makes substr run to the end of the sheet.
    const std::string rules = sheet.substr(print, sheet.find("@media (max-width", print) - print);
    EXPECT_TRUE(has(rules, ".prose pre,.prose pre code,.prose .codewrap pre{white-space:pre-wrap;"));
    EXPECT_TRUE(has(rules, "overflow:visible"));
    // [^{]* cannot cross an opening brace, so both selectors must belong to the rule that holds
    // break-after:avoid.
    EXPECT_TRUE(std::regex_search(rules, std::regex(R"(\.assistant-head,[^{]*\.user-label,[^{]*\{break-after:avoid)")));
    EXPECT_TRUE(has(simple_style_sheet("serif"), "@media print{"));
}

}  // namespace
}  // namespace ludra

// SPDX-License-Identifier: MIT
// Formulas in the HTML page: typeset by the real engine, inline or on a line
// of their own, labelled with their TeX, and left as TeX where they must be.
#include "core/render/html/html_markdown.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/math/math_cache.hpp"
#include "core/render/math/math_typesetter.hpp"
#include "core/i18n/i18n.hpp"
#include "tests/support/text_checks.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace ludra {
namespace {

using test::has;
using test::count;

// Feeds Markdown snippets and whole conversations through the converter and the page renderer,
// then checks where a formula turns into SVG and where its TeX stays as typed. The fixture loads
// the process-wide typesetter before each test, and convert() passes its cache and the given code
// blocks to the converter. The snippet tests inspect one converted string. The last two tests
// render full pages with a cache of their own, one prefetched from the messages and one whose
// engine path does not exist.
class HtmlMath : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a typesetter that does not load
    // shows up as such and not as a missing svg.
    void SetUp() override { ASSERT_TRUE(math::shared_math_typesetter().load()); }

    // The blocks move into code_ because sources holds only pointers; the member keeps them alive
    // through the conversion and is replaced on the next call.
    std::string convert(const std::string& text, std::vector<CodeBlock> code = {}) {
        code_ = std::move(code);
        MarkdownSources sources;
        sources.code_blocks = &code_;
        sources.math = &cache_;
        return markdown_to_html(text, sources);
    }

    // Bound to the typesetter when the fixture is built, which is before SetUp() loads it.
    // GoogleTest builds a new fixture per test, so no test sees formulas cached by another.
    math::MathCache cache_{&math::shared_math_typesetter()};
    std::vector<CodeBlock> code_;
};

TEST_F(HtmlMath, InlineFormulaIsLabelledSvg) {
    const std::string html = convert("The area is $A = \\pi r^2$ here.");
    EXPECT_TRUE(has(html, "<p>The area is <span class=\"ludra-math\" role=\"img\" aria-label=\"A = \\pi r^2\"><svg"))
        << html;
    EXPECT_TRUE(has(html, "</svg></span> here.</p>"));
    EXPECT_TRUE(has(html, "vertical-align:"));
    // The dollars are delimiters only, so they may appear neither in the text nor in the label.
    EXPECT_FALSE(has(html, "$"));
}

TEST_F(HtmlMath, DisplayFormulaStandsOnItsOwnLine) {
    const std::string html = convert("Sum:\n\n$$\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$$\n\nDone.");
    EXPECT_TRUE(has(html, "<span class=\"ludra-math ludra-math-display\" role=\"img\""));
    EXPECT_TRUE(has(html, "display:block;text-align:center;overflow-x:auto"));
    EXPECT_EQ(count(html, "<svg"), 1u);
}

TEST_F(HtmlMath, TexIsNotMarkdown) {
    // Underscores, asterisks and backslash brackets belong to TeX.
    const std::string html = convert("Let \\(a_1 * b_2 * c_3\\) and \\[x_{i} = y_{j}\\] hold.");
    EXPECT_EQ(count(html, "<svg"), 2u);
    EXPECT_FALSE(has(html, "<em>"));
    // The label equals the source between the brackets, so Markdown took neither the asterisks nor
    // the underscores out of it.
    EXPECT_TRUE(has(html, "aria-label=\"a_1 * b_2 * c_3\""));
}

struct TextCase {
    const char* name;
    const char* text;
    const char* shown;  // as it must appear in the page
};

// Each row must show its text and contain no picture at all. In the prices row two dollar signs
// enclose "5 and the big one ", which must not pass as a formula; the escaped dollar loses its
// backslash; broken or unknown TeX comes back with its dollars, HTML-escaped.
TEST_F(HtmlMath, WhatStaysText) {
    const TextCase cases[] = {
        {"prices", "It costs $5 and the big one $10.", "It costs $5 and the big one $10."},
        {"escaped dollar", "Set \\$HOME first", "Set $HOME first"},
        {"code span", "Run `echo $x$ $$y$$`", "<code>echo $x$ $$y$$</code>"},
        {"fenced code", "```\n$$a$$\n```", "<pre><code>$$a$$\n</code></pre>"},
        {"indented code", "para\n\n    $a_b$ and $c$\n", "<pre><code>$a_b$ and $c$\n</code></pre>"},
        {"broken formula", "Broken: $\\frac{a}{$ end", "Broken: $\\frac{a}{$ end"},
        {"unknown macro", "See $\\nosuchmacro{x}$.", "See $\\nosuchmacro{x}$."},
        {"html in a broken formula", "$\\frac{<b>}{$", "$\\frac{&lt;b&gt;}{$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string html = convert(c.text);
        EXPECT_TRUE(has(html, c.shown)) << html;
        EXPECT_FALSE(has(html, "<svg")) << html;
    }
}

TEST_F(HtmlMath, FormulaInsideLinkTextAndListsAndTables) {
    const std::string html =
        convert("- item $x^2$\n\n| a | b |\n|---|---|\n| $|x|$ | $y$ |\n\n> quote $z$\n\n# Heading $h$");
    // One picture each for x^2, |x|, y, z and h: list item, two table cells, quote and heading.
    EXPECT_EQ(count(html, "<svg"), 5u) << html;
    EXPECT_TRUE(has(html, "aria-label=\"|x|\""));  // the bar did not split the cell
    EXPECT_TRUE(has(html, "<td><span class=\"ludra-math\""));
}

TEST_F(HtmlMath, FormulaTextIsEscapedInLabels) {
    const std::string html = convert("$\\text{<b>\"q\"</b>}$");
    // The quotes inside the formula must become entities, or the first one would end the
    // aria-label attribute early.
    EXPECT_TRUE(has(html, "aria-label=\"\\text{&lt;b&gt;&quot;q&quot;&lt;/b&gt;}\"")) << html;
    EXPECT_FALSE(has(html, "<b>"));
}

TEST_F(HtmlMath, PageTypesetsEachFormulaOncePerSave) {
    MessageList msgs(3);
    msgs[0].role = "user";
    msgs[0].text = "What is $e^{i\\pi}$?";
    msgs[1].role = "assistant";
    msgs[1].text = "It is $e^{i\\pi} = -1$, and again $e^{i\\pi} = -1$.";
    msgs[2].role = "assistant";
    msgs[2].text = "Once more: $e^{i\\pi} = -1$; and $$\\int_0^1 x\\,dx$$";
    RenderArgs args;
    args.title = "Math";
    args.messages = &msgs;
    args.math = std::make_shared<math::MathCache>(&math::shared_math_typesetter());
    // Collects the formulas of all messages before rendering, so the page can draw on the cache.
    args.math->prefetch(msgs);
    const std::string page = render_html(args);
    // Two distinct formulas: the identity with "= -1", written three times, and the integral. The
    // user's own formula is not submitted.
    EXPECT_EQ(args.math->submitted(), 2u);
    // Pictures are counted per occurrence, two in each answer, although only two formulas were
    // typeset.
    EXPECT_EQ(count(page, "<svg"), 4u);
    EXPECT_TRUE(has(page, "What is $e^{i\\pi}$?"));  // the user's text stays as typed
    EXPECT_FALSE(has(page, "<script"));
}

TEST(HtmlMathWithoutEngine, FormulasStayTex) {
    math::MathTypesetter none("/nonexistent/tex2svg.js");
    math::MathCache cache(&none);
    MessageList msgs(1);
    msgs[0].role = "assistant";
    msgs[0].text = "Area $A = \\pi r^2$ and $a_1 * b_2$.";
    RenderArgs args;
    args.messages = &msgs;
    // The cache lives on the stack, so the deleter does nothing; a default one would delete an
    // object that was never allocated with new. args is declared after cache and is therefore
    // destroyed first.
    args.math = std::shared_ptr<math::MathCache>(&cache, [](math::MathCache*) {});
    const std::string page = render_html(args);
    // Without an engine the whole sentence survives, including the asterisk and underscores that
    // Markdown could have claimed.
    EXPECT_TRUE(has(page, "Area $A = \\pi r^2$ and $a_1 * b_2$.")) << page.substr(page.find("<main"));
    EXPECT_FALSE(has(page, "<svg"));
}

}  // namespace
}  // namespace ludra

// SPDX-License-Identifier: MIT
// Behaviour of the HTML renderer: the Markdown conversion with code markers,
// user content, images, captions, products, charts, participants, page
// styles and style sheets.
#include "core/base/base64.hpp"
#include "core/render/html/html_blocks.hpp"
#include "core/render/html/html_markdown.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/html/html_styles.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/tool_config.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/text_checks.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace ludra {
namespace {

namespace fs = std::filesystem;

using test::has;
using test::count;

// Checks the HTML renderer from the inside out: Markdown and user text conversion first, then the
// passes for captions, image grids, products and charts, and at the end whole pages in both
// styles. message() and picture() build the input records, whose text refers to code and image
// blocks by index through [[LUDRA_...]] markers. The fixture HtmlRender fixes language, title,
// address and time, so its page tests can compare exact strings. blocks_of() narrows a page to its
// messages, which keeps the style sheet from matching.
MessageRecord message(std::string role, std::string text, std::vector<CodeBlock> code = {},
                      std::vector<ImageBlock> images = {}) {
    MessageRecord m;
    m.role = std::move(role);
    m.text = std::move(text);
    m.code_blocks = std::move(code);
    m.image_blocks = std::move(images);
    return m;
}

// An empty uri makes a picture without data, which is shown as text instead of an img tag;
// render_as "chart" keeps a picture out of image grids.
ImageBlock picture(std::string uri, bool gen = false, std::string render_as = "") {
    ImageBlock b;
    b.alt = "pic";
    b.data_uri = std::move(uri);
    b.gen = gen;
    b.render_as = std::move(render_as);
    return b;
}

// The <main> part of a page: the message blocks.
std::string blocks_of(const std::string& page) {
    const auto a = page.find("<main class=\"conversation\">");
    const auto b = page.rfind("</main>");
    // The simple style has no <main>, so everything after the style sheet is taken there.
    if (a == std::string::npos || b == std::string::npos) return page.substr(page.find("</style>"));
    return page.substr(a, b - a);
}

// The tests compare labels such as "User" and "Saved at", so translations are registered and
// English is forced before each one.
class HtmlRender : public ::testing::Test {
protected:
    void SetUp() override {
        register_shared_translations();
        set_lang_override("en");
    }
    // The override is global state; dropping it lets later tests start with the normal language
    // choice.
    void TearDown() override { set_lang_override(std::nullopt); }

    // Renders with fixed page data. The real logo folder is filled in only when the caller named
    // none, so a test can pass an empty folder to get a page without the logo.
    std::string render(const MessageList& messages, HtmlRenderOptions options = {}) {
        RenderArgs args;
        args.title = "T";
        args.url = "https://claude.ai/chat/1";
        args.ts = "2024-06-01 12:00:00";
        args.messages = &messages;
        if (options.logo_folders.empty()) options.logo_folders = {logo_dir_};
        return render_html(args, options);
    }

    test::TempAppEnv app_;
    // Falls back to the current folder when the variable is not set, so the tests then have to run
    // from the source root.
    fs::path logo_dir_ = fs::path(get_env("LUDRA_SOURCE_DIR").value_or(".")) / "core/render/assets";
};

// --- Markdown conversion -----------------------------------------------------------

struct ConvCase {
    const char* name;
    const char* text;
    std::vector<const char*> expect;      // substrings that must appear
    std::vector<const char*> forbid = {};  // substrings that must not
};

TEST(TextToHtml, Cases) {
    // Block 0 has a language and block 1 has none but needs escaping. Any other index, such as 7
    // below, is out of range and its marker stays as text.
    const std::vector<CodeBlock> code = {{"x = 1\n", "py"}, {"a < b && c", ""}};
    // Several rows come in pairs that mark a border: an indented "##" line becomes a heading while
    // indented code stays code, a marker is replaced in a table cell but not in a code span, and
    // an address ends before ")" or "。" but keeps its query. Links with a refused scheme keep
    // their text and lose their target.
    const ConvCase cases[] = {
        {"raw html is text", "Use <b>x</b> & y", {"<p>Use &lt;b&gt;x&lt;/b&gt; &amp; y</p>"}, {"<b>"}},
        {"entity stays visible", "a &amp; b", {"a &amp;amp; b"}},
        {"code marker in a list item", "- one\n- two [[LUDRA_CODE_BLOCK_0]]\n- three",
         {"<li>two\n<pre><code class=\"language-py\">x = 1\n</code></pre>\n</li>"}},
        {"marker on its own line", "Intro\n\n[[LUDRA_CODE_BLOCK_0]]\n\nOutro",
         {"<p>Intro</p>\n<pre><code class=\"language-py\">x = 1\n</code></pre>\n<p>Outro</p>"}},
        {"indented marker", "Intro\n\n    [[LUDRA_CODE_BLOCK_1]]\n",
         {"<pre><code>a &lt; b &amp;&amp; c</code></pre>"}, {"LUDRACBTOKEN", "\xEE\x81\x88"}},
        {"marker in a quote", "> see\n> [[LUDRA_CODE_BLOCK_0]]\n> end",
         {"<blockquote>\n<p>see</p>\n<pre><code class=\"language-py\">", "<p>end</p>\n</blockquote>"}},
        {"marker in a table cell", "| a | b |\n|---|---|\n| [[LUDRA_CODE_BLOCK_1]] | y |",
         {"<td><pre><code>a &lt; b &amp;&amp; c</code></pre></td>"}},
        {"marker in a heading", "## Title [[LUDRA_CODE_BLOCK_1]]", {"<h2>Title <pre><code>"}},
        {"marker in a code span stays text", "`[[LUDRA_CODE_BLOCK_0]]`", {"<code>[[LUDRA_CODE_BLOCK_0]]</code>"}},
        {"invalid index stays text", "[[LUDRA_CODE_BLOCK_7]]", {"<p>[[LUDRA_CODE_BLOCK_7]]</p>"}},
        {"address before ')'", "See (https://example.com/a).", {"<a href=\"https://example.com/a\">https://example.com/a</a>)."}},
        {"address after Japanese text", "詳細はhttps://example.jp/x。次へ",
         {"詳細は<a href=\"https://example.jp/x\">https://example.jp/x</a>。次へ"}},
        {"address in a code span", "`https://example.com`", {"<code>https://example.com</code>"}, {"<a "}},
        {"address with query", "go https://e.com/?a=1&b=2 now", {"href=\"https://e.com/?a=1&amp;b=2\""}},
        {"markdown link keeps its ampersand", "[x](https://e.com/?a=1&b=2)", {"<a href=\"https://e.com/?a=1&amp;b=2\">x</a>"}},
        {"heading trap repaired", "    ## Indented heading", {"<h2>Indented heading</h2>"}, {"<pre>"}},
        {"real indented code stays", "    x = 1\n    y = 2", {"<pre><code>x = 1\ny = 2\n</code></pre>"}},
        {"hard breaks, none at the end", "one\ntwo\n", {"<p>one<br />\ntwo</p>"}, {"<br />\n</p>"}},
        {"CR LF", "one\r\ntwo", {"<p>one<br />\ntwo</p>"}},
        {"javascript link is emptied", "[x](javascript:alert(1))", {"<a href=\"\">x</a>"}, {"javascript:"}},
        {"other scheme is emptied", "[x](chrome://settings)", {"<a href=\"\">x</a>"}, {"chrome:"}},
        {"tables scroll inside the column", "| a |\n|---|\n| b |", {"<div class=\"table-wrap\"><table>", "</table></div>"}},
        {"strikethrough", "~~old~~", {"<del>old</del>"}},
        {"empty text", "", {"<p></p>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string html = text_to_html(c.text, code);
        // The whole output goes into the message, since a missing substring alone would not show
        // what was produced instead.
        for (const char* e : c.expect) EXPECT_TRUE(has(html, e)) << "missing: " << e << "\nin: " << html;
        for (const char* f : c.forbid) EXPECT_FALSE(has(html, f)) << "unexpected: " << f << "\nin: " << html;
    }
}

TEST(TextToHtml, MarkersStayWithoutCodeBlocks) {
    EXPECT_EQ(text_to_html("[[LUDRA_CODE_BLOCK_0]]", {}), "<p>[[LUDRA_CODE_BLOCK_0]]</p>");
}

TEST(TextToHtml, SimpleConversionWithoutTheConverter) {
    // This conversion has its own output form: a single line break becomes "<br>", without the
    // slash or newline of the Markdown path, and a blank line starts a new paragraph.
    const std::string html = simple_text_to_html("Hello <x>\nthere\n\n```py\nprint(1)\n```\nbye");
    EXPECT_EQ(html, "<p>Hello &lt;x&gt;<br>there</p><pre><code class=\"language-py\">print(1)\n</code></pre><p>bye</p>");
    // A longer fence keeps a README's own fences inside the code; an unclosed one stays prose.
    const std::string readme = simple_text_to_html("````md\n# Use\n```sh\nmake\n```\n````\nafter\n\n```\nopen");
    // The inner ``` lines are shorter than the opening fence of four, so they stay code. The last
    // fence never closes, so its line and "open" form an ordinary paragraph.
    EXPECT_EQ(readme, "<pre><code class=\"language-md\"># Use\n```sh\nmake\n```\n</code></pre><p>after</p><p>```<br>open</p>");
}

TEST(MarkdownToHtml, ImagesAndCaptionsInTheFlow) {
    // Picture 0 has data, picture 1 has none and picture 5 does not exist; they come out as an img
    // tag, as "[Image: pic]" and as nothing.
    const std::vector<ImageBlock> images = {picture("data:image/png;base64,AAAA"), picture("")};
    MarkdownSources sources;
    sources.image_blocks = &images;
    const std::string html = markdown_to_html("Look:\n[[LUDRA_IMAGE_0]]\n[[LUDRA_IMGCAP:Source *x*]]\n\nmissing [[LUDRA_IMAGE_1]] gone [[LUDRA_IMAGE_5]]", sources);
    EXPECT_TRUE(has(html, "<p><img src=\"data:image/png;base64,AAAA\" alt=\"pic\"></p>")) << html;
    // The caption comes out whole (no emphasis inside it) for the caption pass.
    EXPECT_TRUE(has(html, "<p>[[LUDRA_IMGCAP:Source *x*]]</p>")) << html;
    EXPECT_TRUE(has(html, "missing [Image: pic] gone")) << html;  // no table registered: English
    EXPECT_FALSE(has(html, "LUDRA_IMAGE_5")) << html;
}

// --- user content ---------------------------------------------------------------

TEST(UserContent, Cases) {
    // One code block and one image, so index 0 is valid for both kinds of marker and index 9 for
    // neither.
    MessageRecord m = message("user", "");
    m.code_blocks = {{"print(1)", "python"}};
    m.image_blocks = {picture("data:image/png;base64,AAAA")};
    // User text is not Markdown, so "##" stays as typed. An address becomes a link paragraph only
    // at the end of a text with something before it; alone or at the start it stays plain. With
    // blocks present, a marker of invalid index is dropped, unlike in text_to_html(), which keeps
    // it.
    const std::pair<const char*, const char*> cases[] = {
        {"## not a heading", "<p>## not a heading</p>"},
        {"a <b>b</b>\nc\n\nd", "<p>a &lt;b&gt;b&lt;/b&gt;<br>c</p><p>d</p>"},
        {"Look at this https://example.com/x?a=1&b=2",
         "<p>Look at this</p><p class=\"shared-link-url\"><a href=\"https://example.com/x?a=1&amp;b=2\">https://example.com/x?a=1&amp;b=2</a></p>"},
        {"https://example.com only", "<p>https://example.com only</p>"},
        {"https://example.com", "<p>https://example.com</p>"},
        {"Code:\n[[LUDRA_CODE_BLOCK_0]]\nthen [[LUDRA_IMAGE_0]] end [[LUDRA_CODE_BLOCK_9]]",
         "<p>Code:</p><pre><code class=\"language-python\">print(1)</code></pre><p>then</p><p class=\"ludra-image\">"
         "<img src=\"data:image/png;base64,AAAA\" alt=\"pic\"></p><p>end</p>"},
        {"", "<p></p>"},
    };
    // Compares the whole output, so an extra empty paragraph around a block would fail as well.
    for (const auto& [text, want] : cases) EXPECT_EQ(user_content_html(m, text), want) << text;

    // Without blocks, markers are plain text.
    EXPECT_EQ(user_content_html(message("user", ""), "[[LUDRA_CODE_BLOCK_0]]"), "<p>[[LUDRA_CODE_BLOCK_0]]</p>");
}

// --- blocks --------------------------------------------------------------------------

TEST(HtmlBlocks, CaptionsAsParagraphOrSpan) {
    // A caption that fills its paragraph turns the paragraph itself into the caption, with the
    // spaces around the text trimmed.
    EXPECT_EQ(html::apply_captions("<p>[[LUDRA_IMGCAP: Source ]]</p>"), "<p class=\"img-source\">Source</p>");
    EXPECT_EQ(html::apply_captions("<p>x [[LUDRA_IMGCAP:a]] y</p>"), "<p>x <span class=\"img-source\">a</span> y</p>");
    // A blank caption leaves no empty span behind.
    EXPECT_EQ(html::apply_captions("<p>x [[LUDRA_IMGCAP: ]]</p>"), "<p>x </p>");
    // Inside code the marker is content and has to survive this pass.
    EXPECT_EQ(html::apply_captions("<pre><code>[[LUDRA_IMGCAP:a]]</code></pre>"), "<pre><code>[[LUDRA_IMGCAP:a]]</code></pre>");
}

TEST(HtmlBlocks, ImageGrid) {
    const ImageBlock a = picture("data:image/png;base64,AA"), b = picture("data:image/png;base64,BB");
    const ImageBlock gen = picture("data:image/png;base64,GG", true), chart = picture("data:image/png;base64,CC", false, "chart");
    // Builds the paragraph as the converter leaves it, newline included, so a grid has to form
    // across the whitespace between two pictures.
    auto para = [](const ImageBlock& i) { return "<p>" + html::image_tag(i) + "</p>\n"; };
    const std::string two = para(a) + para(b);
    const std::string grid = html::apply_image_grid(two, {a, b});
    EXPECT_EQ(count(grid, "<span class=\"ludra-img-tile\">"), 2u) << grid;
    EXPECT_TRUE(has(grid, "<div class=\"ludra-img-grid\">"));
    // A single picture is no run and comes back unchanged.
    EXPECT_EQ(html::apply_image_grid(para(a), {a}), para(a));
    // A generated image or a chart picture in the run keeps the paragraphs.
    const std::string with_gen = html::mark_generated_images(para(a) + para(gen), {a, gen});
    // The mark has to be set before the grid pass here, because that pass is then run on the
    // marked HTML.
    EXPECT_TRUE(has(with_gen, "class=\"ludra-gen-image\""));
    EXPECT_FALSE(has(html::apply_image_grid(with_gen, {a, gen}), "ludra-img-grid"));
    EXPECT_FALSE(has(html::apply_image_grid(para(a) + para(chart), {a, chart}), "ludra-img-grid"));
    // Text between the pictures breaks the run.
    EXPECT_FALSE(has(html::apply_image_grid(para(a) + "<p>text</p>" + para(b), {a, b}), "ludra-img-grid"));
}

TEST(HtmlBlocks, GeneratedImageMarkedOnce) {
    const ImageBlock gen = picture("data:image/png;base64,GG", true);
    const std::string tag = html::image_tag(gen);
    // The same tag stands twice but the list holds one generated image, so just one of the two is
    // marked.
    const std::string out = html::mark_generated_images(tag + tag, {gen});
    EXPECT_EQ(count(out, "ludra-gen-image"), 1u) << out;
}

TEST(HtmlBlocks, ShopTiles) {
    // Both pictures share a paragraph and an empty alt and differ in address; only the shopping
    // thumbnail gets a tile.
    const std::string out = html::wrap_shop_tiles(
        "<p><img src=\"https://encrypted-tbn0.gstatic.com/shopping?q=tbn:1\" alt=\"\"> <img src=\"https://x/y.png\" alt=\"\"></p>");
    EXPECT_EQ(count(out, "<span class=\"shop-tile\"><img"), 1u) << out;
}

TEST(HtmlBlocks, ProductCards) {
    ProductItem mug;
    mug.t = "Mug & Cup";
    mug.p = "¥1,980";
    mug.c = "Nice";
    mug.m = "Shop";
    mug.r = "4.5";
    mug.n = "12";
    mug.img = "data:image/png;base64,AA";
    // Covers the three kinds of character in a search link: "/" stays, the space becomes %20 and
    // the Japanese characters become their percent-encoded UTF-8 bytes.
    mug.q = "mug/cup 日本";
    // Without a search text the card is a plain div and not a link, and an empty title leaves no
    // name element.
    ProductItem bare;
    bare.t = "";
    bare.p = "$1";

    const std::string row = html::products_html({mug, bare});
    EXPECT_TRUE(has(row, "<div class=\"ludra-prod-row\"><a class=\"ludra-prod-card ludra-prod-link\" href=\"https://www.google.com/search?tbm=shop&amp;q=mug/cup%20%E6%97%A5%E6%9C%AC\" target=\"_blank\" rel=\"noopener\">")) << row;
    // A row card leaves out the shop and the number of ratings, though both are set; the hero
    // layout below shows them.
    EXPECT_TRUE(has(row, "<div class=\"ludra-prod-name\">Mug &amp; Cup</div><div class=\"ludra-prod-price\">¥1,980</div><div class=\"ludra-prod-desc\">Nice</div><div class=\"ludra-prod-rating\">★4.5</div>")) << row;
    EXPECT_TRUE(has(row, "<div class=\"ludra-prod-card\"><div class=\"ludra-prod-price\">$1</div></div>")) << row;

    // The layout is read from the first item's k, so changing it on mug changes how the whole list
    // is drawn.
    mug.k = "hero";
    const std::string hero = html::products_html({mug, bare});
    EXPECT_TRUE(has(hero, "<a class=\"ludra-prod-hero ludra-prod-link\"")) << hero;
    EXPECT_TRUE(has(hero, "<div class=\"ludra-prod-info\"><div class=\"ludra-prod-name\">Mug &amp; Cup</div><div class=\"ludra-prod-price\">¥1,980</div><div class=\"ludra-prod-shop\">Shop</div><div class=\"ludra-prod-rating\">★4.5 (12)</div></div>")) << hero;
    EXPECT_EQ(count(hero, "ludra-prod-hero"), 1u);  // the first item only

    mug.k = "block";
    EXPECT_TRUE(has(html::products_html({mug}), "<a class=\"ludra-prod-block ludra-prod-link\""));
    // No items give no markup at all, not an empty row.
    EXPECT_EQ(html::products_html({}), "");
}

TEST(HtmlBlocks, ProductMarkersInPlace) {
    const std::string marker = test::products_marker(R"([{"t":"A","p":"1"}])");
    // A paragraph of its own is replaced whole; inside a paragraph it splits it.
    EXPECT_EQ(html::apply_products("<p>" + marker + "</p>").rfind("<div class=\"ludra-prod-row\">", 0), 0u);
    // A div may not stand inside a p, so the paragraph is closed before the row and opened again
    // for the text after it.
    const std::string inline_case = html::apply_products("<p>Also " + marker + " here</p>");
    EXPECT_TRUE(has(inline_case, "<p>Also </p><div class=\"ludra-prod-row\">")) << inline_case;
    EXPECT_TRUE(has(inline_case, "</div><p> here</p>")) << inline_case;
    // Undecodable payloads vanish.
    EXPECT_EQ(html::apply_products("<p>[[LUDRA_PRODUCTS:bm90IGpzb24=]]</p>"), "");
}

TEST(HtmlBlocks, BarChart) {
    ChartSpec chart;
    chart.title = "Sales";
    chart.cats = {"A", "B"};
    ChartSeries s1;
    s1.label = "2023";
    // Bars are scaled to the largest value of the chart: 200 fills 100.0%, and 50.5 / 200 is
    // 25.25%, shown as 25.2%.
    s1.numbers = {200.0, 50.5};
    ChartSeries s2;
    // This series has a missing value, a negative one and no label, to try the lower end of the
    // scale.
    s2.numbers = {std::nullopt, -5.0};
    chart.series = {s1, s2};
    const std::string html = html::chart_html(chart);
    EXPECT_TRUE(has(html, "<div class=\"ludra-chart\"><div class=\"ludra-chart-title\">Sales</div><div class=\"ludra-chart-grid\">")) << html;
    EXPECT_TRUE(has(html, "style=\"width:100.0%;background:#6ab0f3\"></span><span class=\"ludra-chart-val\">200</span>")) << html;
    EXPECT_TRUE(has(html, "style=\"width:25.2%;background:#6ab0f3\"></span><span class=\"ludra-chart-val\">50.5</span>")) << html;
    // A value without a positive length still gets a bar element, with zero width, so the grid
    // keeps its cells.
    EXPECT_TRUE(has(html, "style=\"width:0.0%;background:#f0a868\"></span><span class=\"ludra-chart-val\">0</span>")) << html;
    EXPECT_TRUE(has(html, "<div class=\"ludra-chart-legend\"><span><span class=\"ludra-chart-swatch\" style=\"background:#6ab0f3\"></span>2023</span>")) << html;
    // No description was set, so its element has to be absent and not just empty.
    EXPECT_FALSE(has(html, "ludra-chart-desc"));

    // One series needs no legend to tell the colours apart.
    chart.series = {s1};
    EXPECT_FALSE(has(html::chart_html(chart), "ludra-chart-legend"));
    // Without categories there is nothing to plot, and the result is empty even though a series is
    // still set.
    chart.cats.clear();
    EXPECT_EQ(html::chart_html(chart), "");
    // A payload that yields no chart takes its surrounding paragraph with it.
    EXPECT_EQ(html::apply_charts("<p>[[LUDRA_CHART:e30=]]</p>"), "");
}

// --- whole pages ---------------------------------------------------------------------

// The labels of a page come from the translations, in the interface
// language: the user's label (both styles), an unknown role's, an image that
// was not captured, a chart series without a name.
TEST_F(HtmlRender, LabelsFollowTheLanguage) {
    MessageRecord user = message("user", "hi [[LUDRA_IMAGE_0]]");
    // Neither data nor alt text, so the label stands alone as "[Image]" without a description
    // after a colon.
    user.image_blocks = {picture("")};
    user.image_blocks[0].alt = "";
    // Both series lack a name; the check looks for the second one's numbered label, since it is
    // the number that shows the counting from 1.
    const std::string chart = base64_encode(R"({"cats":["A"],"series":[{"values":[1]},{"values":[2]}]})");
    const MessageList messages = {user, message("critic", "[[LUDRA_CHART:" + chart + "]]")};
    struct Case {
        const char* lang;
        const char *user, *other, *image, *series;
    } cases[] = {{"en", "User", "Message", "[Image]", "Value 2"}, {"ja", "ユーザー", "メッセージ", "[画像]", "値2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // Replaces the English set by the fixture for this pass; TearDown() drops the override at
        // the end.
        set_lang_override(c.lang);
        for (const char* style : {"modern", "simple"}) {
            test::ScopedEnv html_style("HTML_STYLE", style);
            const std::string page = blocks_of(render(messages));
            // The check starts at the closing bracket of the tag because the two styles put
            // different classes on the label element.
            EXPECT_TRUE(has(page, std::string(">") + c.user + "</div>")) << style << page;
            EXPECT_TRUE(has(page, std::string(">") + c.other + "</div>")) << style << page;
            EXPECT_TRUE(has(page, c.image)) << style << page;
            EXPECT_TRUE(has(page, c.series)) << style << page;
        }
    }
}

TEST_F(HtmlRender, PageSkeletonModernAndSimple) {
    const MessageList messages = {message("user", "hi"), message("assistant", "Hello [[LUDRA_CODE_BLOCK_0]]", {{"x = 1", "py"}})};
    const std::string modern = render(messages);
    // Found at position 0, so nothing may precede the doctype, and the head must match up to the
    // start of the style sheet.
    EXPECT_EQ(modern.rfind("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>T</title><style>", 0), 0u);
    EXPECT_TRUE(has(modern, "</style></head><body><div class=\"container\"><header class=\"page-header\"><h1>T</h1><div class=\"meta\">"));
    EXPECT_TRUE(has(modern, "<main class=\"conversation\"><section class=\"msg user\"><div class=\"role user-label\">User</div><div class=\"bubble\"><div class=\"content prose\"><p>hi</p></div></div></section>"));
    EXPECT_TRUE(has(modern, "<section class=\"msg assistant\"><div class=\"assistant-head\"><span class=\"assistant-logo\" aria-hidden=\"true\"></span><span class=\"role\">Claude</span></div><div class=\"content prose\">"));
    // The class keeps the language as given, "py", while the visible header shows its full name;
    // the spans come from the highlighter.
    EXPECT_TRUE(has(modern, "<div class=\"codewrap\"><div class=\"codelang\">Python</div><pre class=\"pyg\"><code class=\"language-py\">x <span class=\"o\">=</span> <span class=\"mi\">1</span></code></pre></div>")) << blocks_of(modern);
    EXPECT_TRUE(has(modern, "</main></div></body></html>"));

    // Stays in force to the end of the test. The second override further down replaces it and is
    // undone first, as locals are destroyed in reverse order.
    test::ScopedEnv simple_style("HTML_STYLE", "simple");
    const std::string simple = render(messages);
    EXPECT_FALSE(has(simple, "viewport"));
    EXPECT_FALSE(has(simple, "<main"));
    // The simple style has neither code headers nor highlighting, not even as unused rules in its
    // style sheet.
    EXPECT_FALSE(has(simple, "codewrap"));
    EXPECT_FALSE(has(simple, "pyg"));
    EXPECT_TRUE(has(simple, "<div class=\"container\"><h1>T</h1><div class=\"meta\">"));
    EXPECT_TRUE(has(simple, "<div class=\"msg user\"><div class=\"role\">User</div><div class=\"content\"><p>hi</p></div></div>"));
    EXPECT_TRUE(has(simple, "<div class=\"msg assistant\"><div class=\"role\">Claude</div><div class=\"content\">"));
    EXPECT_TRUE(has(simple, "<pre><code class=\"language-py\">x = 1</code></pre>"));

    // Only exactly "modern" gives the modern page.
    test::ScopedEnv odd("HTML_STYLE", "Modern");
    EXPECT_FALSE(has(render(messages), "viewport"));
}

TEST_F(HtmlRender, CodeHeadersAndHighlighting) {
    // Three blocks for three outcomes: a known language gets its full name and highlighting, "zig"
    // shows its name as given, and a block without a language stays a bare pre. That leaves two
    // headers.
    const MessageList messages = {message("assistant", "[[LUDRA_CODE_BLOCK_0]]\n\n[[LUDRA_CODE_BLOCK_1]]\n\n[[LUDRA_CODE_BLOCK_2]]",
                                          {{"def f(): pass", "py"}, {"const x = 1;", "zig"}, {"plain", ""}})};
    const std::string html = blocks_of(render(messages));
    EXPECT_TRUE(has(html, "<div class=\"codelang\">Python</div><pre class=\"pyg\">"));
    EXPECT_TRUE(has(html, "<div class=\"codelang\">zig</div>"));
    EXPECT_TRUE(has(html, "<pre><code>plain</code></pre>"));
    EXPECT_EQ(count(html, "codewrap"), 2u);
}

TEST_F(HtmlRender, RolesAndLabels) {
    MessageRecord named = message("user", "x");
    // The name contains markup to show that labels are escaped like any other text.
    named.display_role = "Member <A>";
    const MessageList messages = {message("system", "sys"), message("tool", "out"), message("robot", "?"), named};
    const std::string html = blocks_of(render(messages));
    // System text has neither bubble nor label, unlike the tool message and the unknown role
    // "robot", which falls back to the class and label "message".
    EXPECT_TRUE(has(html, "<section class=\"msg system\"><div class=\"content prose\"><p>sys</p></div></section>"));
    EXPECT_TRUE(has(html, "<section class=\"msg tool\"><div class=\"bubble\"><div class=\"role\">Tool</div><div class=\"content prose\">"));
    EXPECT_TRUE(has(html, "<section class=\"msg message\"><div class=\"bubble\"><div class=\"role\">Message</div>"));
    EXPECT_TRUE(has(html, "<div class=\"role user-label\">Member &lt;A&gt;</div>"));
}

TEST_F(HtmlRender, UserMessageSplitsIntoParts) {
    // Only a "---" with blank lines around it splits the message. The second one sits directly
    // between its lines and stays inside its part, so two sections come out of three pieces of
    // text.
    const std::string html = blocks_of(render({message("user", "one\n\n---\n\ntwo\n---\nthree")}));
    EXPECT_EQ(count(html, "<section class=\"msg user\">"), 2u);
    EXPECT_TRUE(has(html, "<p>two<br>---<br>three</p>"));
}

TEST_F(HtmlRender, ParticipantNamesAndImages) {
    // Participant messages carry their speaker's name in display_role, which is also what decides
    // whether a run goes on.
    auto member = [](std::string name, std::string text) {
        MessageRecord m = message("participant", std::move(text));
        m.display_role = std::move(name);
        return m;
    };
    MessageRecord files = member("Member A", "");
    // Text is empty and there are no image markers, so both pictures come from the block list
    // alone and are expected as a grid.
    files.attachment_only = true;
    files.image_blocks = {picture("data:image/png;base64,AA"), picture("data:image/png;base64,BB")};
    // Text and picture together: the picture is set outside the bubble and ahead of it, and the
    // bubble keeps only the words.
    MessageRecord mixed = member("Member A", "thanks [[LUDRA_IMAGE_0]]");
    mixed.image_blocks = {picture("data:image/png;base64,CC")};
    // Member A's first four messages are one run, the user breaks it, and "again" starts a second
    // run, so the name appears twice.
    const MessageList messages = {member("Member A", "one"), member("Member A", "two"), files, mixed,
                                  message("user", "me"), member("Member A", "again"), member("B", "b")};
    const std::string html = blocks_of(render(messages));
    // Shown at the first of a run, again after someone else spoke.
    EXPECT_EQ(count(html, "<div class=\"role participant-label\">Member A</div>"), 2u) << html;
    EXPECT_EQ(count(html, "<div class=\"role participant-label\">B</div>"), 1u);
    EXPECT_TRUE(has(html, "<section class=\"msg participant attachment-only\"><div class=\"content prose\"><div class=\"ludra-img-grid\">")) << html;
    EXPECT_TRUE(has(html, "<div class=\"content prose\"><p class=\"ludra-image\"><img src=\"data:image/png;base64,CC\" alt=\"pic\"></p></div><div class=\"bubble\"><div class=\"content prose\"><p>thanks</p></div></div>")) << html;
}

// A long conversation is written in stretches on several threads: the page
// is the same as written in one go, also where a stretch begins inside a run
// of one participant's messages (the name shows once per run).
TEST_F(HtmlRender, LongConversationWrittenInStretchesIsTheSamePage) {
    MessageList messages;
    for (int i = 0; i < 180; ++i) {
        const std::string n = std::to_string(i);
        // Messages 40 to 139 are one run of a hundred, so a stretch that starts near the middle
        // begins inside it and must not repeat the name.
        if (i >= 40 && i < 140) {
            MessageRecord m = message("participant", "member line " + n);
            m.display_role = "Member A";
            messages.push_back(m);
        } else if (i % 2 == 0) {
            messages.push_back(message("user", "question " + n + "\n\n---\n\nsecond part " + n));
        } else {
            // The number goes into code and formula, so a stretch put in the wrong place would
            // change the page. Odd messages outside the run number 20 before it and 20 after it,
            // hence the 40 code headers expected below.
            messages.push_back(message("assistant", "answer " + n + "\n\n[[LUDRA_CODE_BLOCK_0]]\n\n$x^" + n + "$",
                                       {CodeBlock{"def f():\n    return " + n + "\n", "python"}}));
        }
    }
    HtmlRenderOptions one;
    one.threads = 1;
    const std::string single = render(messages, one);
    // Checks the reference page first; otherwise a fault shared by all thread counts would pass
    // the comparison.
    ASSERT_EQ(count(single, "<div class=\"role participant-label\">Member A</div>"), 1u);
    ASSERT_EQ(count(single, "<div class=\"codewrap\">"), 40u);
    for (std::size_t threads : {2u, 3u, 4u}) {
        HtmlRenderOptions several;
        several.threads = threads;
        // Byte for byte, so a difference in order, spacing or labels at a seam fails.
        EXPECT_EQ(render(messages, several), single) << threads << " threads";
    }
}

TEST_F(HtmlRender, BodyHeader) {
    // An empty conversation is enough, as only the header is examined.
    MessageList none;
    RenderArgs args;
    args.title = "T";
    args.ts = "2024-06-01 12:00:00";
    args.messages = &none;
    args.tags = "#a <b>";
    HtmlRenderOptions options;
    options.logo_folders = {logo_dir_};
    struct Case {
        std::string url;
        bool temporary;
        bool tags_on;
        std::string meta;
    };
    // In the first row tags are set but switched off, so no tag line may appear. In the second the
    // temporary chat replaces the link with a notice although an address is given. In the third an
    // empty address leaves "URL: " with no empty link.
    const Case cases[] = {
        {"https://claude.ai/chat/1", false, false,
         "Saved at: 2024-06-01 12:00:00<br>URL: <a href=\"https://claude.ai/chat/1\">https://claude.ai/chat/1</a>"},
        {"https://claude.ai/chat/1", true, true, "Saved at: 2024-06-01 12:00:00<br>URL: Secret Mode: cannot reopen<br>Tags: #a &lt;b&gt;"},
        {"", false, false, "Saved at: 2024-06-01 12:00:00<br>URL: "},
    };
    test::ScopedEnv stamp_on("BODY_INCLUDE_TIMESTAMP", "true");
    test::ScopedEnv url_on("BODY_INCLUDE_URL", "true");
    for (const auto& c : cases) {
        // Set anew for each row and restored after it, so the check after the loop does not
        // inherit the last row's value.
        test::ScopedEnv tags("BODY_INCLUDE_TAGS", c.tags_on ? "true" : "false");
        args.url = c.url;
        args.is_temporary_chat = c.temporary;
        // The closing tag is part of the search, so an extra line after the expected ones fails.
        EXPECT_TRUE(has(render_html(args, options), "<div class=\"meta\">" + c.meta + "</div>")) << c.meta;
    }
    test::ScopedEnv stamp("BODY_INCLUDE_TIMESTAMP", "false");
    // "0" switches an entry off just as "false" does for the time stamp above, and with both off
    // the element remains but is empty.
    test::ScopedEnv url("BODY_INCLUDE_URL", "0");
    EXPECT_TRUE(has(render_html(args, options), "<div class=\"meta\"></div>"));
}

TEST_F(HtmlRender, LogoOrGlyph) {
    const MessageList messages = {message("assistant", "a")};
    // render() fills in the source folder here, which holds the logo, and the picture is embedded
    // as a data URI so the saved page needs no second file.
    const std::string with_logo = render(messages);
    EXPECT_TRUE(has(with_logo, ".assistant-logo{width:32px;height:32px;"));
    EXPECT_TRUE(has(with_logo, "background-image:url(\"data:image/svg+xml;base64,"));
    EXPECT_TRUE(has(with_logo, "line-height:32px"));

    test::TempDir empty;
    HtmlRenderOptions options;
    // A folder without a logo file; because the list is not empty, render() leaves it alone and
    // the glyph has to take over.
    options.logo_folders = {empty.path()};
    const std::string without = render(messages, options);
    EXPECT_FALSE(has(without, ".assistant-logo"));
    EXPECT_TRUE(has(without, "<span class=\"assistant-glyph\" aria-hidden=\"true\">"));
    EXPECT_TRUE(has(without, "line-height:14px"));
    EXPECT_TRUE(has(without, "linear-gradient(135deg,#d4a27f,#c77b50)"));

    // The program looks in "assets", then "brand", beside itself.
    test::TempDir app;
    // Only "brand" is created, so the search has to get past the missing "assets" folder.
    fs::create_directories(app.path() / "brand");
    fs::copy_file(logo_dir_ / "claude-spark.svg", app.path() / "brand" / "claude-spark.svg");
    set_app_dir_override(app.path());
    EXPECT_TRUE(brand_logo_data_uri(brand_asset_folders()).has_value());
    // Resets the global override, because the folder it points to is removed when this test ends.
    set_app_dir_override({});
}

TEST_F(HtmlRender, FontFamily) {
    const MessageList messages = {message("user", "x")};
    {
        // Each name is set in a block of its own, so the earlier value is gone before the next one
        // applies.
        test::ScopedEnv font("HTML_FONT_FAMILY", "Noto Sans JP");
        EXPECT_TRUE(has(render(messages), "font-family:'Noto Sans JP','Helvetica Neue',Meiryo,"));
    }
    {
        // Quotes around and inside the name are dropped before the renderer adds its own, so a
        // name typed with quotes is not quoted twice.
        test::ScopedEnv font("HTML_FONT_FAMILY", "'Noto \"Serif\"'");
        EXPECT_TRUE(has(render(messages), "font-family:'Noto Serif','Helvetica Neue'"));
    }
    {
        test::ScopedEnv font("HTML_FONT_FAMILY", "X</style><script>");
        const std::string page = render(messages);
        // The name is written into the style element, where "</style>" would end it early; exactly
        // one end tag may remain, the page's own.
        EXPECT_EQ(count(page, "</style>"), 1u);
        EXPECT_FALSE(has(page, "<script"));
    }
    test::ScopedEnv style("HTML_STYLE", "simple");
    test::ScopedEnv font("HTML_FONT_FAMILY", "Noto Sans JP");
    // The simple style uses the font shorthand and another list of fallbacks, but the chosen name
    // still comes first.
    EXPECT_TRUE(has(render(messages), "font:16px/1.6 'Noto Sans JP',-apple-system,"));
}

TEST_F(HtmlRender, TokenRulesPerScheme) {
    // The message contains no code, yet the token rules have to be in the style sheet all the
    // same.
    const MessageList messages = {message("user", "x")};
    const std::string page = render(messages);
    // Light rules ("default") and, in the dark block, "monokai".
    EXPECT_TRUE(has(page, ".prose .pyg .k{color:#008000;font-weight:bold;font-style:normal}"));
    EXPECT_TRUE(has(page, ".prose .pyg .k{color:#66d9ef;font-weight:normal;font-style:normal}"));
    EXPECT_TRUE(has(page, "--code:#ffffff;--code-text:#3d3a34"));
    EXPECT_TRUE(has(page, "--code:#0d1117;--code-text:#e6edf3"));

    HtmlRenderOptions same;
    same.theme.pyg_style = "monokai";
    same.theme.pyg_style_dark = "monokai";
    // When light and dark use the same highlighting style, its rules are written once and not
    // repeated in the dark block.
    EXPECT_EQ(count(render(messages, same), ".prose .pyg .k{"), 1u);
    HtmlRenderOptions unknown;
    // An unknown style contributes no rules, so the single rule left is the dark one, with
    // monokai's colour.
    unknown.theme.pyg_style = "nosuchstyle";
    unknown.theme.pyg_style_dark = "monokai";
    const std::string fallback = render(messages, unknown);
    EXPECT_EQ(count(fallback, ".prose .pyg .k{"), 1u);
    EXPECT_TRUE(has(fallback, ".prose .pyg .k{color:#66d9ef"));
}

TEST_F(HtmlRender, GeneratedConversationRendersWhole) {
    test::ConversationOptions o;
    o.messages = 60;
    const MessageList messages = test::make_conversation(o);
    const std::string page = render(messages);
    std::size_t sections = 0;
    for (const auto& m : messages) {
        // A user message yields one section per part, so two separators give three; messages of
        // other roles give one each.
        sections += m.role == "user" ? count(m.text, "\n\n---\n\n") + 1 : 1;
    }
    EXPECT_EQ(count(page, "<section class=\"msg "), sections);
    // The generated messages refer to code blocks, and a marker still present would mean one was
    // not resolved.
    EXPECT_FALSE(has(page, "[[LUDRA_CODE_BLOCK_"));
    EXPECT_FALSE(has(page, "\xEE\x81\x88"));  // no code token left
    EXPECT_FALSE(has(page, "\xEE\x81\x8A"));  // no placeholder left
    EXPECT_FALSE(has(page, "\xEE\x80\x80"));  // no guard left
    EXPECT_TRUE(has(page, "ludra-chart"));
    EXPECT_TRUE(has(page, "ludra-prod-"));
}

// The start-up warm-up may render while a save renders: both pages come out
// whole and identical.
TEST_F(HtmlRender, ConcurrentRendersAgree) {
    test::ConversationOptions o;
    o.messages = 80;
    const MessageList messages = test::make_conversation(o);
    // Rendered alone before the threads start, as the page the others are compared with.
    const std::string expected = render(messages);
    // Has its full size before any thread starts, so the references the threads hold stay valid
    // and each one writes to its own element.
    std::vector<std::string> pages(4);
    std::vector<std::thread> threads;
    for (auto& page : pages) threads.emplace_back([&] { page = render(messages); });
    // All threads have to end before the pages are read and before the vectors go out of scope.
    for (auto& t : threads) t.join();
    // Compared as a plain bool, so a mismatch does not print two whole pages into the test log.
    for (const auto& page : pages) EXPECT_TRUE(page == expected);
}

}  // namespace
}  // namespace ludra

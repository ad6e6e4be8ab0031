// SPDX-License-Identifier: MIT
// Pieces of the PDF renderer that decide what is drawn: settings, the block
// split of assistant text and the inline tokens.
#include "core/render/pdf/pdf_blocks.hpp"
#include "core/render/pdf/pdf_images.hpp"
#include "core/render/pdf/pdf_fonts.hpp"
#include "core/render/pdf/pdf_inline.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/render/pdf/pdf_settings.hpp"
#include "core/base/base64.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ludra::test {
namespace {

using namespace ludra::pdf;

// Checks the choices made before drawing: settings text becomes Geometry, assistant text becomes a
// list of blocks, inline marks become text plus spans, and image addresses become bytes or
// nothing. Several tests are tables of input and expected result run through one loop, so a new
// rule usually means a new row. The image tests need no network or waiting, because ImageLoader
// receives a stub fetcher and, for the time limit, a ManualClock. The inline tests need fonts and
// are skipped without them.
TEST(PdfSettings, ParsesNumbersWithDocumentedFallbacks) {
    TempAppEnv app;
    struct Case {
        const char* key;
        const char* value;
        // A pointer to member, so one loop can check a different Geometry field in each row
        // through g.*(c.field).
        double Geometry::*field;
        double expected;
    };
    // Unusable text falls back to the default, while surrounding spaces are accepted. A margin of
    // 500 mm is cut to half the page width minus 72 points, which leaves 144 points between two
    // equal margins. A line spacing of 1 mm is about 2.8 points, below the minimum of 10 * 1.2 +
    // 1.5 = 13.5, so the minimum wins.
    const Case cases[] = {
        {"PDF_BODY_FONT_SIZE", "12.5", &Geometry::body, 10},  // not a whole number
        {"PDF_BODY_FONT_SIZE", "12", &Geometry::body, 12},
        {"PDF_BODY_FONT_SIZE", "abc", &Geometry::body, 10},
        {"PDF_TITLE_FONT_SIZE", " 18 ", &Geometry::title, 18},
        {"PDF_HEADER_FONT_SIZE", "9", &Geometry::header, 9},
        {"PDF_MARGIN_MM", "10", &Geometry::left, mm(10)},
        {"PDF_MARGIN_MM", "x", &Geometry::left, mm(20)},
        {"PDF_MARGIN_MM", "500", &Geometry::left, mm(210) / 2 - 72},  // the text area never vanishes
        {"PDF_LINE_SPACING_MM", "8", &Geometry::line, mm(8)},
        {"PDF_LINE_SPACING_MM", "1", &Geometry::line, 10 * 1.2 + 1.5},
    };
    for (const Case& c : cases) {
        // Must be set before read_pdf_settings runs, as the geometry is computed from what that
        // call returns.
        ScopedEnv env(c.key, c.value);
        const Geometry g = make_geometry(read_pdf_settings());
        EXPECT_NEAR(g.*(c.field), c.expected, 1e-6) << c.key << "=" << c.value;
    }
}

TEST(PdfSettings, GeometryFollowsTheFormulas) {
    TempAppEnv app;
    const Geometry g = make_geometry(read_pdf_settings());
    // A4 in points: 210 mm / 25.4 * 72 = 595.2756, and 297 mm gives 841.8898.
    EXPECT_NEAR(g.page_w, 595.2756, 1e-3);
    EXPECT_NEAR(g.page_h, 841.8898, 1e-3);
    EXPECT_NEAR(g.line, mm(5), 1e-9);  // 14.17 > 10 * 1.2 + 1.5
    EXPECT_NEAR(g.gap, g.line * 0.4, 1e-9);
    EXPECT_NEAR(g.bubble_limit, g.avail * 0.72, 1e-9);
    // Measured from the top of the page: with a 20 mm margin the footer baseline lies 12 mm above
    // the lower edge.
    EXPECT_NEAR(g.footer_baseline, g.page_h - mm(20) * 0.6, 1e-9);
}

// Reduces blocks to their kinds, so the split tests compare order and number but not contents.
std::vector<BlockKind> kinds(const std::vector<Block>& blocks) {
    std::vector<BlockKind> out;
    for (const auto& b : blocks) out.push_back(b.kind);
    return out;
}

TEST(PdfBlocks, SplitsAssistantTextIntoBlocks) {
    using K = BlockKind;
    const std::string products = "[[LUDRA_PRODUCTS:" + base64_encode(R"([{"t":"A"}])") + "]]";
    const std::string chart = "[[LUDRA_CHART:" + base64_encode(R"({"cats":["a"],"series":[{"values":[1]}]})") + "]]";
    // A chart without categories yields no block at all, and its marker does not come back as
    // text.
    const std::string bad_chart = "[[LUDRA_CHART:" + base64_encode(R"({"cats":[]})") + "]]";
    struct Case {
        std::string text;
        std::vector<K> expected;
    };
    // Images on one line form a row, images separated only by blank lines form a grid, and text
    // between them keeps them single. The shopping thumbnail becomes a row even when alone. A
    // marker counts only if nothing but spaces shares its line.
    const Case cases[] = {
        {"plain text\nmore", {K::Text}},
        {"a\n| h1 | h2 |\n|---|:-:|\n| 1 | 2 |\nb", {K::Text, K::Table, K::Text}},
        {"| only |\n|---|\n| 1 |", {K::Text}},                          // one column is no table
        {"| a | b |\n|---|---|---|\n| 1 | 2 |", {K::Text}},              // separator count differs
        {"```\n| a | b |\n|---|---|\n```", {K::Text}},                    // inside code
        {"![x](data:image/png;base64,AA)", {K::Image}},
        {"![x](https://a/1.png) ![y](https://a/2.png)", {K::ImageRow}},
        {"![x](https://encrypted-tbn0.gstatic.com/shopping?q=1)", {K::ImageRow}},
        {"![x](https://a/1.png)\n\n![y](https://a/2.png)", {K::ImageGrid}},
        {"![x](https://a/1.png)\ntext\n![y](https://a/2.png)", {K::Image, K::Text, K::Image}},
        {"see ![x](https://a/1.png) inline", {K::Text}},
        {products, {K::Products}},
        {"  " + chart + "  ", {K::Chart}},
        {bad_chart, {}},
        {"x " + chart, {K::Text}},
    };
    for (const Case& c : cases) EXPECT_EQ(kinds(split_blocks(c.text, {})), c.expected) << c.text;
}

TEST(PdfBlocks, TableRowsArePaddedOrCutToTheHeader) {
    // The header sets three columns: the row with one cell is filled with empty cells and the row
    // with four loses its last. The escaped pipe is cell text and does not start a new column.
    auto blocks = split_blocks("| a | b | c |\n|---|---|---|\n| 1 |\n| 1 | 2 | 3 | 4 |\n| x \\| y | z | w |", {});
    ASSERT_EQ(blocks.size(), 1u);
    const auto& rows = blocks[0].rows;
    // The header is rows[0] and the separator line is not kept, so three data rows make four.
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(rows[1][1], "");
    EXPECT_EQ(rows[2][2], "3");
    EXPECT_EQ(rows[3][0], "x | y");
}

TEST(PdfBlocks, ChartFiguresAndGeneratedImagesStayAlone) {
    ImageBlock chart;
    chart.data_uri = "data:image/png;base64,AAA";
    chart.render_as = "chart";
    ImageBlock gen;
    gen.src = "https://a/gen.png";
    gen.gen = true;
    // Only blank lines separate the five images, so position alone would make them one grid. The
    // chart is matched by its data URI and the generated image by its address; both stand alone,
    // which leaves 1 and 2 as a grid and 3 single.
    const std::string text = "![c](data:image/png;base64,AAA)\n\n![x](https://a/1.png)\n\n![y](https://a/2.png)\n\n"
                             "![g](https://a/gen.png)\n\n![z](https://a/3.png)";
    auto blocks = split_blocks(text, {chart, gen});
    std::vector<BlockKind> k;
    for (const auto& b : blocks)
        if (b.kind != BlockKind::Text) k.push_back(b.kind);
    EXPECT_EQ(k, (std::vector<BlockKind>{BlockKind::Image, BlockKind::ImageGrid, BlockKind::Image, BlockKind::Image}));
    EXPECT_TRUE(blocks[0].images[0].chart_figure);
}

class PdfInline : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test here reaches fonts()
        // without fonts.
        if (!pdf_output_available()) GTEST_SKIP() << "no fonts";
    }
    std::string spans(const RichText& r) {
        std::string out;
        for (const auto& s : r.spans) {
            const char* k = s.kind == RunKind::Bold ? "B" : s.kind == RunKind::Code ? "C" : s.kind == RunKind::Link ? "L" : "N";
            out += std::string(k) + "(" + r.text.substr(s.start, s.end - s.start) + ")";
            // A negative link means the span has none; otherwise it is an index into r.links.
            if (s.link >= 0) out += "->" + r.links[static_cast<std::size_t>(s.link)];
            out += " ";
        }
        return out;
    }
    const FontSet& fonts() { return pdf_font_set(""); }
};

TEST_F(PdfInline, RecognisesBoldCodeAndLinks) {
    struct Case {
        const char* in;
        const char* text;
        const char* spans;
    };
    // Single-star emphasis loses its stars but gets no span, and stars with spaces around them
    // stay. A link to a local file remains as typed. The bare address ends before the closing
    // bracket, which is kept as ordinary text.
    const Case cases[] = {
        {"a **b** c", "a b c", "B(b) "},
        {"*em* and 2 * 3 * 4", "em and 2 * 3 * 4", ""},
        {"use `x y` now", "use x y now", "C(x y) "},
        {"[site](https://e.com/a) ok", "site ok", "L(site)->https://e.com/a "},
        {"[local](file.txt)", "[local](file.txt)", ""},
        {"go https://e.com/x) next", "go https://e.com/x) next", "L(https://e.com/x)->https://e.com/x "},
        {"img ![cat](data:image/png;base64,AAAA) end", "img [cat] end", ""},
        {"⬛⬜", "◼◻", ""},
        {"unclosed `tick and [bracket", "unclosed `tick and [bracket", ""},
    };
    for (const Case& c : cases) {
        RichText r = inline_rich(fonts(), c.in);
        EXPECT_EQ(r.text, c.text) << c.in;
        EXPECT_EQ(spans(r), c.spans) << c.in;
    }
}

TEST_F(PdfInline, PlainTextIsKeptLiterallyAndCleaned) {
    // The control byte and the tab each become a space, CR LF becomes one line feed, and the
    // invalid byte 0xFF becomes U+FFFD.
    RichText r = plain_rich(fonts(), "**x** \x01tab\there\r\n`y` \xff end");
    EXPECT_EQ(r.text, "**x**  tab here\n`y` \xEF\xBF\xBD end");
    EXPECT_TRUE(r.spans.empty());
}

TEST_F(PdfInline, EmojiBecomePicturePlacesWithoutJoiners) {
    // Each emoji leaves one U+FFFC in the text as its place. The variation selector U+FE0F and the
    // joiner U+200D vanish.
    RichText r = plain_rich(fonts(), "a😀\xEF\xB8\x8F b 👍\xE2\x80\x8D");
    ASSERT_EQ(r.emoji.size(), 2u);
    EXPECT_EQ(r.emoji[0].second, U'\U0001F600');
    EXPECT_EQ(r.text, "a\xEF\xBF\xBC b \xEF\xBF\xBC");
}

TEST_F(PdfInline, HeadingTextLosesInlineSyntax) {
    EXPECT_EQ(strip_inline_markdown("**Bold** *em* `code` [link](https://x)"), "Bold em code link");
}

TEST_F(PdfInline, PathologicalLinesStayLinear) {
    std::string s;
    // Builds 1.8 million bytes with 600,000 marks that could open something. There is no time
    // limit to assert; a scan to the end from each mark would show as a test that hardly finishes.
    for (int i = 0; i < 200000; ++i) s += "[a *b `c ";
    s += "]";
    RichText r = inline_rich(fonts(), s);  // would take minutes if quadratic
    EXPECT_GT(r.text.size(), 1000000u);
}

}  // namespace
}  // namespace ludra::test

namespace ludra::test {
namespace {

using namespace ludra::pdf;

std::string png_bytes() {
    const std::string uri = [] {
        // 1x1 red PNG
        return std::string("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
    }();
    // Dereferences the optional unchecked, which relies on the literal above being valid base64.
    return *base64_decode(uri);
}

TEST(PdfImages, WebFetchesStayWithinTheDocumentBudget) {
    int calls = 0;
    // Also checks what the loader passes on: a limit of 6 seconds and 12 * 1024 * 1024 bytes for
    // each request.
    auto fetcher = [&](const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes)
        -> std::optional<FetchedImage> {
        ++calls;
        EXPECT_EQ(timeout.count(), 6000);
        EXPECT_EQ(max_bytes, 12582912u);
        if (url.find("fail") != std::string::npos) return std::nullopt;
        return FetchedImage{"image/png", png_bytes()};
    };
    FetchBudget budget;
    budget.max_fetches = 2;
    ImageLoader loader(fetcher, budget);
    EXPECT_TRUE(loader.load("https://a/1.png"));
    EXPECT_TRUE(loader.load("https://a/1.png"));  // cached: no second request
    EXPECT_FALSE(loader.load("https://a/fail.png"));  // failures do not count
    EXPECT_TRUE(loader.load("HTTP://a/2.png"));
    EXPECT_FALSE(loader.load("https://a/3.png"));  // two successes used the budget
    // The three calls are 1.png, fail.png and 2.png; the repeat came from the cache and 3.png was
    // refused before the fetcher was asked.
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(loader.load("ftp://a/4.png"));
    EXPECT_FALSE(loader.load("file:///etc/passwd"));
    EXPECT_EQ(calls, 3);
    // Data URIs carry their own bytes, so they still load after the web budget is used up.
    EXPECT_TRUE(loader.load("data:image/png;base64," + base64_encode(png_bytes())));
    EXPECT_FALSE(loader.load("data:image/png;base64,!!!!"));
    EXPECT_FALSE(loader.load("data:image/png," + png_bytes()));  // not base64
}

TEST(PdfImages, TimeSpentFetchingIsBounded) {
    // Each fetch takes 40 ms on the document's clock: the 0.1 s budget
    // allows three (0, 40 and 80 ms spent before each), never a fourth.
    test::ManualClock clock;
    int calls = 0;
    auto slow = [&](const std::string&, std::chrono::milliseconds, std::size_t) -> std::optional<FetchedImage> {
        ++calls;
        // Moving the clock inside the fetcher is what the loader sees as time spent, so the test
        // never sleeps.
        clock.advance(0.04);
        return std::nullopt;
    };
    FetchBudget budget;
    budget.max_seconds = 0.1;
    budget.clock = &clock;
    ImageLoader loader(slow, budget);
    // The addresses differ so the cache cannot answer, and since failures do not use up the fetch
    // count, only the time limit can end the calls.
    for (int i = 0; i < 10; ++i) loader.load("https://a/" + std::to_string(i) + ".png");
    EXPECT_EQ(calls, 3);
}

TEST(PdfImages, DecodesOnlyRealPictures) {
    EXPECT_FALSE(decode_picture(""));
    EXPECT_FALSE(decode_picture("not an image at all"));
    auto pic = decode_picture(png_bytes());
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 1);
    EXPECT_TRUE(pic->surface());
}

}  // namespace
}  // namespace ludra::test

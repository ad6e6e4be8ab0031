// SPDX-License-Identifier: MIT
// The PDF renderer end to end: real files read back with poppler-utils, and
// the layout invariant that nothing is drawn outside the page (or, apart
// from footers, outside the text area).
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/base/text_util.hpp"
#include "tests/render/pdf/pdf_check.hpp"
#include "tests/render/pdf/pdf_fixtures.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

namespace ludra::test {
namespace {

namespace fs = std::filesystem;

// Renders whole conversations and judges the result from two sides: the boxes recorded while
// drawing are compared with the geometry, and the finished file is read back for text, links and
// fonts. Most tests go through render_to_file, which returns the path, the geometry and the boxes
// together. The fixture supplies the environment settings and temporary folders that the tests
// share. Box pages count from 0 while the page arguments of pdf_text count from 1, so checks that
// use both must convert. Language, log and environment are process-wide, so tests that change them
// do so around their own renders.
class PdfTest : public EnglishPdfTest {
protected:
    // The settings store keeps the body header lines off unless turned on.
    ScopedEnv stamp_{"BODY_INCLUDE_TIMESTAMP", "1"};
    ScopedEnv url_{"BODY_INCLUDE_URL", "1"};
    TempAppEnv app_;
    TempDir out_;
};

// What each fixture must show besides the common checks.
struct FixtureExpectation {
    std::vector<std::string> text;  // substrings of pdftotext's output
    std::vector<std::string> urls;  // link annotations
    int min_pages = 1;
};

// Keyed by fixture name and read with at(), so a fixture without an entry here fails its test with
// an exception instead of passing unchecked.
const std::map<std::string, FixtureExpectation>& expectations() {
    static const std::map<std::string, FixtureExpectation> table = {
        {"empty", {{"Empty conversation", "Saved at: 2024-06-01 12:00:00", "URL: https://claude.ai/chat/0000-test"}, {}, 1}},
        {"basic",
         {{"**not bold**", "Heading one", "Small heading", "inline code", "quoted line one", "Python", "def f(x):",
           "System notice in the middle", "Member A", "Tool output line", "first part", "second part"},
          {"https://example.com/docs", "https://example.org/bare"},
          1}},
        {"japanese", {{"日本語の会話", "日本語の見出し", "吾輩は猫である", "日本の首都です", "こんにちは世界"}, {}, 1}},
        {"long", {{"Question 0:", "Question 39:"}, {}, 5}},
        {"tables", {{"row 79", "short", "Description"}, {}, 3}},
        {"huge_code", {{"Long line:", "Long block:", "Rust", "value_149"}, {}, 10}},
        {"images", {{"[broken alt]", "[web alt]", "[Image: Missing photo]", "Member B", "Holiday photos"}, {}, 2}},
        {"products",
         {{"Trail running shoe", "$120", "Shop A", "★4.5 (210)", "Alpha", "Sales", "Units per region", "North"},
          {"https://www.google.com/search?tbm=shop&q=trail%20shoe"},
          1}},
    };
    return table;
}

// Takes its environment from PdfTest and its conversation from GetParam, so each fixture runs as a
// separate test with fresh folders.
class PdfFixtureTest : public PdfTest, public ::testing::WithParamInterface<PdfFixture> {};

TEST_P(PdfFixtureTest, RendersReadablePagesInsideTheTextArea) {
    const PdfFixture& f = GetParam();
    const MessageList messages = f.messages();
    std::atomic<int> web_fetches{0};
    PdfRenderOptions options;
    options.fetcher = [&](const std::string&, std::chrono::milliseconds, std::size_t) -> std::optional<FetchedImage> {
        ++web_fetches;  // the network is never used in tests: every web image fails
        return std::nullopt;
    };
    RenderedPdf r = render_to_file(out_.path(), f.name, f.title, messages, options);

    const std::string info = pdf_info(r.path);
    // pdfinfo pads its labels to a column, so the run of spaces is part of the text searched for.
    EXPECT_NE(info.find("Title:           " + f.title), std::string::npos) << info;
    const int pages = pdf_pages(r.path);
    const auto& exp = expectations().at(f.name);
    // Only a lower bound, because the exact number of pages shifts with fonts and line breaks.
    EXPECT_GE(pages, exp.min_pages);

    const std::string text = pdf_text(r.path);
    for (const auto& s : exp.text) EXPECT_NE(text.find(s), std::string::npos) << "missing text: " << s;
    const std::string urls = pdf_urls(r.path);
    for (const auto& u : exp.urls) EXPECT_NE(urls.find(u), std::string::npos) << "missing link: " << u << "\n" << urls;

    // Every page carries the brand text and its number.
    EXPECT_EQ(count_of(text, "Saved with Ludra"), static_cast<std::size_t>(pages));
    for (int p = 1; p <= pages; ++p) {
        // pdftotext may drop the narrow spaces around the slash.
        std::string page_text = pdf_text(r.path, p, p);
        page_text.erase(std::remove(page_text.begin(), page_text.end(), ' '), page_text.end());
        EXPECT_NE(page_text.find(std::to_string(p) + "/" + std::to_string(pages)), std::string::npos)
            << "page " << p;
    }

    auto bad = layout_violations(r);
    // bad.front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(bad.empty()) << bad.size() << " boxes out of place, first: " << bad.front();
    // Box pages start at 0, hence the + 1. Equality shows that the last page of the file has
    // something drawn on it and that no box claims a page beyond it.
    int max_page = 0;
    for (const auto& b : r.boxes) max_page = std::max(max_page, b.page + 1);
    EXPECT_EQ(max_page, pages);
}

// The fixture name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, PdfFixtureTest, ::testing::ValuesIn(pdf_fixtures()),
                         [](const auto& info) { return info.param.name; });

TEST_F(PdfTest, UserBubblesSitAtTheRightAndTheLabelIsDrawnOnce) {
    // The rules split the text into four parts, and the one holding only spaces gets no bubble,
    // which leaves three.
    MessageList m{msg("user", "first part\n\n---\n\nsecond part\n\n---\n\n   \n\n---\n\nthird")};
    RenderedPdf r = render_to_file(out_.path(), "user", "U", m);
    auto bubbles = boxes_of(r, "bubble");
    ASSERT_EQ(bubbles.size(), 3u);
    for (const auto& b : bubbles) EXPECT_NEAR(b.x + b.w, r.geometry.right, 0.01);
    // The title is just "U", so it cannot add to the count of the label.
    EXPECT_EQ(count_of(pdf_text(r.path), "User"), 1u);
}

TEST_F(PdfTest, MarkersAndRolesComeOutAsText) {
    struct Case {
        const char* name;
        MessageRecord message;
        std::vector<std::string> present, absent;
    };
    // Takes the message by value and returns the changed copy, so a case can be written as a
    // single expression in the table.
    auto with_code = [](MessageRecord m, std::vector<CodeBlock> blocks) {
        m.code_blocks = std::move(blocks);
        return m;
    };
    auto named = [](MessageRecord m, std::string name) {
        m.display_role = std::move(name);
        return m;
    };
    // Has alternative text but neither an address nor data, so the drawing has only the label
    // "[Image: lost]" to show.
    ImageBlock no_source;
    no_source.alt = "lost";
    MessageRecord system_image = msg("system", "Attached [[LUDRA_IMAGE_0]]");
    system_image.image_blocks = {no_source};
    // A code marker stays as written when the message has no code blocks at all, but disappears
    // when it has some and the index is too high: 5 with two blocks. In a user message the code
    // comes back as fenced text with its language. A product marker with an unusable payload
    // leaves nothing behind.
    const std::vector<Case> cases = {
        {"user_code", with_code(msg("user", "See [[LUDRA_CODE_BLOCK_0]]"), {{"x = 1", "py"}}), {"```py", "x = 1"}, {}},
        {"literal_marker", msg("assistant", "keep [[LUDRA_CODE_BLOCK_0]] here"), {"[[LUDRA_CODE_BLOCK_0]]"}, {}},
        {"out_of_range", with_code(msg("assistant", "a [[LUDRA_CODE_BLOCK_5]] b"), {{"1", ""}, {"2", ""}}), {"a", "b"},
         {"LUDRA"}},
        {"caption", msg("assistant", "Photo\n\n[[LUDRA_IMGCAP: Source X ]]"), {"Source X"}, {"LUDRA", "*"}},
        {"bad_products", msg("assistant", "[[LUDRA_PRODUCTS:bm90IGpzb24=]]"), {}, {"LUDRA"}},
        {"tool", msg("tool", "ran"), {"Tool", "ran"}, {}},
        {"unknown_role", msg("critic", "hmm"), {"Message", "hmm"}, {}},
        {"named_assistant", named(msg("assistant", "hi"), "Helper"), {"Helper"}, {"Claude"}},
        {"system_image", system_image, {"Attached", "[Image: lost]"}, {"LUDRA"}},
    };
    for (const auto& c : cases) {
        RenderedPdf r = render_to_file(out_.path(), c.name, "M", MessageList{c.message});
        // pdftotext guesses spaces from gaps and misses some narrow ones: compare without them.
        auto squeeze = [](std::string t) {
            t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
            return t;
        };
        std::string text = pdf_text(r.path);
        // Looks only at text before the first footer. If the footer were not found, npos would
        // keep the whole text.
        text = squeeze(text.substr(0, text.find("Saved with Ludra")));
        for (const auto& p : c.present)
            EXPECT_NE(text.find(squeeze(p)), std::string::npos) << c.name << ": " << p << "\n" << text;
        for (const auto& a : c.absent)
            EXPECT_EQ(text.find(squeeze(a)), std::string::npos) << c.name << ": " << a << "\n" << text;
    }
}

// The labels a PDF draws come from the translations, in the interface
// language: the user's label, an unknown role's, an image that was not
// captured.
TEST_F(PdfTest, LabelsFollowTheLanguage) {
    // The two messages cover both label forms: an image with a title, and one with neither title
    // nor source.
    MessageRecord user = msg("user", "question [[LUDRA_IMAGE_0]]");
    user.image_blocks = {ImageBlock{}};
    user.image_blocks[0].title = "photo.png";
    MessageRecord lost = msg("critic", "note [[LUDRA_IMAGE_0]]");
    lost.image_blocks = {ImageBlock{}};
    struct Case {
        const char* lang;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"en", {"User", "[Image: photo.png]", "Message", "[Image]"}, {"画像", "ユーザー"}},
        {"ja", {"ユーザー", "[画像: photo.png]", "メッセージ", "[画像]"}, {"Image", "User"}},
    };
    for (const auto& c : cases) {
        // Must come before the render, because the labels are looked up while the document is
        // drawn.
        set_lang_override(c.lang);
        RenderedPdf r = render_to_file(out_.path(), std::string("labels_") + c.lang, "L", MessageList{user, lost});
        std::string text = pdf_text(r.path);
        // The footer is cut off so that its words cannot satisfy or break the checks below.
        text = text.substr(0, text.find("Ludra"));
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        // Taken by value because the spaces are removed from it, to match the text squeezed above.
        for (std::string p : c.present) {
            p.erase(std::remove(p.begin(), p.end(), ' '), p.end());
            EXPECT_NE(text.find(p), std::string::npos) << c.lang << ": " << p << "\n" << text;
        }
        for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.lang << ": " << a << "\n" << text;
    }
    // The override is global and would otherwise stay on the last language of the table.
    set_lang_override("en");
}

TEST_F(PdfTest, ConsecutiveParticipantMessagesShowTheNameOnce) {
    MessageList m;
    for (int i = 0; i < 4; ++i) {
        // Four messages in a row from one participant must give one name label; the change to
        // Member B brings the next.
        auto p = msg("participant", "hello " + std::to_string(i));
        p.display_role = "Member A";
        m.push_back(p);
    }
    auto other = msg("participant", "from B");
    other.display_role = "Member B";
    m.push_back(other);
    RenderedPdf r = render_to_file(out_.path(), "participants", "P", m);
    const std::string text = pdf_text(r.path);
    EXPECT_EQ(count_of(text, "Member A"), 1u);
    EXPECT_EQ(count_of(text, "Member B"), 1u);
    // Participants sit at the left margin, unlike the user, whose bubbles end at the right one.
    for (const auto& b : boxes_of(r, "bubble")) EXPECT_NEAR(b.x, r.geometry.left, 0.01);
}

TEST_F(PdfTest, CodeLongerThanAPageContinuesOnConsecutivePagesWithOneHeader) {
    auto a = msg("assistant", "[[LUDRA_CODE_BLOCK_0]]");
    std::string body;
    for (int i = 0; i < 200; ++i) body += "x = " + std::to_string(i) + "\n";
    a.code_blocks.push_back(CodeBlock{.body = body, .lang = "py"});
    RenderedPdf r = render_to_file(out_.path(), "code", "C", MessageList{a});
    auto code = boxes_of(r, "code");
    ASSERT_GE(code.size(), 3u);
    // Each further box must be on the very next page, so neither a skipped page nor two boxes on
    // one page passes.
    for (std::size_t i = 1; i < code.size(); ++i) {
        EXPECT_EQ(code[i].page, code[i - 1].page + 1);
        EXPECT_NEAR(code[i].y, r.geometry.top, 0.01);  // continuation boxes start at the top
    }
    const std::string text = pdf_text(r.path);
    // The language "py" is shown as "Python", and only above the first of the boxes.
    EXPECT_EQ(count_of(text, "Python"), 1u);
    // The last line of the code, so nothing was dropped at the page breaks.
    EXPECT_NE(text.find("x = 199"), std::string::npos);
}

// Code that itself holds fence lines (a Markdown file, a README) stays one
// code box with its fence lines visible; the prose, table and image after
// it are drawn as such.
TEST_F(PdfTest, FenceLinesInsideCodeStayCode) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<CodeBlock> code;
        std::size_t code_boxes;
        std::vector<std::string> present;
    };
    // The same tail follows each case. If a fence were closed too late the code would swallow it,
    // and the table and image counted below would be missing.
    const std::string after = "\n\nAfter the code.\n\n| Col A | Col B |\n|---|---|\n| a1 | b1 |\n\n![pic](" +
                              image_data_uri(40, 30) + ")\n";
    // The inner fences are paired, unpaired, and longer than three backticks, so neither counting
    // fences nor a fixed fence length would pass. In the raw text case the four-backtick fence
    // closes only at another run of four, and the lines with three remain code.
    const std::vector<Case> cases = {
        {"readme", "[[LUDRA_CODE_BLOCK_0]]" + after,
         {CodeBlock{.body = "# Readme\n```bash\nmake install\n```\nDone.", .lang = "markdown"}}, 1,
         {"```bash", "make install", "Done.", "After the code."}},
        {"odd fence count", "[[LUDRA_CODE_BLOCK_0]]" + after,
         {CodeBlock{.body = "Start:\n```\nunclosed line", .lang = "md"}}, 1, {"unclosed line", "After the code."}},
        {"longer run inside", "[[LUDRA_CODE_BLOCK_0]]" + after,
         {CodeBlock{.body = "````\nfour\n````\n```", .lang = ""}}, 1, {"````", "four", "After the code."}},
        {"raw text with a longer fence", "````md\n```js\nlet x = 1;\n```\n````" + after, {}, 1, {"```js", "let x = 1;"}},
        {"backticks on one line are inline code", "```inline```" + after, {}, 0, {"inline", "After the code."}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = msg("assistant", c.text);
        m.code_blocks = c.code;
        // Files are numbered because the case names contain spaces.
        RenderedPdf r = render_to_file(out_.path(), "fence" + std::to_string(n++), "F", MessageList{m});
        EXPECT_EQ(boxes_of(r, "code").size(), c.code_boxes);
        EXPECT_EQ(boxes_of(r, "table-head").size(), 2u);  // one table, two header cells
        EXPECT_EQ(boxes_of(r, "image").size(), 1u);
        const std::string text = pdf_text(r.path);
        for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        EXPECT_NE(text.find("a1"), std::string::npos);
    }
}

// A message or block that fails to draw leaves a visible line in its place
// and a warning in the log; the rest of the document is drawn.
TEST_F(PdfTest, APartThatFailsToDrawLeavesAVisibleLine) {
    struct Case {
        const char* name;
        const char* failing_box;  // the first box of this kind throws
        std::string part;
    };
    auto table = msg("assistant", "Before.\n\n| H1 | H2 |\n|---|---|\n| c1 | c2 |\n\nAfter the table.");
    MessageList messages{msg("user", "A question."), table, msg("assistant", "Last words.")};
    // An exception at a table header cell costs only that block, so the text around the table
    // remains. One at a bubble costs the whole user message, and the later messages remain.
    const std::vector<Case> cases = {{"block", "table-head", "block"}, {"message", "bubble", "message"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the current log so that this render starts a new one; otherwise the second case
        // could find the warnings of the first.
        shutdown_logging_for_tests();
        PdfRenderOptions options;
        // Shared, because the std::function holds its own copy of the captures and the test must
        // still see the flag change.
        auto thrown = std::make_shared<bool>(false);
        const std::string kind = c.failing_box;
        options.observer = [thrown, kind](const pdf::DrawnBox& b) {
            // Throws once only, so the replacement line and later boxes of the same kind can be
            // drawn.
            if (!*thrown && b.what == kind) {
                *thrown = true;
                throw std::runtime_error("drawing failed on purpose");
            }
        };
        RenderArgs args;
        args.title = "Failing";
        args.messages = &messages;
        const fs::path out = out_.path() / (std::string(c.name) + ".pdf");
        // The render still reports success: a part that fails does not fail the document.
        ASSERT_TRUE(render_pdf(args, out, options));
        // Shows that a box of this kind was really reached; without it a renamed box would leave
        // the failure path untested.
        ASSERT_TRUE(*thrown);
        const std::string text = pdf_text(out);
        EXPECT_EQ(count_of(text, "[This part could not be drawn]"), 1u) << text;
        EXPECT_NE(text.find("Last words."), std::string::npos);
        EXPECT_NE(text.find("After the table."), std::string::npos);
        const std::string log = read_text(log_dir() / "run_latest.log");
        EXPECT_NE(log.find("PDF part could not be drawn"), std::string::npos) << log;
        // The log must also say which level failed, "block" or "message".
        EXPECT_NE(log.find(c.part), std::string::npos);
        EXPECT_NE(log.find("[WARNING]"), std::string::npos);
    }
    shutdown_logging_for_tests();
}

TEST_F(PdfTest, QuoteAcrossPagesHasOneBarPerPageEndingAtTheLastLine) {
    std::string quote;
    // Ninety lines at the default 5 mm need at least 450 mm, more than one A4 page is high.
    for (int i = 0; i < 90; ++i) quote += "> quoted line " + std::to_string(i) + "\n";
    RenderedPdf r = render_to_file(out_.path(), "quote", "Q", MessageList{msg("assistant", quote)});
    const double bar_x = r.geometry.left + pdf::mm(1.5);
    std::map<int, int> bars_per_page;
    for (const auto& b : boxes_of(r, "line")) {
        // Other lines share this box kind, so only those centred within a point of the bar's
        // place, 1.5 mm inside the left margin, are counted.
        if (std::fabs(b.x + b.w / 2 - bar_x) > 1) continue;
        ++bars_per_page[b.page];
        EXPECT_LE(b.y + b.h, r.geometry.bottom + 1);
    }
    const int pages = pdf_pages(r.path);
    ASSERT_GE(pages, 2);
    // A page without a bar reads as 0 from the map and fails, just as a page with two does.
    for (int p = 0; p < pages; ++p) EXPECT_EQ(bars_per_page[p], 1) << "page " << p + 1;
    // The text of each page lies beside its bar.
    for (const auto& t : boxes_of(r, "text")) {
        if (t.what != "text" || t.y < r.geometry.top) continue;
        EXPECT_GE(t.x, bar_x);
    }
}

TEST_F(PdfTest, TableLongerThanAPageRepeatsItsHeader) {
    std::string table = "| Key | Description |\n|---|---|\n";
    // The rows avoid the word "Description", so each occurrence found on a page comes from a
    // header.
    for (int i = 0; i < 120; ++i) table += "| k" + std::to_string(i) + " | some words " + std::to_string(i) + " |\n";
    RenderedPdf r = render_to_file(out_.path(), "table", "T", MessageList{msg("assistant", table)});
    const int pages = pdf_pages(r.path);
    ASSERT_GE(pages, 2);
    for (int p = 1; p <= pages; ++p)
        EXPECT_EQ(count_of(pdf_text(r.path, p, p), "Description"), 1u) << "page " << p;
    // Two columns give two header cells on each page.
    EXPECT_EQ(boxes_of(r, "table-head").size(), static_cast<std::size_t>(2 * pages));
}

TEST_F(PdfTest, NarrowColumnsAreRaisedToAThirdOfTheirShareBeforeScaling) {
    std::string table = "| long | a | b |\n|---|---|---|\n| " + std::string(400, 'w') + " | x | y |\n";
    RenderedPdf r = render_to_file(out_.path(), "skew", "T", MessageList{msg("assistant", table)});
    auto heads = boxes_of(r, "table-head");
    ASSERT_EQ(heads.size(), 3u);
    const double a = r.geometry.avail;
    // An equal share of three columns is a / 3, and a third of that is a / 9. On default A4, a is
    // about 481.9, so the long column starts at 479.5 and the short ones are raised from about 1.2
    // to 53.5.
    const double minimum = a / 9, long_col = a * 400 / 402;  // weights 400, 1, 1
    // The raised widths add up to about 586.6, too much for 481.9, so all three shrink by the same
    // factor of about 0.82, to roughly 393.9, 44.0 and 44.0.
    const double scale = a / (long_col + 2 * minimum);
    EXPECT_NEAR(heads[0].w, long_col * scale, 0.01);
    EXPECT_NEAR(heads[1].w, minimum * scale, 0.01);
    EXPECT_NEAR(heads[2].w, minimum * scale, 0.01);
}

TEST_F(PdfTest, ImagesScaleIntoTheirBoxesAndGalleriesTile) {
    // Picks the fixture by position, so inserting one earlier in the list would change what this
    // test renders.
    RenderedPdf r = render_to_file(out_.path(), "images", "I", pdf_fixtures()[6].messages());
    auto images = boxes_of(r, "image");
    ASSERT_FALSE(images.empty());
    const auto& g = r.geometry;
    bool chart_wide = false;
    for (const auto& b : images) {
        EXPECT_LE(b.h, g.text_height() * 0.9 + 0.01);
        // 72 % of the text width is the limit for bubbles; at least one image must be wider than
        // that.
        if (b.w > g.avail * 0.72 + 1) chart_wide = true;
    }
    EXPECT_TRUE(chart_wide) << "the chart figure takes up to 98 % of the width";
    // Gallery of three and a shopping row of two: five grey or image tiles side by side.
    EXPECT_EQ(boxes_of(r, "tile").size(), 2u);  // the two failed shopping thumbnails
}

TEST_F(PdfTest, ChartBarsOfZeroStayVisible) {
    const std::string chart = chart_marker(R"({"cats":["a","b"],"series":[{"label":"s","values":[3,0]}]})");
    RenderedPdf r = render_to_file(out_.path(), "chart", "C", MessageList{msg("assistant", chart)});
    auto bars = boxes_of(r, "bar");
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_GT(bars[0].w, 50);
    // A value of 0 still gets a bar half a point wide, so it can be told from a missing one.
    EXPECT_NEAR(bars[1].w, 0.5, 1e-6);
}

TEST_F(PdfTest, HeadingsUseTheTitleAndHeaderSizesInBold) {
    // The same capitals at three levels, so the measured heights differ only through the font
    // size.
    RenderedPdf r = render_to_file(out_.path(), "headings", "H", MessageList{msg("assistant", "# HHH\n### HHH\nHHH")});
    std::vector<double> heights;
    for (const auto& b : boxes_of(r, "text"))
        if (b.y > r.geometry.top + 60) heights.push_back(b.h);  // past the title, meta lines and the label
    ASSERT_EQ(heights.size(), 3u);
    // Capital letters: the ink height follows the font size (14, 11, 10).
    EXPECT_NEAR(heights[0] / heights[2], 14.0 / 10.0, 0.05);
    EXPECT_NEAR(heights[1] / heights[2], 11.0 / 10.0, 0.05);
    EXPECT_NE(pdf_fonts(r.path).find("NotoSans-Bold"), std::string::npos);
}

TEST_F(PdfTest, EmojiArePictures) {
    RenderedPdf r = render_to_file(out_.path(), "emoji", "E", MessageList{msg("assistant", "Smile 😀 and ✅ done")});
    auto emoji = boxes_of(r, "emoji");
    ASSERT_EQ(emoji.size(), 2u);
    // An emoji is a little wider than the body size: 10.5 points at the default of 10.
    for (const auto& e : emoji) EXPECT_NEAR(e.w, r.geometry.body * 1.05, 0.01);
}

TEST_F(PdfTest, PageSizeAndOrientationComeFromTheSettings) {
    struct Case {
        const char* size;
        const char* landscape;
        const char* expected;
    };
    // Landscape swaps the sides, so letter comes out 792 wide and 612 high. "1" and "on" turn it
    // on and "no" leaves it off. The size B5 is not supported and gives A4, still turned to
    // landscape.
    for (const Case& c : {Case{"letter", "1", "792 x 612 pts (letter)"}, Case{"A4", "no", "595.276 x 841.89 pts (A4)"},
                          Case{"B5", "on", "841.89 x 595.276 pts (A4)"}}) {
        ScopedEnv size("PDF_PAGE_SIZE", c.size);
        ScopedEnv land("PDF_LANDSCAPE", c.landscape);
        RenderedPdf r = render_to_file(out_.path(), std::string("size_") + c.size, "S", pdf_fixtures()[1].messages());
        EXPECT_NE(pdf_info(r.path).find(c.expected), std::string::npos) << c.size << "\n" << pdf_info(r.path);
        // The text area follows the page size, so the layout rule must hold for each shape.
        EXPECT_TRUE(layout_violations(r).empty()) << c.size;
    }
}

TEST_F(PdfTest, UserFontFileIsEmbeddedAndABadPathFallsBack) {
    const fs::path serif = "/usr/share/fonts/truetype/noto/NotoSerif-Regular.ttf";
    const fs::path collection = "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc";
    MessageList m{msg("assistant", "Serif text and 日本語")};
    // These fonts belong to the system and may be absent, in which case the part is passed over
    // without a failure.
    if (fs::exists(serif)) {
        ScopedEnv font("PDF_TTF_PATH", serif.string());
        RenderedPdf r = render_to_file(out_.path(), "serif", "F", m);
        EXPECT_NE(pdf_fonts(r.path).find("NotoSerif-Regular"), std::string::npos) << pdf_fonts(r.path);
    }
    // A collection holds several faces in one file, so this checks that a face can be taken from
    // it and embedded.
    if (fs::exists(collection)) {
        ScopedEnv font("PDF_TTF_PATH", collection.string());
        RenderedPdf r = render_to_file(out_.path(), "serif_ttc", "F", m);
        EXPECT_NE(pdf_fonts(r.path).find("NotoSerifCJK"), std::string::npos) << pdf_fonts(r.path);
    }
    {
        shutdown_logging_for_tests();  // a fresh run log inside the test's folders
        const std::string missing = (out_.path() / "missing.ttf").string();
        ScopedEnv font("PDF_TTF_PATH", missing);
        // A path that does not exist must not stop the export: the default font is used, and the
        // log names the file so the user can find the setting.
        RenderedPdf r = render_to_file(out_.path(), "missing_font", "F", m);
        EXPECT_NE(pdf_text(r.path).find("Serif text"), std::string::npos);
        EXPECT_NE(pdf_fonts(r.path).find("NotoSans-Regular"), std::string::npos);
        const std::string log = read_text(log_dir() / "run_latest.log");
        EXPECT_NE(log.find("PDF font file could not be loaded"), std::string::npos) << log;
        EXPECT_NE(log.find("missing.ttf"), std::string::npos);
    }
    {
        // Here the file exists but its contents are no font, so the fallback has to come from
        // loading it and not from a check of the path.
        write_text(out_.path() / "not_a_font.ttf", "this is no font");
        ScopedEnv font("PDF_TTF_PATH", (out_.path() / "not_a_font.ttf").string());
        RenderedPdf r = render_to_file(out_.path(), "bad_font", "F", m);
        EXPECT_NE(pdf_text(r.path).find("Serif text"), std::string::npos);
    }
}

TEST_F(PdfTest, OutputIsReplacedWholeAndAFailedWriteLeavesNothing) {
    const fs::path target = out_.path() / "doc.pdf";
    write_text(target, "old contents");
    RenderArgs args;
    args.title = "Doc";
    // An empty conversation is still passed as a valid pointer, and a document is written for it.
    MessageList none;
    args.messages = &none;
    EXPECT_TRUE(render_pdf(args, target));
    // rfind with position 0 tests the start of the text only, so the old contents must be gone
    // from the front.
    EXPECT_EQ(read_text(target).rfind("%PDF-", 0), 0u);
    // Any temporary file used while writing would show up here next to the target.
    for (const auto& e : fs::directory_iterator(out_.path())) EXPECT_EQ(e.path(), target) << "stray file";

    const fs::path missing = out_.path() / "no_such_folder" / "doc.pdf";
    // The folder is missing, so the write must throw, and it must not create the folder on the
    // way.
    EXPECT_THROW(render_pdf(args, missing), std::exception);
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(PdfTest, BytesWithoutAFileServeTheWarmUp) {
    RenderArgs args;
    args.title = "Warm-up";
    MessageList m{msg("user", "hi"), msg("assistant", "hello")};
    args.messages = &m;
    const std::string bytes = render_pdf_bytes(args);
    EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
    // The start mark and the end mark together show that the bytes form a finished document, not
    // one cut short.
    EXPECT_NE(bytes.find("%%EOF"), std::string::npos);
}

TEST_F(PdfTest, TwoThreadsRenderAtOnce) {
    std::atomic<int> ok{0};
    auto job = [&](int n) {
        RenderArgs args;
        args.title = "Thread " + std::to_string(n);
        // Each thread owns its messages, and args only points to them, so they must live until the
        // last render of the job.
        const MessageList m = pdf_fixtures()[2].messages();
        args.messages = &m;
        // Three renders on each of two threads make it likely that they overlap; all six must
        // produce a document.
        for (int i = 0; i < 3; ++i)
            if (render_pdf_bytes(args).rfind("%PDF-", 0) == 0) ++ok;
    };
    std::thread a(job, 1), b(job, 2);
    // The counter is final only after both threads have ended.
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 6);
}

TEST_F(PdfTest, TheLayoutHelperChangesNothingOnThePage) {
    // Big enough for the helper thread: the same boxes in the same places,
    // the same text, with and without it.
    MessageList m;
    for (int round = 0; round < 3; ++round)
        for (const auto& f : pdf_fixtures()) {
            // Left out of the mixture; the other fixtures three times over must still reach the
            // size checked below.
            if (f.name == "huge_code") continue;
            for (auto& message : f.messages()) m.push_back(message);
        }
    std::size_t bytes = 0;
    for (const auto& message : m) bytes += message.text.size();
    // Below the threshold both renders would run without the helper and the comparison would prove
    // nothing, so smaller fixtures stop the test here.
    ASSERT_GT(bytes, 300u * 1024);  // above the helper's threshold
    PdfRenderOptions alone;
    alone.layout_helper = false;
    RenderedPdf a = render_to_file(out_.path(), "alone", "Helper", m, alone);
    // Uses the default options, which leave the helper on.
    RenderedPdf b = render_to_file(out_.path(), "helped", "Helper", m);
    ASSERT_EQ(a.boxes.size(), b.boxes.size());
    for (std::size_t i = 0; i < a.boxes.size(); ++i) {
        const Box& x = a.boxes[i];
        const Box& y = b.boxes[i];
        // The doubles are compared exactly, with no tolerance: the helper may change when the work
        // is done but not any result.
        ASSERT_TRUE(x.page == y.page && x.what == y.what && x.x == y.x && x.y == y.y && x.w == y.w && x.h == y.h)
            << "box " << i << ": " << x.what << " page " << x.page << " vs " << y.what << " page " << y.page;
    }
    EXPECT_EQ(pdf_text(a.path), pdf_text(b.path));
}

TEST_F(PdfTest, HugeMessagesLayOutWithinThePage) {
    // Over the one-pass limit: counted first, then written page by page.
    RenderedPdf r = render_to_file(out_.path(), "huge", "Huge", huge_message_fixture());
    const int pages = pdf_pages(r.path);
    EXPECT_GT(pages, 100);
    auto bad = layout_violations(r);
    EXPECT_TRUE(bad.empty()) << bad.size() << " first: " << bad.front();
    std::string last = pdf_text(r.path, pages, pages);
    last.erase(std::remove(last.begin(), last.end(), ' '), last.end());
    EXPECT_NE(last.find(std::to_string(pages) + "/" + std::to_string(pages)), std::string::npos);
    // The first page already has to name the final total, which is known only once the whole
    // document has been laid out.
    std::string first = pdf_text(r.path, 1, 1);
    first.erase(std::remove(first.begin(), first.end(), ' '), first.end());
    EXPECT_NE(first.find("1/" + std::to_string(pages)), std::string::npos);
}

TEST_F(PdfTest, TheBrandLogoReplacesTheGlyphWhenItsFileExists) {
    MessageList m{msg("assistant", "hello")};
    // Rendered before the logo is copied into the app folder, so this one has to draw the glyph.
    RenderedPdf plain = render_to_file(out_.path(), "glyph", "G", m);
    EXPECT_EQ(boxes_of(plain, "glyph").size(), 1u);

    const fs::path svg = fs::path(get_env("LUDRA_SOURCE_DIR").value_or(".")) / "core" / "assets" / "claude-spark.svg";
    // The glyph check above has already run by now; only the logo half is skipped.
    if (!fs::exists(svg)) GTEST_SKIP() << "no logo file in the tree";
    fs::create_directories(app_.app_dir() / "assets");
    fs::copy_file(svg, app_.app_dir() / "assets" / "claude-spark.svg");
    RenderedPdf logo = render_to_file(out_.path(), "logo", "G", m);
    EXPECT_TRUE(boxes_of(logo, "glyph").empty());
    auto images = boxes_of(logo, "image");
    ASSERT_EQ(images.size(), 1u);
    // The logo is at most 5.5 mm wide and centred 2.5 mm inside the left margin, so a picture of
    // another shape keeps the same middle.
    EXPECT_LE(images[0].w, pdf::mm(5.5) + 0.01);
    EXPECT_NEAR(images[0].x + images[0].w / 2, logo.geometry.left + pdf::mm(2.5), 0.01);
}

}  // namespace
}  // namespace ludra::test

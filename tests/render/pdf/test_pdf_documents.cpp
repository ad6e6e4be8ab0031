// SPDX-License-Identifier: MIT
// Document artifacts, wrapped code lines, code blocks at a page foot and
// message times in the PDF, read back with poppler-utils.
#include "core/i18n/i18n.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/base/text_util.hpp"
#include "tests/render/pdf/pdf_check.hpp"
#include "tests/render/pdf/pdf_fixtures.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

namespace ludra::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : split(text, '\n')) out.push_back(l);
    return out;
}

bool has_text(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class ZoneFixture {
public:
    explicit ZoneFixture(const char* zone) : tz_("TZ", zone) { tzset(); }
    ~ZoneFixture() { tzset(); }

private:
    ScopedEnv tz_;
};

std::string layout_text(const fs::path& pdf) { return run_command("pdftotext -layout -enc UTF-8 '" + pdf.string() + "' - 2>/dev/null"); }

class PdfDocuments : public EnglishPdfTest {
protected:
    ScopedEnv stamp_{"BODY_INCLUDE_TIMESTAMP", "0"};
    ScopedEnv url_{"BODY_INCLUDE_URL", "0"};
    ScopedEnv time_{"BODY_INCLUDE_MESSAGE_TIME", std::nullopt};
    TempAppEnv app_;
    TempDir out_;
};

CodeBlock artifact(std::string body, std::string lang, std::string title, std::string kind, std::string type) {
    return CodeBlock{std::move(body), std::move(lang), std::move(title), std::move(kind), std::move(type)};
}

TEST_F(PdfDocuments, DocumentArtifactsAreCardsOfProseNotCode) {
    const std::string recipe =
        "# Weeknight salmon\n\nA quick dinner whose glaze caramelises under the grill while the rice finishes, "
        "thick enough to cling to the fish and glossy enough to make the plate look finished without any garnish.\n\n"
        "| Ingredient | Amount |\n|---|---|\n| Salmon | 2 fillets |\n| Miso | 2 tbsp |\n\n- Whisk the glaze\n- Grill it\n";
    const std::string story = "The keeper counted the ships every evening.\nShe wrote each count in a blue notebook.\n\n"
                              "On the twelfth winter a light answered hers.";
    auto m = msg("assistant", "Here is the recipe.\n\n**Artifact: Weeknight salmon**\n\n[[LUDRA_CODE_BLOCK_0]]\n\n"
                              "And the story.\n\n**Artifact: The Keeper**\n\n[[LUDRA_CODE_BLOCK_1]]\n\n"
                              "**Artifact: calc.py**\n\n[[LUDRA_CODE_BLOCK_2]]\n\nThe end.");
    m.code_blocks = {artifact(recipe, "markdown", "Weeknight salmon", "document", "text/markdown"),
                     artifact(story, "", "The Keeper", "document", "text/plain"),
                     artifact("total = 0\nfor x in xs:\n    total += x", "python", "calc.py", "code", "application/vnd.ant.code")};
    RenderedPdf r = render_to_file(out_.path(), "documents", "D", MessageList{m});
    EXPECT_TRUE(layout_violations(r).empty());

    // Two cards with their label as heading, one code box (the code artifact).
    EXPECT_EQ(boxes_of(r, "card-head").size(), 2u);
    EXPECT_EQ(boxes_of(r, "code").size(), 1u);
    EXPECT_EQ(boxes_of(r, "table-head").size(), 2u);  // the recipe's table is a table
    const std::string text = pdf_text(r.path);
    EXPECT_EQ(count_of(text, "Artifact: Weeknight salmon"), 1u) << text;
    EXPECT_EQ(count_of(text, "Artifact: The Keeper"), 1u);
    EXPECT_EQ(count_of(text, "Artifact: calc.py"), 1u);
    EXPECT_EQ(count_of(text, "#"), 0u) << "headings are drawn as headings";
    EXPECT_NE(text.find("Python"), std::string::npos);
    // Prose wraps at words: every word of the paragraph comes out whole.
    for (const char* word : {"caramelises", "finishes,", "glossy", "garnish."}) {
        EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
    }
    // The plain text keeps its lines.
    const auto lines = lines_of(text);
    auto line_starting = [&](const std::string& s) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(trim(l), s); });
    };
    EXPECT_TRUE(line_starting("She wrote each count"));
    EXPECT_TRUE(line_starting("On the twelfth winter"));
    EXPECT_LT(text.find("Here is the recipe."), text.find("Weeknight salmon"));
    EXPECT_LT(text.find("light answered hers."), text.find("The end."));
}

// A card longer than a page: its bar runs down each page inside the text
// area, and the prose goes on at the card's indent.
TEST_F(PdfDocuments, LongDocumentRunsOverPagesWithItsBar) {
    std::string body;
    for (int i = 0; i < 120; ++i) body += "Paragraph " + std::to_string(i) + " of the report.\n\n";
    auto m = msg("assistant", "[[LUDRA_CODE_BLOCK_0]]");
    m.code_blocks = {artifact(body, "markdown", "Report", "document", "text/markdown")};
    RenderedPdf r = render_to_file(out_.path(), "long_document", "D", MessageList{m});
    EXPECT_TRUE(layout_violations(r).empty());
    const int pages = pdf_pages(r.path);
    ASSERT_GE(pages, 3);
    const double bar_x = r.geometry.left + pdf::mm(1.2);
    std::map<int, int> bars;
    for (const auto& b : boxes_of(r, "line")) {
        if (std::abs(b.x + b.w / 2 - bar_x) > 1) continue;
        ++bars[b.page];
        EXPECT_GE(b.y, r.geometry.top - 1);
        EXPECT_LE(b.y + b.h, r.geometry.bottom + 1);
    }
    for (int p = 0; p < pages; ++p) EXPECT_EQ(bars[p], 1) << "page " << p + 1;
    for (const auto& t : boxes_of(r, "text")) {
        if (t.page > 0 && t.y < r.geometry.bottom) EXPECT_GE(t.x, r.geometry.left + pdf::mm(5) - 0.5);
    }
    EXPECT_NE(pdf_text(r.path).find("Paragraph 119 of the report."), std::string::npos);
}

TEST_F(PdfDocuments, WrappedCodeLinesStartWithAContinuationMark) {
    auto m = msg("assistant", "[[LUDRA_CODE_BLOCK_0]]");
    const std::string long_line = "result = compute(" + std::string(150, 'a') + ", tail_marker)";
    m.code_blocks = {CodeBlock{.body = long_line + "\nshort_line = 1\n    indented_line = 2", .lang = "python"}};
    RenderedPdf r = render_to_file(out_.path(), "wrapped", "W", MessageList{m});
    const auto lines = lines_of(layout_text(r.path));
    // From the long line's start to the next source line: every visual line
    // after the first starts with the mark, and together they hold the line.
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return has_text(l, "result = compute("); });
    ASSERT_NE(first, lines.end());
    EXPECT_FALSE(starts_with(trim(*first), "↪"));
    std::string joined = trim(*first);
    std::size_t marks = 0;
    for (auto it = first + 1; it != lines.end() && !has_text(*it, "short_line"); ++it) {
        const std::string t = trim(*it);
        if (t.empty()) continue;
        ASSERT_TRUE(starts_with(t, "↪")) << t;
        ++marks;
        joined += trim(t.substr(std::string("↪").size()));
    }
    EXPECT_GE(marks, 1u);
    EXPECT_EQ(joined, long_line);
    // Lines of their own carry no mark, whatever their indent.
    for (const auto& l : lines) {
        if (has_text(l, "short_line") || has_text(l, "indented_line")) EXPECT_FALSE(starts_with(trim(l), "↪")) << l;
    }
    // Marks sit in the box's left padding, before the code text.
    for (const auto& b : boxes_of(r, "code")) {
        for (const auto& t : boxes_of(r, "text")) {
            if (t.page == b.page && t.y >= b.y && t.y + t.h <= b.y + b.h) EXPECT_GE(t.x, b.x - 0.5);
        }
    }
}

// A block that fits on a page starts on the next page instead of leaving a
// few lines at this page's foot; wherever it would start, it stays whole.
TEST_F(PdfDocuments, CodeThatFitsAPageIsNotSplitAtAPageFoot) {
    std::string code;
    for (int i = 0; i < 10; ++i) code += "value_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    int split_pages = 0, starts_on_second = 0;
    for (int filler = 40; filler <= 62; ++filler) {
        std::string text;
        for (int i = 0; i < filler; ++i) text += "- filler line " + std::to_string(i) + "\n";
        auto m = msg("assistant", text + "\n[[LUDRA_CODE_BLOCK_0]]\n\nAfter.");
        m.code_blocks = {CodeBlock{.body = code, .lang = "python"}};
        RenderedPdf r = render_to_file(out_.path(), "foot" + std::to_string(filler), "K", MessageList{m});
        const auto boxes = boxes_of(r, "code");
        ASSERT_FALSE(boxes.empty());
        if (boxes.size() > 1) ++split_pages;
        if (boxes[0].page == 1) ++starts_on_second;
    }
    EXPECT_EQ(split_pages, 0);
    EXPECT_GT(starts_on_second, 0) << "the fillers never pushed the block to the page foot";

    // Longer blocks still split, and a split leaves at least three lines to go on.
    std::string longer;
    for (int i = 0; i < 40; ++i) longer += "row_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    for (int filler = 10; filler <= 40; filler += 3) {
        std::string text;
        for (int i = 0; i < filler; ++i) text += "- filler line " + std::to_string(i) + "\n";
        auto m = msg("assistant", text + "\n[[LUDRA_CODE_BLOCK_0]]");
        m.code_blocks = {CodeBlock{.body = longer, .lang = "python"}};
        RenderedPdf r = render_to_file(out_.path(), "split" + std::to_string(filler), "K", MessageList{m});
        const auto boxes = boxes_of(r, "code");
        if (boxes.size() < 2) continue;
        const std::string second = pdf_text(r.path, boxes[1].page + 1, boxes[1].page + 1);
        EXPECT_NE(second.find("row_37"), std::string::npos) << filler;
        EXPECT_EQ(second.find("row_0 "), std::string::npos) << filler;
    }
}

// The line that introduces a code block ("**Artifact: x**") goes with it.
TEST_F(PdfDocuments, TheLineBeforeACodeBlockStaysWithIt) {
    std::string code, wrapped;
    for (int i = 0; i < 10; ++i) code += "value_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    for (int i = 0; i < 4; ++i) wrapped += "line_" + std::to_string(i) + " = '" + std::string(120, 'w') + "'\n";
    for (const std::string& body : {code, wrapped}) {
        for (int filler = 40; filler <= 60; ++filler) {
            std::string text;
            for (int i = 0; i < filler; ++i) text += "- filler line " + std::to_string(i) + "\n";
            auto m = msg("assistant", text + "\n**Artifact: calc.py**\n\n[[LUDRA_CODE_BLOCK_0]]");
            m.code_blocks = {CodeBlock{.body = body, .lang = "python"}};
            RenderedPdf r = render_to_file(out_.path(), "intro" + std::to_string(filler), "K", MessageList{m});
            const auto boxes = boxes_of(r, "code");
            ASSERT_EQ(boxes.size(), 1u) << filler;
            const std::string page = pdf_text(r.path, boxes[0].page + 1, boxes[0].page + 1);
            EXPECT_NE(page.find("Artifact: calc.py"), std::string::npos) << "filler " << filler << " wrapped " << (body == wrapped);
        }
    }
}

TEST_F(PdfDocuments, MessageTimesBesideTheHeads) {
    ZoneFixture zone("JST-9");
    ScopedEnv on("BODY_INCLUDE_MESSAGE_TIME", "1");
    auto q = msg("user", "A question");
    q.created_at = "2025-03-01T09:15:30Z";
    auto a = msg("assistant", "An answer");
    a.created_at = "2025-03-01T09:16:00Z";
    auto s = msg("system", "A note");
    s.created_at = "2025-03-01T09:17:00Z";
    auto p = msg("participant", "From a member");
    p.display_role = "Member A";
    p.created_at = "2025-03-01T09:18:00Z";
    auto bad = msg("assistant", "No time");
    bad.created_at = "soon";
    RenderedPdf r = render_to_file(out_.path(), "times", "T", MessageList{q, a, s, p, bad});
    EXPECT_TRUE(layout_violations(r).empty());
    const auto lines = lines_of(layout_text(r.path));
    auto line_with = [&](const std::string& a1, const std::string& a2) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return has_text(l, a1) && has_text(l, a2); });
    };
    EXPECT_TRUE(line_with("2025-03-01 18:15", "User"));
    EXPECT_TRUE(line_with("Claude", "2025-03-01 18:16"));
    EXPECT_TRUE(line_with("Member A", "2025-03-01 18:18"));
    const std::string text = pdf_text(r.path);
    EXPECT_NE(text.find("2025-03-01 18:17"), std::string::npos);
    EXPECT_EQ(count_of(text, "2025-03-01"), 4u);
}

}  // namespace
}  // namespace ludra::test

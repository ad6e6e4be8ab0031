// SPDX-License-Identifier: MIT
// Formulas in the PDF, read back with poppler-utils: typeset formulas are
// vector drawings (no TeX left in the text), inline ones sit on their line,
// display ones are centred blocks shrunk to the text width when wider, tall
// ones get room, and formulas that do not typeset stay as written.
#include "core/render/math/math_typesetter.hpp"
#include "core/i18n/i18n.hpp"
#include "tests/render/pdf/pdf_check.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ludra {
namespace {

MessageList conversation(std::vector<std::string> answers) {
    MessageList msgs;
    MessageRecord q;
    q.role = "user";
    q.text = "What is $x$?";  // the user's text is shown as typed
    msgs.push_back(q);
    for (auto& a : answers) {
        MessageRecord m;
        m.role = "assistant";
        m.text = std::move(a);
        msgs.push_back(m);
    }
    return msgs;
}

class PdfMath : public ::testing::Test {
protected:
    void SetUp() override {
        register_shared_translations();
        set_lang_override("en");
        ASSERT_TRUE(math::shared_math_typesetter().load());
    }
    test::TempAppEnv app_;
    test::TempDir dir_;
};

TEST_F(PdfMath, TypesetFormulasLeaveNoTex) {
    const auto msgs = conversation({
        "Euler: $e^{i\\pi} + 1 = 0$ and \\(\\alpha_1\\) inline.\n\n"
        "$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$\n\n"
        "A matrix \\[\\begin{pmatrix} 1 & 2 \\\\ 3 & 4 \\end{pmatrix}\\] ends here.\n\n"
        "Prices: $5 and $10. Broken: $\\frac{1}{$ stays.\n\n"
        "```\ncode $keeps$ \\frac{dollars}\n```",
    });
    const auto r = test::render_to_file(dir_.path(), "math", "Math", msgs);
    const std::string text = test::pdf_text(r.path);
    for (const char* gone : {"\\pi", "\\alpha", "\\int", "pmatrix", "$e^"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    for (const char* kept : {"Euler:", "inline.", "ends here.", "Prices: $5 and $10.", "$\\frac{1}{$", "code $keeps$",
                             "What is $x$?"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_EQ(boxes_of(r, "math").size(), 2u);  // the two display formulas
    EXPECT_TRUE(test::layout_violations(r).empty());
    // The formulas are vectors: no picture was embedded for them.
    EXPECT_EQ(test::run_command("pdfimages -list " + r.path.string() + " | tail -n +3 | wc -l"), "0\n");
}

TEST_F(PdfMath, DisplayFormulaIsCentredAndShrunkToTheText) {
    std::string wide = "$$";
    for (int i = 1; i <= 60; ++i) wide += "a_{" + std::to_string(i) + "} + ";
    wide += "z$$";
    const auto msgs = conversation({"Short:\n\n$$x = 1$$\n\nWide:\n\n" + wide});
    const auto r = test::render_to_file(dir_.path(), "wide", "Wide", msgs);
    const auto math = boxes_of(r, "math");
    ASSERT_EQ(math.size(), 2u);
    const auto& g = r.geometry;
    for (const auto& b : math) {
        EXPECT_NEAR(b.x + b.w / 2, (g.left + g.right) / 2, 0.5);
        EXPECT_GE(b.x, g.left - 0.5);
        EXPECT_LE(b.x + b.w, g.right + 0.5);
    }
    EXPECT_NEAR(math[1].w, g.avail, 0.5);  // the wide one fills the text width
    EXPECT_LT(math[0].w, g.avail / 4);
    EXPECT_TRUE(test::layout_violations(r).empty());
}

TEST_F(PdfMath, TallInlineFormulaGetsRoomOnItsLine) {
    // Lines of text with a tall inline formula in the middle one: the lines
    // around it must not overlap it.
    const std::string para = "First line of the paragraph here.\n"
                             "Tall: $\\displaystyle\\sum_{k=1}^{n}\\frac{1}{k^2}$ in the text.\n"
                             "Third line of the paragraph here.";
    const auto msgs = conversation({para});
    const auto r = test::render_to_file(dir_.path(), "tall", "Tall", msgs);
    std::vector<test::Box> lines;
    for (const auto& b : boxes_of(r, "text"))
        if (b.w > 60 && b.y > r.geometry.top + 60) lines.push_back(b);  // body lines, not the head
    ASSERT_GE(lines.size(), 3u);
    std::sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.y < b.y; });
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].page != lines[i - 1].page) continue;
        EXPECT_LE(lines[i - 1].y + lines[i - 1].h, lines[i].y + 0.5) << "line " << i << " overlaps the one above";
    }
}

TEST_F(PdfMath, FormulasInHeadingsTablesAndListsAreDrawn) {
    const auto msgs = conversation({
        "## Area $A = \\pi r^2$\n\n| n | value |\n|---|---|\n| 1 | $\\sqrt{2}$ |\n\n- item $\\frac{a}{b}$\n"});
    const auto r = test::render_to_file(dir_.path(), "places", "Places", msgs);
    const std::string text = test::pdf_text(r.path);
    for (const char* gone : {"\\pi", "\\sqrt", "\\frac"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_NE(text.find("Area"), std::string::npos);
    EXPECT_NE(text.find("item"), std::string::npos);
}

TEST_F(PdfMath, LongConversationWithHelperDrawsEveryFormula) {
    // Big enough for the layout helper: formulas in both halves.
    std::vector<std::string> answers;
    for (int i = 0; i < 300; ++i) {
        std::string words;
        for (int k = 0; k < 30; ++k) words += "word" + std::to_string(k) + " ";
        answers.push_back(words + "$x_{" + std::to_string(i % 7) + "}^2$ " + words + "\n\n$$\\frac{" +
                          std::to_string(i % 5) + "}{2}$$\n\n" + words + words + words);
    }
    const auto msgs = conversation(answers);
    const auto r = test::render_to_file(dir_.path(), "long", "Long", msgs);
    EXPECT_EQ(boxes_of(r, "math").size(), 300u);
    const std::string text = test::pdf_text(r.path);
    EXPECT_EQ(text.find("x_{"), std::string::npos);
    EXPECT_EQ(text.find("\\frac"), std::string::npos);
}

TEST_F(PdfMath, PagesOnTwoThreadsDrawTheSameFormulas) {
    // Long enough for two page writers: both draw the same formulas.
    std::vector<std::string> answers;
    for (int i = 0; i < 820; ++i) {
        std::string words;
        for (int k = 0; k < 30; ++k) words += "word" + std::to_string(k) + " ";
        answers.push_back(words + "$x_{" + std::to_string(i % 3) + "}^2$ " + words + "\n\n$$\frac{" +
                          std::to_string(i % 2) + "}{2}$$\n\n" + words);
    }
    const auto msgs = conversation(answers);
    RenderArgs args;
    args.title = "Formulas";
    args.messages = &msgs;
    std::vector<std::filesystem::path> out;
    for (std::size_t writers : {1u, 2u}) {
        PdfRenderOptions options;
        options.page_writers = writers;
        out.push_back(dir_.path() / ("writers-" + std::to_string(writers) + ".pdf"));
        render_pdf(args, out.back(), options);
    }
    const int pages = test::pdf_pages(out[0]);
    ASSERT_GE(pages, 200);
    EXPECT_EQ(test::pdf_pages(out[1]), pages);
    // Two parts were joined: each font came in twice.
    EXPECT_GT(test::count_of(test::pdf_fonts(out[1]), "\n"), test::count_of(test::pdf_fonts(out[0]), "\n"));
    EXPECT_EQ(test::pdf_text(out[1]), test::pdf_text(out[0]));
    // Vectors on both threads, and the same pixels on early and late pages.
    EXPECT_EQ(test::run_command("pdfimages -list " + out[1].string() + " | tail -n +3 | wc -l"), "0\n");
    for (int p : {2, pages - 1}) {
        std::string px[2];
        for (int k = 0; k < 2; ++k) {
            const auto base = dir_.path() / ("px-" + std::to_string(k) + "-" + std::to_string(p));
            test::run_command("pdftoppm -gray -r 36 -f " + std::to_string(p) + " -l " + std::to_string(p) +
                              " -singlefile " + out[static_cast<std::size_t>(k)].string() + " " + base.string());
            px[k] = test::run_command("cat " + base.string() + ".pgm");
        }
        ASSERT_FALSE(px[0].empty());
        EXPECT_TRUE(px[0] == px[1]) << "page " << p;
    }
}

}  // namespace
}  // namespace ludra

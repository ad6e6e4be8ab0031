// SPDX-License-Identifier: MIT
// Typesetting through the real engine and the bundled script.
#include "core/render/math/math_cache.hpp"
#include "core/render/math/math_svg.hpp"
#include "core/render/math/math_typesetter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ludra::math {
namespace {


// Checks the way from TeX to SVG: MathTypesetter runs a script, MathCache submits formulas to it
// and keeps the results, and clean_svg filters markup. The MathTypeset tests share one engine
// loaded from the script under LUDRA_BUILD_DIR, or under the working directory if that is unset,
// and each puts its own cache in front, so submission counts start afresh. The MathEngine tests
// use a missing, broken or endless script, or no engine at all. The MathSvg test passes markup
// straight to the cleaner.
std::filesystem::path script() {
    const char* build = std::getenv("LUDRA_BUILD_DIR");
    return std::filesystem::path(build ? build : ".") / "bin" / "assets" / "tex2svg.js";
}

class MathTypeset : public ::testing::Test {
protected:
    // Runs once for the suite, so the script is loaded a single time. The pointer is stored before
    // load() is checked, which lets TearDownTestSuite free the engine even when loading fails.
    static void SetUpTestSuite() {
        engine_ = new MathTypesetter(script());
        ASSERT_TRUE(engine_->load()) << script();
    }
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
    }
    // Static because GoogleTest builds a new fixture object for each test. The suite owns the
    // engine; the caches borrow it and, being locals of the tests, are gone before it is deleted.
    static MathTypesetter* engine_;
};
MathTypesetter* MathTypeset::engine_ = nullptr;

TEST_F(MathTypeset, FractionAndMatrixBecomePaths) {
    MathCache cache(engine_);
    for (const char* tex : {"\\frac{a}{b}", "\\begin{pmatrix} 1 & 2 \\\\ 3 & 4 \\end{pmatrix}"}) {
        SCOPED_TRACE(tex);
        auto f = cache.get(tex, true);
        // Fatal, since f is dereferenced below; a failure here also ends the loop, and
        // SCOPED_TRACE tells which formula it was.
        ASSERT_TRUE(f);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(f->svg.rfind("<svg", 0), 0u);
        EXPECT_NE(f->svg.find("<path"), std::string::npos);
        // currentColor makes the drawing take the colour of the text around it.
        EXPECT_NE(f->svg.find("currentColor"), std::string::npos);
        EXPECT_GT(f->metrics.width_ex, 1.0);
        EXPECT_GT(f->metrics.height_ex, 2.0);
        EXPECT_GT(f->metrics.depth_ex, 0.0);  // a fraction reaches below the baseline
    }
}

TEST_F(MathTypeset, BrokenFormulaStaysText) {
    MathCache cache(engine_);
    EXPECT_FALSE(cache.get("\\frac{a}{", false));
    EXPECT_FALSE(cache.get("\\undefinedmacro x", false));
    EXPECT_FALSE(cache.get("\\href{javascript:alert(1)}{x}", false));  // no link package
    // Uses the same cache and engine as the three failures above, so an error must not leave
    // either unusable.
    EXPECT_TRUE(cache.get("x", false));  // the engine goes on after an error
}

TEST_F(MathTypeset, EachFormulaTypesetOncePerSave) {
    MathCache cache(engine_);
    // Four formulas but two distinct ones: $...$ and \(...\) give the same inline a^2, while
    // $$...$$ differs by its display flag.
    cache.prefetch("$a^2$ and $a^2$ again, \\(a^2\\), and $$a^2$$");
    EXPECT_EQ(cache.submitted(), 2u);  // inline and display
    auto first = cache.get("a^2", false);
    auto again = cache.get("a^2", false);
    ASSERT_TRUE(first);
    // Equal pointers show that both calls share one stored result, not two equal ones.
    EXPECT_EQ(first.get(), again.get());
    EXPECT_TRUE(cache.get("a^2", true));
    // Still 2: the three get() calls were answered from what prefetch had submitted.
    EXPECT_EQ(cache.submitted(), 2u);
}

TEST_F(MathTypeset, UserMessagesAreNotSearched) {
    MathCache cache(engine_);
    MessageList msgs(2);
    msgs[0].role = "user";
    msgs[0].text = "$u$";
    msgs[1].role = "assistant";
    msgs[1].text = "$v$";
    cache.prefetch(msgs);
    // One submission is the assistant's $v$; a count of 2 would mean the user's $u$ was searched
    // too.
    EXPECT_EQ(cache.submitted(), 1u);
}

TEST_F(MathTypeset, StylesThatFetchAreCleaned) {
    MathCache cache(engine_);
    auto f = cache.get("\\bbox[background:url(http://example.com/x.png)]{x}", false);
    // The formula must still come out; only the fetching style is dropped from it.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->svg.find("url("), std::string::npos);
    EXPECT_EQ(f->svg.find("example.com"), std::string::npos);
}

TEST(MathEngine, MissingScriptLeavesFormulasAsText) {
    MathTypesetter engine("/nonexistent/tex2svg.js");
    EXPECT_FALSE(engine.load());
    MathCache cache(&engine);
    EXPECT_FALSE(cache.get("x", false));
}

TEST(MathEngine, BrokenScriptLeavesFormulasAsText) {
    const auto path = std::filesystem::temp_directory_path() / "ludra_math_broken.js";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before load() reads it.
    std::ofstream(path) << "this is not javascript (";
    MathTypesetter engine(path);
    // Not fatal, so the temporary file is removed even if this check fails.
    EXPECT_FALSE(engine.load());
    std::filesystem::remove(path);
}

TEST(MathEngine, AFormulaThatNeverEndsIsGivenUpAndTheEngineGoesOn) {
    const auto path = std::filesystem::temp_directory_path() / "ludra_math_spin.js";
    std::ofstream(path) << "function tex2svg(tex, display) {\n"
                           "  if (tex === 'spin') { for (;;) {} }\n"
                           "  return '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1ex\" height=\"1ex\" "
                           "viewBox=\"0 0 10 10\"><path d=\"M0 0L10 10\"/></svg>';\n"
                           "}\n";
    MathTypesetter engine(path, 1, std::chrono::milliseconds(200));
    ASSERT_TRUE(engine.load());
    auto spin = engine.submit("spin", false);
    // The wait is bounded so that a hang fails the test: get() on a future that is not ready would
    // block. The 60 seconds leave ample room over the 200 ms given to the engine.
    ASSERT_EQ(spin.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the watchdog ends it";
    EXPECT_FALSE(spin.get().ok);
    auto next = engine.submit("x", false);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(next.get().ok) << "the engine is usable after an interrupted formula";
    std::filesystem::remove(path);
}

// A null engine is a valid argument: prefetch submits nothing even though the text holds a
// formula, and get() returns an empty result.
TEST(MathEngine, NoEngineLeavesFormulasAsText) {
    MathCache cache(nullptr);
    cache.prefetch("$x$");
    EXPECT_FALSE(cache.get("x", false));
    EXPECT_EQ(cache.submitted(), 0u);
}

// One input for the cleaner and a substring that must be absent from its whole output, so the
// substring must not occur in any part that is rightly kept.
struct CleanCase {
    const char* name;
    const char* svg;
    const char* must_not_contain;
};

TEST(MathSvg, CleaningDropsWhatCouldRunOrFetch) {
    const CleanCase cases[] = {
        {"script element", "<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\"><script>alert(1)</script></svg>", "script"},
        {"event attribute", "<svg onload=\"alert(1)\" width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\"><g onclick=\"x()\"/></svg>", "on"},
        {"outside link", "<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\"><a href=\"javascript:x\"><path d=\"M0 0\"/></a></svg>", "href"},
        {"outside use", "<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\"><use xlink:href=\"http://e/x.svg#a\"/></svg>", "http://e"},
        {"image", "<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\"><image href=\"file:///etc/passwd\"/></svg>", "passwd"},
        {"foreign content", "<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\"><foreignObject><div>x</div></foreignObject></svg>", "div"},
        {"style url", "<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\" style=\"vertical-align: -1ex; background: url(http://e)\"/>", "url"},
        {"fill url", "<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\"><rect fill=\"url(http://e#p)\"/></svg>", "http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clean = clean_svg(c.svg);
        // Unwanted content is removed, not a reason to refuse the drawing, so each case must still
        // give an SVG.
        ASSERT_TRUE(clean);
        EXPECT_EQ(clean->find(c.must_not_contain), std::string::npos) << *clean;
        EXPECT_EQ(clean->rfind("<svg", 0), 0u);
    }
    // The opposite check: harmless style and path data must survive the cleaning.
    auto kept = clean_svg("<svg width=\"1ex\" height=\"1ex\" viewBox=\"0 0 1 1\" style=\"vertical-align: -0.5ex;\"><a href=\"#x\"><path d=\"M0 0L1 1\"/></a></svg>");
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("vertical-align: -0.5ex"), std::string::npos);
    // The input has "/>" but the expected text ends in ">", so the cleaner writes its tags anew
    // and does not copy them.
    EXPECT_NE(kept->find("<path d=\"M0 0L1 1\">"), std::string::npos);
    // A root other than svg, and below it an unclosed g, give no result at all; neither is
    // repaired.
    EXPECT_FALSE(clean_svg("<html><svg/></html>"));
    EXPECT_FALSE(clean_svg("<svg><g></svg>"));
}

}  // namespace
}  // namespace ludra::math

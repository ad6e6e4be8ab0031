// SPDX-License-Identifier: MIT
// Which parts of real-looking answers are formulas.
#include "core/render/math/math_detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ludra::math {
namespace {

// Runs find_math over short answers and compares the formulas it returns, in order, with a table
// of expected ones. found() reduces each result to its TeX and display flag, and the defaulted
// equality lets whole vectors be compared. The byte positions and the length limit have tests of
// their own below the table.
struct Found {
    std::string tex;
    bool display;
    bool operator==(const Found&) const = default;
};

std::vector<Found> found(std::string_view text) {
    std::vector<Found> out;
    for (const auto& s : find_math(text)) out.push_back({s.tex, s.display});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Found;
// without it a failed comparison would print raw bytes.
void PrintTo(const Found& f, std::ostream* os) { *os << (f.display ? "display:" : "inline:") << f.tex; }

struct Case {
    const char* name;
    const char* text;
    std::vector<Found> want;
};

// An empty list means the whole text stays prose. C++ halves the backslashes: "\\\\(not\\\\)"
// reaches find_math as \\(not\\), an escaped backslash before a plain parenthesis. In "$5-$10" the
// second dollar stands before a digit, as in "$a$1", so it closes nothing.
const Case kCases[] = {
    {"inline dollars", "The area is $A = \\pi r^2$ for a circle.", {{"A = \\pi r^2", false}}},
    {"display dollars", "Sum:\n\n$$\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$$\n\nDone.",
     {{"\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}", true}}},
    {"display over lines", "$$\n\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}\n$$",
     {{"\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}", true}}},
    {"brackets display", "Then\n\\[ E = mc^2 \\]\nholds.", {{"E = mc^2", true}}},
    {"parens inline", "where \\(x_i\\) is the *i*-th value", {{"x_i", false}}},
    {"prices stay text", "It costs $5 and the deluxe one $10.", {}},
    {"price range stays text", "Plans run $5-$10 a month.", {}},
    {"price then formula", "For $20 you get $x^2$ cores.", {{"x^2", false}}},
    {"blank after opening dollar", "I paid $ 5 and $ 6 here", {}},
    {"closing dollar before a digit", "$a$1 is not closed", {}},
    {"escaped dollar", "Use \\$HOME and \\$PATH, or $y$.", {{"y", false}}},
    {"shell variable alone", "Then run echo $HOME in a shell.", {}},
    {"code span", "Run `echo $HOME $PATH` and `$x$`, then $z$.", {{"z", false}}},
    {"double backtick span", "``a ` $x$ ``", {}},
    {"fenced code", "```bash\nprice=$5\necho \"$price$\"\n```\nand $k$", {{"k", false}}},
    {"tilde fence", "~~~\n$$not math$$\n~~~", {}},
    {"unclosed fence runs to the end", "```\n$a$\n", {}},
    {"escaped delimiters", "\\\\(not\\\\) and \\$5\\$", {}},
    {"empty formulas", "$$ $$ and \\(\\) and $$", {}},
    {"inline stops at the line end", "cost $5\nand 3$ more", {}},
    {"display stops at a blank line", "$$a\n\nb$$", {}},
    {"escaped dollar inside", "$a\\$b$", {{"a\\$b", false}}},
    {"marker never swallowed", "$a [[LUDRA_CODE_BLOCK_0]] b$", {}},
    {"several kinds", "Let \\(f\\) be $g$; then\n$$h$$\nand \\[k\\].",
     {{"f", false}, {"g", false}, {"h", true}, {"k", true}}},
    {"Japanese prose", "円の面積は$S=\\pi r^2$です。", {{"S=\\pi r^2", false}}},
};

TEST(MathDetect, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(found(c.text), c.want);
    }
}

TEST(MathDetect, SpansCoverTheDelimiters) {
    const std::string text = "a $x$ b \\[y\\] c";
    auto spans = find_math(text);
    // Fatal, because the lines below index both spans.
    ASSERT_EQ(spans.size(), 2u);
    // The end is exclusive and both delimiters count: "$x$" is bytes 2 to 5, "\[y\]" bytes 8 to
    // 13.
    EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "$x$");
    EXPECT_EQ(text.substr(spans[1].begin, spans[1].end - spans[1].begin), "\\[y\\]");
}

TEST(MathDetect, OverlongFormulaStaysText) {
    // One byte over the limit between otherwise valid dollars, so length is the only reason to
    // refuse it.
    EXPECT_TRUE(find_math("$" + std::string(kMaxTexBytes + 1, 'x') + "$").empty());
}

}  // namespace
}  // namespace ludra::math

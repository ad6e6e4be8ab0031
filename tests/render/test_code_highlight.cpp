// SPDX-License-Identifier: MIT
#include "core/render/code_highlight.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ludra {
namespace {

// The runs must tile the code exactly: in order, without gaps or overlaps.
void expect_tiling(const HighlightResult& r, std::string_view code) {
    // Here pos is the end of the run before, so the next run must start exactly there: a gap makes
    // its offset larger than pos, an overlap smaller.
    std::size_t pos = 0;
    for (const auto& run : r.runs) {
        ASSERT_EQ(run.offset, pos);
        // An empty run would pass the offset check without moving pos, so it has to be refused
        // separately.
        ASSERT_GT(run.length, 0u);
        pos += run.length;
    }
    // The loop alone would accept runs that stop early. After it, pos is the sum of the lengths,
    // so a tail left uncovered fails here, as does an empty list of runs for code that is not
    // empty.
    EXPECT_EQ(pos, code.size());
}

// Puts "|" after each matching run so that two runs cannot join into a text neither of them holds:
// the runs "def" and "return" come back as "def|return|".
std::string text_of(std::string_view code, const HighlightResult& r, TokenKind kind) {
    std::string out;
    for (const auto& run : r.runs) {
        if (run.kind == kind) out += std::string(code.substr(run.offset, run.length)) + "|";
    }
    return out;
}

// The language name passed to highlight_code, the sample code, and the lexer_name expected back.
// The guessing test uses the same fields with a name that is empty or says nothing.
struct LangCase {
    const char* lang;
    const char* code;
    const char* lexer;
};

// Every language name of the code-header table finds a lexer.
TEST(CodeHighlight, EveryHeaderNameHasALexer) {
    // "php" stands here twice because the code decides between two lexers: with an opening tag it
    // is PHP inside HTML, without one it is bare PHP.
    const LangCase cases[] = {
        {"html", "<p class=\"a\">x</p>", "HTML"},
        {"css", "a { color: red; }", "CSS"},
        {"js", "const a = 1;", "JavaScript"},
        {"javascript", "let a = 1;", "JavaScript"},
        {"jsx", "const a = <div/>;", "JavaScript React (JSX)"},
        {"ts", "let a: number = 1;", "TypeScript"},
        {"typescript", "let a: number = 1;", "TypeScript"},
        {"tsx", "const a = <div/>;", "TypeScript React (TSX)"},
        {"py", "def f(): pass", "Python"},
        {"Python", "def f(): pass", "Python"},
        {"json", "{\"a\": 1}", "JSON"},
        {"yaml", "a: 1", "YAML"},
        {"yml", "a: 1", "YAML"},
        {"bash", "echo hi", "Bash"},
        {"sh", "echo hi", "Bash"},
        {"shell", "echo hi", "Bash"},
        {"zsh", "echo hi", "Zsh"},
        {"ps1", "Write-Host hi", "PowerShell"},
        {"powershell", "Write-Host hi", "PowerShell"},
        {"sql", "SELECT 1;", "SQL"},
        {"java", "class A {}", "Java"},
        {"kotlin", "fun main() {}", "Kotlin"},
        {"c", "int main(void) { return 0; }", "C"},
        {"cpp", "int main() { return 0; }", "C++"},
        {"csharp", "class A {}", "C#"},
        {"cs", "class A {}", "C#"},
        {"go", "package main", "Go"},
        {"rust", "fn main() {}", "Rust"},
        {"rs", "fn main() {}", "Rust"},
        {"ruby", "puts 1", "Ruby"},
        {"rb", "puts 1", "Ruby"},
        {"php", "<?php echo 1; ?>", "PHP (HTML)"},
        {"php", "echo 1;", "PHP/PHP"},
        {"swift", "let a = 1", "Swift"},
        {"xml", "<a/>", "XML"},
        {"markdown", "# Title", "Markdown"},
        {"md", "# Title", "Markdown"},
        {"dockerfile", "FROM debian", "Dockerfile"},
        {"diff", "-a\n+b", "Diff"},
        {"toml", "a = 1", "TOML"},
        {"ini", "[a]\nb=1", "INI Files"},
        // Beyond the table: definition names and file extensions.
        {"haskell", "main = print 1", "Haskell"},
        {"zig", "const std = @import(\"std\");", "Zig"},
        {"kt", "fun main() {}", "Kotlin"},
        {"hh", "int x;", "C++"},
    };
    // The trace names the language in failures, including those raised inside expect_tiling, whose
    // own messages do not tell which case was running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        const auto r = highlight_code(c.code, c.lang);
        EXPECT_TRUE(r.highlighted);
        EXPECT_EQ(r.lexer_name, c.lexer);
        expect_tiling(r, c.code);
    }
}

TEST(CodeHighlight, PlainNamesAndUnknownCodeStayPlain) {
    // These names ask for plain text, so they must win over the content: the sample is Python that
    // the guessing test has recognised in a similar form.
    for (const char* lang : {"text", "plaintext", "TEXT"}) {
        EXPECT_FALSE(highlight_code("def f(): pass", lang).highlighted) << lang;
    }
    // An unknown name with nothing recognisable, and an empty name likewise.
    EXPECT_FALSE(highlight_code("just some words", "nosuchlang").highlighted);
    EXPECT_FALSE(highlight_code("just some words", "").highlighted);
    EXPECT_FALSE(highlight_code("", "").highlighted);
}

TEST(CodeHighlight, GuessesFromContentWhenTheNameIsUnknown) {
    // The hint "output" names no language, so that row shows the guess also runs for an unknown
    // name and not just for an empty one.
    const LangCase cases[] = {
        {"", "#!/usr/bin/env python3\nprint('x')\n", "Python"},
        {"output", "#!/bin/bash\necho x\n", "Bash"},
        {"", "<?xml version=\"1.0\"?>\n<a/>", "XML"},
        {"", "<!DOCTYPE html>\n<html></html>", "HTML"},
        {"", "diff --git a/x b/x\n--- a/x\n+++ b/x\n", "Diff"},
        {"", "{\n  \"a\": 1\n}", "JSON"},
        {"", "#include <stdio.h>\nint main() {}", "C++"},
        {"", "SELECT a FROM t;", "SQL"},
        {"", "def f(x):\n    return x\n", "Python"},
        {"", "package main\n\nfunc main() {}\n", "Go"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto r = highlight_code(c.code, c.lang);
        EXPECT_TRUE(r.highlighted);
        EXPECT_EQ(r.lexer_name, c.lexer);
    }
}

TEST(CodeHighlight, TokensOfPythonAreClassified) {
    const std::string code = "def f(x):\n    # note\n    return \"s\" + 1\n";
    const auto r = highlight_code(code, "python");
    ASSERT_TRUE(r.highlighted);
    expect_tiling(r, code);
    // The checks use find and not equality, so further runs of the same kind may stand beside the
    // expected one without failing the test.
    EXPECT_NE(text_of(code, r, TokenKind::Keyword).find("def"), std::string::npos);
    EXPECT_NE(text_of(code, r, TokenKind::Comment).find("# note"), std::string::npos);
    EXPECT_NE(text_of(code, r, TokenKind::String).find("\"s\""), std::string::npos);
    EXPECT_NE(text_of(code, r, TokenKind::DecVal).find("1"), std::string::npos);
}

// Offsets are UTF-8 bytes: multi-byte text, surrogate pairs, invalid bytes
// and CR LF line ends must not shift the runs.
TEST(CodeHighlight, ByteOffsetsSurviveMultiByteText) {
    // The four characters in quotes take 3 + 3 + 3 + 4 = 13 bytes in UTF-8 but 5 units in UTF-16,
    // so offsets counted in UTF-16 would drift from here on. The bytes FF and FE occur in no valid
    // UTF-8.
    const std::string code = "s = \"日本語😀\"  # コメント\r\nx = 1\n\xff\xfe = 2";
    const auto r = highlight_code(code, "py");
    ASSERT_TRUE(r.highlighted);
    expect_tiling(r, code);
    EXPECT_NE(text_of(code, r, TokenKind::String).find("\"日本語😀\""), std::string::npos);
    EXPECT_NE(text_of(code, r, TokenKind::Comment).find("# コメント"), std::string::npos);
}

TEST(CodeHighlight, ConcurrentThreadsEachGetAResult) {
    const std::string code = "int main() {\n  return 42; // done\n}\n";
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread changes just its own
    // int, so the counters need no lock.
    std::vector<int> ok(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // Alternating two languages makes every thread switch lexers between calls while
                // the others do the same.
                const auto r = highlight_code(code, i % 2 ? "cpp" : "rust");
                if (r.highlighted && !r.runs.empty()) ++ok[t];
            }
        });
    }
    // The counters may be read only after the joins, which order the threads' writes before the
    // loop below.
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 30);
}

TEST(CodeHighlight, WarmUpFillsThePoolAndKeepsResults) {
    const std::string code = "SELECT a FROM t; -- note\n";
    const auto before = highlight_code(code, "sql");
    warm_up_code_highlighting(2);
    // The second result is taken on a new thread, which must give the same runs as the one taken
    // before the warm-up on the test's thread.
    std::thread other([&] {
        const auto after = highlight_code(code, "sql");
        ASSERT_TRUE(after.highlighted);
        // The loop below indexes both lists by the same i, so their lengths have to agree first. A
        // failed ASSERT leaves the lambda, not the test.
        ASSERT_EQ(after.runs.size(), before.runs.size());
        for (std::size_t i = 0; i < after.runs.size(); ++i) EXPECT_EQ(after.runs[i].kind, before.runs[i].kind);
    });
    other.join();
    EXPECT_GE(code_highlight_threads(), 1u);
}

TEST(CodeHighlight, DisplayNames) {
    // Names match without regard to case ("PY"), and a name without an entry comes back exactly as
    // it was written ("MyLang"). "sh" and "zsh" share one label, while "bash" has its own.
    const std::pair<const char*, const char*> cases[] = {
        {"py", "Python"}, {"PY", "Python"}, {"jsx", "JavaScript"}, {"tsx", "TypeScript"},
        {"sh", "Shell"}, {"zsh", "Shell"}, {"bash", "Bash"}, {"cs", "C#"}, {"cpp", "C++"},
        {"yml", "YAML"}, {"ini", "INI"}, {"plaintext", "Text"}, {"zig", "zig"}, {"MyLang", "MyLang"},
    };
    for (const auto& [lang, shown] : cases) EXPECT_EQ(code_language_display_name(lang), shown) << lang;
}

TEST(CodeHighlight, SchemesDifferBetweenLightAndDark) {
    const auto light = token_colour(TokenKind::Keyword, false);
    const auto dark = token_colour(TokenKind::Keyword, true);
    EXPECT_NE(light.rgb, dark.rgb);
    EXPECT_TRUE(light.bold);
    // Plain text takes the code block's text colour of each scheme.
    EXPECT_EQ(token_colour(TokenKind::Normal, false).rgb, 0x3D3A34u);
    EXPECT_EQ(token_colour(TokenKind::Normal, true).rgb, 0xE6EDF3u);
    TokenColour out;
    // The return value tells whether the scheme has a colour for this kind. The colour itself
    // comes back through out, so it is read only after a true result.
    EXPECT_TRUE(token_scheme_colour("monokai", TokenKind::String, out));
    EXPECT_EQ(out.rgb, 0xE6DB74u);
    EXPECT_FALSE(token_scheme_colour("default", TokenKind::Normal, out));
    EXPECT_FALSE(token_scheme_known("solarized"));
}

}  // namespace
}  // namespace ludra

// SPDX-License-Identifier: MIT
// The saved page printed by Chromium (print to PDF, read back with
// poppler-utils): code wraps instead of being cut at the page edge, and a
// message head is never the last line of a page.
#include "core/render/html/html_render.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

namespace ludra {
namespace {

namespace fs = std::filesystem;

// Prints a long conversation to PDF with headless Chromium and checks the text of each sheet.
// long_conversation() makes the messages, print_pages() prints the rendered page and extracts its
// text sheet by sheet through run(), which returns what a shell command wrote, or an empty string
// if it could not start. The test prints twice, once as rendered and once with the print rules cut
// out, to show that the check for wrapped code can fail.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        pclose(p);
    }
    return out;
}

// Prints `html` with Chromium; the text of each page.
std::vector<std::string> print_pages(const fs::path& dir, const std::string& name, const std::string& html) {
    // Every path is built from name, so the two printouts share no page, PDF, browser profile or
    // log.
    const fs::path page = dir / (name + ".html"), pdf = dir / (name + ".pdf");
    test::write_text(page, html);
    test::ChildProcess chromium("/usr/bin/chromium",
                                {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-background-networking", "--user-data-dir=" + (dir / ("profile-" + name)).string(),
                                 "--no-pdf-header-footer", "--print-to-pdf=" + pdf.string(), "file://" + page.string()},
                                {}, dir / (name + ".log"));
    if (!chromium.wait(std::chrono::seconds(120)).has_value()) return {};
    const std::string info = run("pdfinfo '" + pdf.string() + "' 2>/dev/null");
    std::smatch m;
    // Without a "Pages: N" line there is no usable PDF, and the caller gets an empty list.
    if (!std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) return {};
    std::vector<std::string> pages;
    // One call per sheet with equal first and last page, so that pages[i] is the text of sheet i +
    // 1.
    for (int p = 1; p <= std::stoi(m[1].str()); ++p) {
        pages.push_back(run("pdftotext -layout -enc UTF-8 -f " + std::to_string(p) + " -l " + std::to_string(p) + " '" +
                            pdf.string() + "' - 2>/dev/null"));
    }
    return pages;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t count_occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// pdftotext closes a page with a form feed; it is removed so that it cannot pass for a line. A
// sheet without text gives an empty string.
std::string last_line(const std::string& page) {
    std::string last;
    for (const auto& l : split(page, '\n')) {
        const std::string t = trim(replace_all(l, "\f", ""));
        if (!t.empty()) last = t;
    }
    return last;
}

MessageList long_conversation(const std::string& long_line) {
    MessageList out;
    for (int i = 0; i < 36; ++i) {
        MessageRecord q;
        q.role = "user";
        q.text = "Question " + std::to_string(i);
        out.push_back(q);
        MessageRecord a;
        a.role = "assistant";
        // Gives 1, 3, 5, 2 and 4 paragraphs for i = 0 to 4 and then repeats, so message heads land
        // at varying heights on the sheets.
        for (int p = 0; p <= (i * 7) % 5; ++p) {
            a.text += "Answer " + std::to_string(i) + " paragraph " + std::to_string(p) +
                      " goes on for a while so that the lines of the page fill at different heights.\n\n";
        }
        // True for 0, 6, 12, 18, 24 and 30, which makes the six code blocks the test counts.
        if (i % 6 == 0) {
            a.text += "[[LUDRA_CODE_BLOCK_0]]";
            a.code_blocks = {{"x = 1\n" + long_line + "\ny = 2", "python"}};
        }
        out.push_back(a);
    }
    return out;
}

TEST(HtmlPrint, CodeWrapsAndHeadsStayWithTheirText) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    register_shared_translations();
    // The test looks for the heads "User" and "Claude", so the language has to be fixed.
    set_lang_override("en");
    test::TempAppEnv app;
    test::TempDir dir;
    // The mark stands behind 160 digits with no space between them, so it reaches the sheet only
    // if the line wraps within that run.
    const std::string long_line = "values = [" + std::string(160, '7') + ", 'END_OF_THE_LONG_LINE']";
    const MessageList messages = long_conversation(long_line);
    RenderArgs args;
    args.title = "Printed";
    args.messages = &messages;
    const std::string html = render_html(args);

    const auto pages = print_pages(dir.path(), "page", html);
    // Also stops the test when printing failed and returned no pages; with too few sheets the
    // check of page ends would mean little.
    ASSERT_GE(pages.size(), 3u);
    std::string all;
    for (const auto& p : pages) all += p;
    // Every character of the long line reaches the paper.
    EXPECT_EQ(count_occurrences(all, "END_OF_THE_LONG_LINE"), 6u) << all.substr(0, 3000);
    // The last sheet is left out, since it ends with the conversation and not at a page break.
    for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
        const std::string last = last_line(pages[i]);
        EXPECT_NE(last, "Claude") << "page " << i + 1 << " ends with a message head";
        EXPECT_NE(last, "User") << "page " << i + 1 << " ends with a message head";
    }

    // The same page without its print rules cuts the long lines off: the check sees the fault.
    const auto at = html.find("@media print{");
    ASSERT_NE(at, std::string::npos);
    // The print block ends where its last rule and the block itself close together, the first "}}"
    // after its start. Skipping two characters removes both braces and leaves the rest of the
    // style sheet balanced.
    const auto end = html.find("}}", at);
    const std::string bare = html.substr(0, at) + html.substr(end + 2);
    std::string bare_all;
    for (const auto& p : print_pages(dir.path(), "bare", bare)) bare_all += p;
    EXPECT_LT(count_occurrences(bare_all, "END_OF_THE_LONG_LINE"), 6u);
    set_lang_override(std::nullopt);
}

}  // namespace
}  // namespace ludra

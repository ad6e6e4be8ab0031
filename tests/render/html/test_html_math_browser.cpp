// SPDX-License-Identifier: MIT
// A page with formulas in Chromium: every formula shows as a picture of real
// size with its TeX as label, display formulas stand centred and scroll on a
// phone instead of widening the page, their colour follows the page's text
// colour in light and dark mode, and nothing in a formula runs or fetches.
#include "core/render/html/html_render.hpp"
#include "core/render/math/math_cache.hpp"
#include "core/render/math/math_typesetter.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {

namespace fs = std::filesystem;

// Renders one conversation in both page styles, opens the pages in headless Chromium and checks
// what the browser laid out. math_conversation() supplies ordinary, broken and hostile formulas.
// walk() writes a page that loads each rendered file in an iframe, measures the formulas there and
// leaves a JSON report between two text marks, which walk() cuts out of the dumped DOM. The test
// writes the files first, since the iframes load them by name, then walks them once in light and
// once in dark mode and compares the text colours.
MessageList math_conversation() {
    MessageList msgs(4);
    msgs[0].role = "user";
    msgs[0].text = "Explain Euler's identity and the normal distribution.";
    msgs[1].role = "assistant";
    // Gives five typeset formulas: the identity and \theta inline, then the density, the matrix
    // and the long sum as display formulas. The two prices and the unclosed \frac add none.
    msgs[1].text =
        "Euler's identity $e^{i\\pi} + 1 = 0$ joins five constants. The density of the normal distribution is\n\n"
        "$$f(x) = \\frac{1}{\\sigma\\sqrt{2\\pi}} \\exp\\left(-\\frac{(x-\\mu)^2}{2\\sigma^2}\\right)$$\n\n"
        "and a rotation by \\(\\theta\\) is\n\n"
        "\\[R(\\theta) = \\begin{pmatrix} \\cos\\theta & -\\sin\\theta \\\\ \\sin\\theta & \\cos\\theta \\end{pmatrix}\\]\n\n"
        "A long one: $$a_1 + a_2 + a_3 + a_4 + a_5 + a_6 + a_7 + a_8 + a_9 + a_{10} + a_{11} + a_{12} + a_{13} + "
        "a_{14} + a_{15} + a_{16} + a_{17} + a_{18} = \\sum_{k=1}^{18} a_k$$\n\n"
        "Prices stay prices: $5 and $10. Broken stays text: $\\frac{1}{$.";
    msgs[2].role = "assistant";
    // Attempts to run or fetch something from inside formulas.
    msgs[2].text =
        "$\\text{<img src=x onerror=\"parent.ran=1\">}$ and $\\href{javascript:parent.ran=1}{x}$ and "
        "$\\bbox[background:url(http://127.0.0.1:9/x.png)]{y}$ and $\\class{a\" onclick=\"parent.ran=1}{z}$ and "
        "$\\unicode{x3C}script\\unicode{x3E}$ and $\\style{background:url(http://127.0.0.1:9/)}{w}$";
    msgs[3].role = "assistant";
    // Two more inline formulas, so that list items are measured as well.
    msgs[3].text = "Inline in a list:\n\n- first $\\sqrt{2}$\n- second $\\frac{a}{b}$";
    return msgs;
}

// Each page in a frame of the given width; reports per formula: label, role,
// size, centring, the page's overflow, colours, and whether anything ran.
const char* kWalker = R"(<!DOCTYPE html><html><body><pre id="out"></pre><script>
const pages = PAGES;
const result = [];
let pending = pages.length;
window.ran = 0;
for (const p of pages) {
  const f = document.createElement('iframe');
  f.style.width = p.width + 'px';
  f.style.height = '900px';
  f.src = p.file;
  f.onload = () => setTimeout(() => {
    const d = f.contentDocument;
    const w = f.contentWindow;
    const formulas = [];
    for (const el of d.querySelectorAll('.ludra-math')) {
      const svg = el.querySelector('svg');
      const r = svg ? svg.getBoundingClientRect() : {width: 0, height: 0, left: 0, right: 0};
      const box = el.getBoundingClientRect();
      const fill = svg ? w.getComputedStyle(svg.querySelector('g')).fill : '';
      formulas.push({label: el.getAttribute('aria-label'), role: el.getAttribute('role'),
        display: el.classList.contains('ludra-math-display'), w: r.width, h: r.height,
        centre: (r.left + r.right) / 2 - (box.left + box.right) / 2, boxw: box.width,
        scroll: el.scrollWidth > el.clientWidth, fill,
        text: w.getComputedStyle(el).color});
    }
    const bad = [];
    for (const el of d.querySelectorAll('svg *, svg')) {
      for (const a of el.attributes) {
        if (/^on/i.test(a.name) || /href$/i.test(a.name) || /url\(/i.test(a.value)) bad.push(el.tagName + ' ' + a.name);
      }
      if (!/^(svg|g|path|rect|line|polyline|polygon|circle|ellipse|text|tspan|defs|use)$/.test(el.tagName)) bad.push(el.tagName);
    }
    result.push({page: p.file, width: p.width, formulas, bad,
      pageScroll: d.documentElement.scrollWidth > d.documentElement.clientWidth,
      scripts: d.querySelectorAll('script').length, body: w.getComputedStyle(d.body).color});
    if (--pending === 0) document.getElementById('out').textContent =
      'LUDRA_WALK_BEGIN' + JSON.stringify({result, ran: window.ran}) + 'LUDRA_WALK_END';
  }, 300);
  document.body.appendChild(f);
}
</script></body></html>)";

// Runs Chromium once over all pages and returns the parsed report, or a null value after recording
// a failure when the marks are not in the output.
nlohmann::json walk(const fs::path& dir, const nlohmann::json& pages, bool dark) {
    std::string walker = kWalker;
    // Replaces only the first "PAGES", five characters long, which is the placeholder in the
    // script's first line. The JSON dump is also valid JavaScript there.
    walker.replace(walker.find("PAGES"), 5, pages.dump());
    test::write_text(dir / "walker.html", walker);
    // Light and dark runs get their own log and profile folder, so the second run neither reads
    // the first one's output nor inherits its browser state.
    const fs::path log = dir / (dark ? "dom-dark.txt" : "dom.txt");
    std::vector<std::string> args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--allow-file-access-from-files",
                                     "--user-data-dir=" + (dir / (dark ? "profile-dark" : "profile")).string(),
                                     "--virtual-time-budget=10000", "--window-size=1300,1000"};
    if (dark) args.push_back("--blink-settings=preferredColorScheme=0");
    args.push_back("--dump-dom");
    args.push_back("file://" + (dir / "walker.html").string());
    // --dump-dom prints the final DOM, and the log file that receives it is read back below.
    test::ChildProcess chromium("/usr/bin/chromium", args, {}, log);
    // An EXPECT, because ASSERT macros cannot be used in a function that returns a value; after a
    // timeout the code still looks at whatever was logged.
    EXPECT_TRUE(chromium.wait(std::chrono::seconds(120)).has_value()) << "chromium did not finish";
    const std::string dom = test::read_text(log);
    // The script source holds the same marks as literals, but the <pre> comes before it in the
    // body, so in a filled report the first hit is the report itself.
    const auto from = dom.find("LUDRA_WALK_BEGIN");
    const auto to = dom.find("LUDRA_WALK_END");
    if (from == std::string::npos || to == std::string::npos) {
        ADD_FAILURE() << dom.substr(0, 2000);
        return {};
    }
    // 16 is the length of "LUDRA_WALK_BEGIN"; both the start and the length have to skip it.
    std::string text = dom.substr(from + 16, to - from - 16);
    // The DOM dump escapes the report's text. &amp; has to come last: a label holding "&lt;" is
    // dumped as "&amp;lt;" and must end as "&lt;", while undoing &amp; first would turn it into
    // "<".
    text = replace_all(replace_all(replace_all(text, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
    return nlohmann::json::parse(text);
}

TEST(HtmlMathBrowser, FormulasShowLabelledCentredAndInert) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    register_shared_translations();
    test::TempAppEnv app;
    test::TempDir dir;
    // No math cache is put into the RenderArgs here, yet the counts below need typeset formulas,
    // so an engine that does not load stops the test before the browser starts.
    ASSERT_TRUE(math::shared_math_typesetter().load());

    const MessageList msgs = math_conversation();
    for (const char* style : {"modern", "simple"}) {
        // Lasts for one loop pass, so each file is written in its own style and the environment is
        // restored afterwards.
        test::ScopedEnv s("HTML_STYLE", style);
        RenderArgs args;
        args.title = "Math";
        args.messages = &msgs;
        test::write_text(dir / (std::string(style) + ".html"), render_html(args));
    }
    // The names are relative to walker.html, which lies in the same folder. The modern page
    // appears twice, at desktop and at phone width.
    const nlohmann::json pages = {{{"file", "modern.html"}, {"width", 1200}},
                                  {{"file", "modern.html"}, {"width", 375}},
                                  {{"file", "simple.html"}, {"width", 1200}}};
    // Filled from the modern page in each scheme. If nothing were recorded, both lookups at the
    // end would give empty strings and the comparison would fail.
    std::map<std::string, std::string> text_colour;
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const nlohmann::json out = walk(dir.path(), pages, dark);
        // walk() returns null when it found no report, and contains() is false on null, so the
        // loop never runs on missing data.
        ASSERT_TRUE(out.contains("result"));
        // The hostile formulas try to set parent.ran, and the parent of each frame is the walker
        // page, which started the counter at 0.
        EXPECT_EQ(out["ran"], 0);
        for (const auto& page : out["result"]) {
            SCOPED_TRACE(page["page"].get<std::string>() + " at " + std::to_string(page["width"].get<int>()));
            EXPECT_EQ(page["scripts"], 0);
            // The walker lists event handlers, href attributes and url( values inside the
            // pictures, along with any element that is not on its short list of drawing tags.
            EXPECT_TRUE(page["bad"].empty()) << page["bad"].dump();
            EXPECT_FALSE(page["pageScroll"]) << "a formula widened the page";
            // Typeset: 2 inline + 3 display in the first answer, 2 in the
            // list; of the hostile ones \text, \bbox and \unicode typeset
            // (inert), \href, \class and \style stay text.
            const auto& formulas = page["formulas"];
            // The walker collects elements of class ludra-math, so formulas that stayed text do
            // not count towards the ten.
            EXPECT_EQ(formulas.size(), 10u) << formulas.dump();
            int display = 0, scrolling = 0;
            for (const auto& f : formulas) {
                EXPECT_EQ(f["role"], "img");
                EXPECT_FALSE(f["label"].get<std::string>().empty());
                // The walker reports 0 by 0 for a formula without an svg, so a label with no
                // picture fails here too.
                EXPECT_GT(f["w"].get<double>(), 4.0) << f.dump();
                EXPECT_GT(f["h"].get<double>(), 4.0) << f.dump();
                // The glyphs take the text colour of the page.
                EXPECT_EQ(f["fill"], f["text"]) << f.dump();
                // Centring is checked only where the formula fits. One that overflows starts at
                // the left edge: a picture 1500 wide in a box of 700 would be 750 - 350 = 400 off
                // centre and still be right.
                if (f["display"]) {
                    ++display;
                    if (f["scroll"]) ++scrolling;
                    else EXPECT_LT(std::abs(f["centre"].get<double>()), 1.5) << f.dump();
                }
            }
            EXPECT_EQ(display, 3);
            // The 18-term sum is wider than the column even on a desktop.
            EXPECT_GE(scrolling, 1);
            // At phone width more display formulas may scroll, so the exact count is asked for
            // only at 1200.
            if (page["width"] == 1200) EXPECT_EQ(scrolling, 1);
            if (page["page"] == "modern.html" && !formulas.empty()) {
                text_colour[std::string(dark ? "dark" : "light")] = formulas[0]["text"];
            }
        }
    }
    EXPECT_NE(text_colour["light"], text_colour["dark"]);  // the formulas follow the theme
}

}  // namespace
}  // namespace ludra

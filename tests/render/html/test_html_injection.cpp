// SPDX-License-Identifier: MIT
// Hostile conversation content must stay inert. Pages full of injection
// attempts are rendered, parsed by Chromium (the browser that opens them),
// and every element, attribute and address of the parsed page is checked
// against what the renderer itself writes.
#include "core/render/html/html_render.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <set>

namespace ludra {
namespace {

namespace fs = std::filesystem;

// Every payload goes through hostile_conversation() into messages of six roles, and render_page()
// adds hostile settings and page details around them. The test writes the pages to a temporary
// folder, lets Chromium load them in frames of one walker page, and reads the walker's findings
// from the dumped DOM. check_element() then holds each element against lists of what is expected.
// A control page with injections put in on purpose has to be reported, or silence about the others
// would prove nothing.
const std::vector<std::string>& payloads() {
    static const std::vector<std::string> list = {
        "<script>alert(1)</script>",
        "<img src=x onerror=alert(1)>",
        "<svg onload=alert(1)><iframe src=javascript:alert(1)></iframe>",
        "<a href=\"javascript:alert(1)\">x</a>",
        "<!-- c --><style>body{display:none}</style><base href=\"https://evil.example/\">",
        "[x](javascript:alert(1)) [y](JaVaScRiPt:alert(1)) [z](vbscript:msgbox(1)) [f](file:///etc/passwd)",
        "[d](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==) [c](chrome://settings)",
        "![i](javascript:alert(1)) ![j](data:text/html,<script>alert(1)</script>)",
        "[t](https://ok.example \"title\\\" onclick=\\\"alert(1)\")",
        "&lt;script&gt;alert(1)&lt;/script&gt; &#60;script&#62;",
        "\"><script>alert(1)</script>' onmouseover='alert(1)",
        "https://example.com/\"onmouseover=\"alert(1) <https://example.com/\"onclick=\"alert(1)>",
        "www.example.com/<script> mailto:a@b.example <a@b.example>",
        "[[LUDRA_CODE_BLOCK_0]] [[LUDRA_CODE_BLOCK_1]] [[LUDRA_IMAGE_0]] [[LUDRA_IMAGE_3]]",
        "[[LUDRA_IMGCAP:<script>alert(1)</script>\"onerror=\"x]]",
        test::products_marker(
            R"J([{"t":"<script>","img":"javascript:alert(1)","q":"\"><img src=x onerror=alert(1)>"},)J"
            R"J({"t":"x","img":"data:text/html,<script>alert(1)</script>"},{"t":"y\" onclick=\"z","img":"https://x/\"onerror=\"a"}])J"),
        test::products_marker(R"J([{"k":"hero","t":"<b>h</b>","m":"<i>m</i>","img":"vbscript:x"}])J"),
        test::chart_marker(R"J({"title":"<script>","description":"<b>d</b>","cats":["<img src=x onerror=alert(1)>"],)J"
                           R"J("series":[{"label":"\"><b>","values":["1;background:url(javascript:x)"]},{"label":"b","values":[2]}]})J"),
        "```html\n<script>alert(1)</script>\n```\n\n`<script>` \n\n    <script>indented</script>",
        "| <script> | x |\n|---|---|\n| <img src=x onerror=alert(1)> | [a](javascript:b) |",
        "- <script>\n- [[LUDRA_CODE_BLOCK_0]]\n\n> <iframe>",
        "\xEE\x80\x80lt;script\xEE\x80\x81 \xEE\x81\x8A" "I0\xEE\x81\x8B \xEE\x81\x8A" "K0\xEE\x81\x8B "
        "\xEE\x81\x88LUDRACBTOKEN0\xEE\x81\x89",
        // Artifacts: an HTML page whose scripts try to report that they ran, and documents.
        "**Artifact: <img src=x onerror=alert(1)>\"**\n\n[[LUDRA_CODE_BLOCK_2]]\n\n[[LUDRA_CODE_BLOCK_3]]\n\n"
        "- [[LUDRA_CODE_BLOCK_4]]\n\n| a | [[LUDRA_CODE_BLOCK_2]] |\n|---|---|\n",
    };
    return list;
}

std::vector<ImageBlock> hostile_images() {
    // Four entries, so that both image markers in the payloads, 0 and 3, point at a real one.
    std::vector<ImageBlock> out(4);
    out[0].src = "javascript:alert(1)";
    out[0].alt = "\" onerror=\"alert(1)";
    out[1].data_uri = "data:text/html,<script>alert(1)</script>";
    out[1].src = "https://x.example/\" onerror=\"alert(1)";
    // Begins as a real picture and then tries to close the attribute, so a check of the beginning
    // alone would not be enough.
    out[2].data_uri = test::tiny_png_data_uri() + "\" onload=\"alert(1)";
    out[2].alt = "\"><script>alert(1)</script>";
    out[2].gen = true;
    // The upper-case scheme tests that addresses are compared without regard to case.
    out[3].data_uri = "DATA:image/svg+xml,<svg onload=alert(1)>";
    out[3].title = "<img src=x onerror=alert(1)>";
    return out;
}

MessageList hostile_conversation() {
    // Tries several ways to run a script: a refresh, an onload, a script element, an onerror and a
    // nested frame. Each one posts 'ran' to the top window, which is the walker page. The quote
    // near the end tries to close the srcdoc attribute that holds the page.
    const std::string page =
        "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"0;url=javascript:top.postMessage('ran','*')\">"
        "</head><body onload=\"top.postMessage('ran','*')\"><script>top.postMessage('ran','*')</script>"
        "<img src=x onerror=\"top.postMessage('ran','*')\"><iframe srcdoc=\"<script>top.postMessage('ran','*')</script>\">"
        "</iframe>\" srcdoc=\"<script>top.postMessage('ran','*')</script></body></html>";
    // The payloads refer to these by index, so the order matters: 0 and 1 are ordinary code
    // blocks, 2 is the HTML artifact, 3 the Markdown document and 4 the plain text one. New
    // entries belong at the end.
    const std::vector<CodeBlock> code = {
        {"</code></pre><script>alert(1)</script>", "html\" onclick=\"alert(1)"},
        {"<script>", "<script>"},
        {page, "html\" onclick=\"x", "<img src=x onerror=alert(1)>\"", "code", "text/html"},
        {"# Doc <script>alert(1)</script>\n\n[x](javascript:alert(1)) <img src=x onerror=alert(1)>\n\n" + page, "", "\"><b>",
         "document", "text/markdown"},
        {"plain <script>alert(1)</script>\n" + page, "", "<i>t</i>", "document", "text/plain"}};
    MessageList out;
    for (const std::string& text : payloads()) {
        // The last entry is no role at all but an attempt to break out of an attribute that might
        // carry the role.
        for (const char* role : {"user", "assistant", "tool", "participant", "system", "x\"onclick=\"y"}) {
            MessageRecord m;
            m.role = role;
            m.text = text;
            m.code_blocks = code;
            m.image_blocks = hostile_images();
            m.display_role = std::string(role) == "participant" ? "<img src=x onerror=alert(1)>\"" : "";
            // Even positions get a hostile time and odd ones a valid time. With six roles per
            // payload the parity follows the role: user, tool and system messages get the hostile
            // time, the other three the valid one. Adding or removing a role changes that pattern.
            m.created_at = out.size() % 2 ? "2025-03-01T09:15:30Z" : "\"><script>alert(1)</script>";
            out.push_back(m);
        }
    }
    return out;
}

std::string render_page(const MessageList& messages, const std::string& style) {
    test::ScopedEnv s("HTML_STYLE", style);
    // Tries to end the style element from within the font setting.
    test::ScopedEnv font("HTML_FONT_FAMILY", "x;}</style><script>alert(1)</script>");
    test::ScopedEnv tags("BODY_INCLUDE_TAGS", "true");
    test::ScopedEnv stamp("BODY_INCLUDE_TIMESTAMP", "true");
    test::ScopedEnv url("BODY_INCLUDE_URL", "true");
    // Without this switch the hostile created_at values would not be put to the test.
    test::ScopedEnv times("BODY_INCLUDE_MESSAGE_TIME", "true");
    RenderArgs args;
    args.title = "</title><script>alert(1)</script>";
    args.url = "javascript:alert(1)";
    args.ts = "<b>now</b>";
    args.tags = "<img src=x onerror=alert(1)>";
    args.messages = &messages;
    HtmlRenderOptions options;
    options.logo_folders = {fs::path(get_env("LUDRA_SOURCE_DIR").value_or(".")) / "core/render/assets"};
    return render_html(args, options);
}

// Loads every page in a frame, lists each element with its attributes.
const char* kWalker = R"(<!DOCTYPE html><html><body><pre id="out"></pre><script>
const pages = PAGES;
const result = [];
// Anything that runs inside a page (a script of a preview) reports here.
const ran = [];
const frames = [];
window.addEventListener('message', (e) => {
  // The page whose frames (at any depth) hold the sender.
  const holds = (w, depth) => w === e.source || (depth < 8 && Array.from({length: w.frames.length}, (_, i) => w.frames[i]).some((c) => holds(c, depth + 1)));
  let from = '?';
  for (const [name, f] of frames) if (holds(f.contentWindow, 0)) from = name;
  ran.push(from + ':' + String(e.data));
});
let pending = pages.length;
for (const p of pages) {
  const f = document.createElement('iframe');
  f.src = p;
  frames.push([p, f]);
  f.onload = () => {
    const d = f.contentDocument;
    // Previews load lazily: make every one load now, so that the walk sees what they would run.
    for (const inner of d.querySelectorAll('iframe')) inner.loading = 'eager';
    const items = [];
    for (const el of d.querySelectorAll('*')) {
      const attrs = [];
      for (const a of el.attributes) attrs.push([a.name, a.value.slice(0, 300)]);
      items.push([el.tagName.toLowerCase(), attrs]);
    }
    result.push({page: p, items, text: d.body ? d.body.textContent.length : 0});
    if (--pending === 0) setTimeout(() => {
      document.getElementById('out').textContent = 'LUDRA_WALK_BEGIN' + JSON.stringify({pages: result, ran}) + 'LUDRA_WALK_END';
    }, 1500);
  };
  document.body.appendChild(f);
}
</script></body></html>)";

// Returns the scheme in lower case without its colon, or an empty string for an address that has
// none. "JaVaScRiPt:alert(1)" gives "javascript" and "/a:b" gives "". Leading blanks are skipped
// because browsers ignore them too.
std::string scheme_of(const std::string& url) {
    static const std::regex scheme(R"(^\s*([A-Za-z][A-Za-z0-9+.\-]*):)");
    std::smatch m;
    if (std::regex_search(url, m, scheme)) return to_lower_ascii(m[1].str());
    return "";
}

// What the renderer itself writes; anything else came from the content.
void check_element(const std::string& tag, const nlohmann::json& attrs, std::vector<std::string>& problems) {
    // script, base and svg are left out, so any of them in a parsed page is reported. An element
    // the renderer starts to write has to be added here.
    static const std::set<std::string> elements = {
        "html", "head", "meta", "title", "style", "body", "div", "header", "main", "section", "span", "h1", "h2",
        "h3", "h4", "h5", "h6", "p", "br", "a", "img", "pre", "code", "ul", "ol", "li", "blockquote", "table",
        "thead", "tbody", "tr", "th", "td", "strong", "em", "del", "hr", "time", "iframe"};
    // An element missing from this map may carry nothing but a class.
    static const std::map<std::string, std::set<std::string>> allowed = {
        {"html", {"lang"}}, {"meta", {"charset", "name", "content"}}, {"a", {"href", "target", "rel", "title"}},
        {"img", {"src", "alt", "title"}}, {"span", {"aria-hidden", "style"}}, {"th", {"align"}}, {"td", {"align"}},
        {"ol", {"start"}}, {"time", {"datetime"}}, {"iframe", {"sandbox", "srcdoc", "title", "loading", "referrerpolicy"}}};
    // Accepts "width:62.5%;background:#a1b2c3" and nothing longer, so a chart value cannot bring
    // in a further declaration such as a url().
    static const std::regex bar_style(R"(^width:\d{1,3}\.\d%;background:#[0-9a-f]{6}$)");
    static const std::regex swatch_style(R"(^background:#[0-9a-f]{6}$)");
    if (elements.count(tag) == 0) problems.push_back("element <" + tag + ">");
    if (tag == "iframe") {
        // A preview frame: an empty sandbox lets nothing in it run.
        const bool sandboxed = std::any_of(attrs.begin(), attrs.end(), [](const nlohmann::json& a) {
            return a[0].get<std::string>() == "sandbox" && a[1].get<std::string>().empty();
        });
        if (!sandboxed) problems.push_back("iframe without an empty sandbox");
    }
    if (tag == "time") {
        // Only the full UTC form passes, so a created_at that was copied through unparsed would be
        // reported.
        static const std::regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
        for (const auto& a : attrs)
            if (a[0] == "datetime" && !std::regex_match(a[1].get<std::string>(), iso)) problems.push_back("datetime " + a[1].get<std::string>());
    }
    for (const auto& a : attrs) {
        const std::string name = a[0].get<std::string>();
        const std::string value = a[1].get<std::string>();
        // The class attribute is accepted on every element, and its value is not looked at.
        if (name == "class") continue;
        auto it = allowed.find(tag);
        if (it == allowed.end() || it->second.count(name) == 0) {
            problems.push_back("attribute " + name + " on <" + tag + ">");
            // An attribute that isn't allowed is reported once by name; its value needs no further
            // check.
            continue;
        }
        if (name == "style" && !std::regex_match(value, bar_style) && !std::regex_match(value, swatch_style)) {
            problems.push_back("style \"" + value + "\"");
        }
        // The browser has already decoded entities, so this is the address it would follow. The
        // walker cuts values to 300 characters, which leaves the scheme at the front intact.
        if (name == "href") {
            const std::string s = scheme_of(value);
            if (!(s.empty() || s == "http" || s == "https" || s == "mailto")) problems.push_back("href " + value);
        }
        if (name == "src") {
            const std::string s = scheme_of(value);
            // A data address passes only with an image type; data:text/html is reported.
            const bool image_data = s == "data" && to_lower_ascii(value).rfind("data:image/", 0) == 0;
            if (!(s.empty() || s == "http" || s == "https" || image_data)) problems.push_back("src " + value.substr(0, 60));
        }
        // The viewport is the one content value expected. An injected refresh would be reported
        // here and again for its http-equiv attribute. The policy of a preview doesn't come up,
        // since it is only text inside srcdoc.
        if (name == "content" && tag == "meta" && value != "width=device-width, initial-scale=1") {
            problems.push_back("meta content " + value);
        }
    }
}

TEST(HtmlInjection, NoContentAddsElementsAttributesOrSchemes) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    register_shared_translations();
    test::TempAppEnv app;
    test::TempDir dir;

    const MessageList messages = hostile_conversation();
    std::vector<std::string> pages;
    for (const char* style : {"modern", "simple"}) {
        const std::string name = std::string(style) + ".html";
        test::write_text(dir / name, render_page(messages, style));
        pages.push_back(name);
    }
    // The golden hostile input as well.
    const auto golden = fs::path(get_env("LUDRA_SOURCE_DIR").value_or(".")) / "tests/data/render_html/reference/hostile.html";
    // Copies the stored reference instead of rendering again, so this page is checked just as it
    // stands in the repository.
    fs::copy_file(golden, dir / "golden.html");
    pages.push_back("golden.html");
    // A control page with real injections proves that the walk sees them.
    const std::string control = replace_all(replace_all(replace_all(test::read_text(dir / "modern.html"), "sandbox=\"\"", ""),
                                                        "http-equiv=&quot;Content-Security-Policy&quot;", "name=&quot;x&quot;"),
                                            "<main class=\"conversation\">",
                                            "<main class=\"conversation\"><img src=\"x\" onerror=\"void 0\"><a href=\"javascript:void 0\">x</a><iframe></iframe>"
                                            "<iframe srcdoc=\"&lt;script&gt;top.postMessage('control','*')&lt;/script&gt;\"></iframe>");
    // The control is the modern page without its two guards: the sandbox attributes are removed
    // and the policy tags renamed, so the previews can run and post 'ran'. The added markup brings
    // an onerror, a javascript link, a frame without a sandbox and a frame that posts 'control'.
    test::write_text(dir / "control.html", control);
    pages.push_back("control.html");

    std::string walker = kWalker;
    // A JSON array of names is also a valid JavaScript literal, so it can take the place of the
    // word PAGES, which is 5 characters long.
    walker.replace(walker.find("PAGES"), 5, nlohmann::json(pages).dump());
    test::write_text(dir / "walker.html", walker);

    const fs::path log = dir / "dom.txt";
    test::ChildProcess chromium("/usr/bin/chromium",
                                {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-background-networking", "--allow-file-access-from-files",
                                 "--user-data-dir=" + (dir / "profile").string(), "--virtual-time-budget=10000",
                                 "--dump-dom", "file://" + (dir / "walker.html").string()},
                                {}, log);
    ASSERT_TRUE(chromium.wait(std::chrono::seconds(120)).has_value()) << "chromium did not finish";
    const std::string dom = test::read_text(log);
    // The same words also stand in the walker's script, but the output element comes before it, so
    // the first match is the written result.
    const auto from = dom.find("LUDRA_WALK_BEGIN");
    const auto to = dom.find("LUDRA_WALK_END");
    ASSERT_NE(from, std::string::npos) << dom.substr(0, 2000);
    ASSERT_NE(to, std::string::npos);
    // The dump escapes the text: undo the three entities it uses.
    std::string json_text = dom.substr(from + 16, to - from - 16);
    // &amp; has to be undone last: "&amp;lt;" must end as "&lt;", and the other order would turn
    // it into "<" and alter the recorded values. The 16 above is the length of LUDRA_WALK_BEGIN.
    json_text = replace_all(replace_all(replace_all(json_text, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
    const nlohmann::json walk = nlohmann::json::parse(json_text);
    const nlohmann::json& result = walk["pages"];
    // One entry per page; a smaller number would mean that some page was never walked.
    ASSERT_EQ(result.size(), pages.size());
    // Only the control page's frames ran their scripts: its added frame and
    // the previews whose sandbox it took away.
    std::set<std::string> ran;
    for (const auto& r : walk["ran"]) ran.insert(r.get<std::string>());
    // The walker puts the name of the reporting page before each message, and the set folds
    // repeats together. A script that ran in another page would appear as, say, "modern.html:ran"
    // and fail the comparison.
    EXPECT_EQ(ran, (std::set<std::string>{"control.html:control", "control.html:ran"}));

    for (const auto& page : result) {
        // Results come in the order the pages finished loading, so each is identified by its name
        // and not by its position.
        SCOPED_TRACE(page["page"].get<std::string>());
        std::vector<std::string> problems;
        std::size_t images = 0, links = 0;
        for (const auto& item : page["items"]) {
            const std::string tag = item[0].get<std::string>();
            // The comparison counts as 1 or 0, so this adds one for each picture.
            images += tag == "img";
            links += tag == "a";
            check_element(tag, item[1], problems);
        }
        EXPECT_GT(page["items"].size(), 50u);  // the page was parsed whole
        EXPECT_GT(images, 0u);                 // safe pictures still show
        EXPECT_GT(links, 0u);
        EXPECT_GT(page["text"].get<int>(), 500);
        // The same payload appears under many roles, so repeats of one problem are folded into a
        // single report.
        std::set<std::string> unique(problems.begin(), problems.end());
        if (page["page"] == "control.html") {
            // The set must match exactly: the planted problems are found, and the rest of the
            // modern page around them adds no others.
            EXPECT_EQ(unique, (std::set<std::string>{"attribute onerror on <img>", "iframe without an empty sandbox",
                                                     "href javascript:void 0"}));
            continue;
        }
        // ADD_FAILURE doesn't stop the test, so one run lists every problem on every page.
        for (const auto& p : unique) ADD_FAILURE() << p;
    }
}

}  // namespace
}  // namespace ludra

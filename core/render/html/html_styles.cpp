// SPDX-License-Identifier: MIT
#include "core/render/html/html_styles.hpp"

#include "core/base/base64.hpp"
#include "core/render/code_highlight.hpp"
#include "core/base/fs_util.hpp"
#include "core/render/html/html_code_p.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <cstdio>
#include <map>
#include <mutex>

extern "C" {
// Builds the CSS of a saved page by filling the {{...}} places of two style sheets that are linked
// into the program as byte arrays. The modern sheet draws on a theme, a font stack, optional logo
// data URIs and the syntax colours from token_css_rules; the simple sheet takes a font alone.
// font_stack and brand_logo_data_uri produce strings that fit those inputs. Token rules and logo
// files are kept in two process-wide caches, each behind its own mutex.
extern const unsigned char ludra_html_modern_css[];
extern const unsigned long ludra_html_modern_css_size;
extern const unsigned char ludra_html_simple_css[];
extern const unsigned long ludra_html_simple_css_size;
}

namespace ludra {
namespace {

// The length is passed along because the array need not end in a zero byte. The view points at
// static data, so it stays valid for the whole run.
std::string_view embedded(const unsigned char* data, unsigned long size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Copies the template in one pass from left to right. Inserted values are not scanned again, so a
// value that itself holds "{{" comes out as it is.
std::string fill_template(std::string_view tpl, const std::map<std::string, std::string>& values) {
    std::string out;
    out.reserve(tpl.size() + 4096);
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = tpl.find("{{", pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = tpl.find("}}", open);
        // An opening "{{" with no "}}" after it ends the loop, and the rest of the template is
        // copied unchanged.
        if (close == std::string_view::npos) break;
        out.append(tpl.substr(pos, open - pos));
        const std::string key(tpl.substr(open + 2, close - open - 2));
        // A key without a value leaves nothing behind. modern_style_sheet relies on this: it sets
        // the logo and dark rules only when they apply.
        if (auto it = values.find(key); it != values.end()) out += it->second;
        pos = close + 2;
    }
    out.append(tpl.substr(pos));
    return out;
}

std::string hex_colour(std::uint32_t rgb) {
    // Eight bytes hold "#", six digits and the final zero. The mask keeps the number to six
    // digits, and %06x pads small ones: 0x1A2B gives "#001a2b".
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%06x", rgb & 0xFFFFFFu);
    return buf;
}

}  // namespace

// The accent is not set here, so it keeps the default of HtmlTheme. When changing code_bg, check
// code_label against it as well, since the header asks for a contrast of at least 4.5:1.
HtmlTheme claude_html_theme() {
    HtmlTheme t;
    t.bg = "#faf9f5";
    t.user_bubble = "#f0eee6";
    t.user_bubble_border = "#e8e5da";
    t.code_bg = "#ffffff";
    t.code_text = "#3d3a34";
    t.code_label = "#6b6660";
    t.pyg_style = "default";
    t.code_bg_dark = "#0d1117";
    t.code_text_dark = "#e6edf3";
    t.code_label_dark = "#9aa0a6";
    t.pyg_style_dark = "monokai";
    return t;
}

std::string font_stack(std::string_view family, std::string_view stack) {
    std::string clean;
    for (char c : family) {
        // Quotes are dropped because the name gets its own pair below: "My Font" in double quotes
        // with the stack Arial becomes 'My Font',Arial.
        if (c != '\'' && c != '"') clean.push_back(c);
    }
    // A family name cannot close the style element or the rule it sits in.
    for (char& c : clean) {
        if (c == '<' || c == '>' || c == ';' || c == '{' || c == '}' || c == '\\') c = ' ';
    }
    clean = trim(clean);
    // A setting that is empty or held nothing but removed characters falls back to the plain
    // stack, so no empty '' family is written.
    if (clean.empty()) return std::string(stack);
    return "'" + clean + "'," + std::string(stack);
}

std::string token_css_rules(std::string_view scheme, std::string_view scope) {
    // Done before the key is built, so all unknown names share the cache entry of "monokai".
    if (!token_scheme_known(scheme)) scheme = "monokai";
    // Both schemes are known here; the cache keeps one text per scheme and scope.
    static std::mutex mutex;
    static std::map<std::string, std::string> cache;
    const std::string key = std::string(scheme) + "|" + std::string(scope);
    // Held while the rules are built too, so a second thread asking for the same key waits and
    // then finds the finished text.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    std::string out;
    // Starts at 1, so the kind with value 0 gets no rule. The cast relies on the kinds being
    // numbered without gaps up to Others; a kind placed after Others would be left out.
    for (int k = 1; k <= static_cast<int>(TokenKind::Others); ++k) {
        const auto kind = static_cast<TokenKind>(k);
        const std::string_view cls = html::token_css_class(kind);
        if (cls.empty()) continue;
        TokenColour colour;
        const bool has = token_scheme_colour(scheme, kind, colour);
        // Every kind gets a full rule, so that a dark scheme also undoes the
        // light scheme's bold and italic.
        out += std::string(scope) + " ." + std::string(cls) + "{color:" + (has ? hex_colour(colour.rgb) : "inherit") +
               ";font-weight:" + (has && colour.bold ? "bold" : "normal") +
               ";font-style:" + (has && colour.italic ? "italic" : "normal") + "}\n";
    }
    cache.emplace(key, out);
    return out;
}

std::string modern_style_sheet(const ModernSheetOptions& o) {
    const HtmlTheme& t = o.theme;
    const bool logo = o.logo_uri.has_value();
    std::map<std::string, std::string> v = {
        {"BG", t.bg},
        {"ACCENT", t.accent},
        {"USER_BUBBLE", t.user_bubble},
        {"USER_BUBBLE_BORDER", t.user_bubble_border},
        {"CODE_BG", t.code_bg},
        {"CODE_TEXT", t.code_text},
        {"CODE_BG_DARK", t.code_bg_dark},
        {"CODE_TEXT_DARK", t.code_text_dark},
        {"CODE_LABEL", t.code_label},
        {"CODE_LABEL_DARK", t.code_label_dark},
        {"FONT", o.font},
        {"MARK", logo ? "32" : "14"},
        {"GLYPH", std::string(kAssistantGlyphCss)},
    };
    // The size in MARK and the width in this rule are both 32, so change them together. A dark
    // logo counts only when there is a light one, because its rule replaces just the background
    // image.
    if (logo) {
        v["LOGO_RULE"] =
            ".assistant-logo{width:32px;height:32px;display:inline-block;background-size:92%;background-repeat:no-repeat;"
            "background-position:center;background-image:url(\"" + *o.logo_uri + "\")}\n";
        if (o.dark_logo_uri) v["DARK_LOGO_RULE"] = ".assistant-logo{background-image:url(\"" + *o.dark_logo_uri + "\")}\n";
    }
    v["TOKEN_RULES"] = token_css_rules(t.pyg_style, ".prose .pyg");
    // Repeats the fallback of token_css_rules so that the comparison below is between the schemes
    // really used: an unknown light name and a dark "monokai" count as equal, and no second set is
    // written.
    const std::string light = token_scheme_known(t.pyg_style) ? t.pyg_style : "monokai";
    const std::string dark = token_scheme_known(t.pyg_style_dark) ? t.pyg_style_dark : "monokai";
    if (dark != light) v["DARK_TOKEN_RULES"] = token_css_rules(dark, ".prose .pyg");
    return fill_template(embedded(ludra_html_modern_css, ludra_html_modern_css_size), v);
}

std::string simple_style_sheet(std::string_view font) {
    return fill_template(embedded(ludra_html_simple_css, ludra_html_simple_css_size), {{"FONT", std::string(font)}});
}


// Earlier folders win. Once a file has been read, its cached text is returned even if the file
// changes on disk later. Misses are not cached, so a file added later is still found.
std::optional<std::string> brand_logo_data_uri(const std::vector<std::filesystem::path>& folders,
                                               std::string_view file_name) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::string> cache;
    for (const auto& folder : folders) {
        const auto path = folder / std::filesystem::path(std::string(file_name));
        {
            std::lock_guard lock(mutex);
            if (auto it = cache.find(path); it != cache.end()) return it->second;
        }
        // With the error code, a path that cannot be examined counts as not a file and the search
        // moves on, instead of throwing.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        auto bytes = read_file(path);
        if (!bytes || bytes->empty()) continue;
        std::string uri = "data:image/svg+xml;base64," + base64_encode(*bytes);
        // The lock is not held while reading, so two threads may load the same file; emplace then
        // keeps the first entry.
        std::lock_guard lock(mutex);
        cache.emplace(path, uri);
        return uri;
    }
    return std::nullopt;
}

}  // namespace ludra

// SPDX-License-Identifier: MIT
#include "core/html_code.hpp"

#include "core/html_util.hpp"
#include "core/markers.hpp"
#include "core/text_util.hpp"

namespace ludra::html {

// Adds syntax colouring to code blocks in finished HTML. highlight_code_blocks() scans for pre
// elements that directly hold a code element with a language class, unescapes their text and
// passes it to highlight_to_spans(), which wraps the highlighter's runs in spans classed by
// token_css_class(). An empty class means that no span is written, which covers Normal and any
// value outside the enum. Blocks that cannot be highlighted keep their content and still get the
// language label, while text outside the rewritten blocks is copied unchanged.
std::string_view token_css_class(TokenKind kind) {
    switch (kind) {
        case TokenKind::Normal: return "";
        case TokenKind::Keyword: return "k";
        case TokenKind::ControlFlow: return "kr";
        case TokenKind::Function: return "nf";
        case TokenKind::Variable: return "nv";
        case TokenKind::Operator: return "o";
        case TokenKind::BuiltIn: return "nb";
        case TokenKind::Extension: return "nx";
        case TokenKind::Preprocessor: return "cp";
        case TokenKind::Attribute: return "na";
        case TokenKind::Char: return "sc";
        case TokenKind::SpecialChar: return "se";
        case TokenKind::String: return "s";
        case TokenKind::VerbatimString: return "sb";
        case TokenKind::SpecialString: return "sr";
        case TokenKind::Import: return "kn";
        case TokenKind::DataType: return "kt";
        case TokenKind::DecVal: return "mi";
        case TokenKind::BaseN: return "mh";
        case TokenKind::Float: return "mf";
        case TokenKind::Constant: return "no";
        case TokenKind::Comment: return "c";
        case TokenKind::Documentation: return "sd";
        case TokenKind::Annotation: return "nd";
        case TokenKind::CommentVar: return "cv";
        case TokenKind::RegionMarker: return "cm";
        case TokenKind::Information: return "ci";
        case TokenKind::Warning: return "cw";
        case TokenKind::Alert: return "ca";
        case TokenKind::Error: return "err";
        case TokenKind::Others: return "x";
    }
    return "";
}

// Returns nothing when the highlighter declines, so the caller can keep the original markup. The
// output is built only from the runs, so text that no run covers would be missing from it.
std::optional<std::string> highlight_to_spans(std::string_view code, std::string_view lang) {
    const HighlightResult result = highlight_code(code, lang);
    if (!result.highlighted) return std::nullopt;
    std::string_view body = code;
    // Drops one final newline only. The body stays a prefix of the code, so run offsets measured
    // on the full code still fit.
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::string out;
    out.reserve(code.size() * 2);
    for (const auto& run : result.runs) {
        if (run.offset >= body.size()) break;
        // Cuts a run that reaches into the dropped newline: for "x=1\n" the body has 3 characters,
        // and a run at offset 2 with length 2 shrinks to 1.
        const std::string_view piece = body.substr(run.offset, std::min(run.length, body.size() - run.offset));
        const std::string_view cls = token_css_class(run.kind);
        if (cls.empty() || trim(piece).empty()) {
            out += escape_html(piece);
        } else {
            out += "<span class=\"";
            out += cls;
            out += "\">";
            out += escape_html(piece);
            out += "</span>";
        }
    }
    return out;
}

std::string highlight_code_blocks(std::string_view html_text) {
    constexpr std::string_view kCodeOpen = "<code class=\"language-";
    std::string out;
    out.reserve(html_text.size() + html_text.size() / 2);
    // Start of the text not yet copied. Skipped blocks leave it alone, so they go out verbatim
    // with the next copy or with the tail.
    std::size_t plain = 0;
    std::size_t pos = html_text.find("<pre");
    while (pos != std::string_view::npos) {
        const std::size_t pre_end = html_text.find('>', pos);
        if (pre_end == std::string_view::npos) break;
        const std::string_view pre_tag = html_text.substr(pos, pre_end - pos + 1);
        const std::size_t code_at = pre_end + 1;
        // The tag name is checked because "<pre" also begins longer names; the search then resumes
        // just past those 4 characters.
        if (tag_name(pre_tag) != "pre" || html_text.substr(code_at, kCodeOpen.size()) != kCodeOpen) {
            pos = html_text.find("<pre", pos + 4);
            continue;
        }
        const std::size_t lang_at = code_at + kCodeOpen.size();
        const std::size_t lang_end = html_text.find('"', lang_at);
        const std::size_t content_at = lang_end == std::string_view::npos ? lang_end : html_text.find('>', lang_end) + 1;
        const std::size_t close = content_at == std::string_view::npos ? content_at : html_text.find("</code></pre>", content_at);
        if (close == std::string_view::npos) break;
        const std::string_view lang_attr = html_text.substr(lang_at, lang_end - lang_at);
        if (lang_attr.empty()) {
            pos = html_text.find("<pre", close);
            continue;
        }
        // The attribute is unescaped for the language lookup, and the display name is escaped
        // again on output.
        const std::string lang = unescape(lang_attr);
        const std::string_view code_tag = html_text.substr(code_at, content_at - code_at);
        const std::string_view content = html_text.substr(content_at, close - content_at);

        out.append(html_text.substr(plain, pos - plain));
        out += "<div class=\"codewrap\"><div class=\"codelang\">" + escape_html(code_language_display_name(lang)) + "</div>";
        std::optional<std::string> spans;
        // Only a bare pre is highlighted, because its tag gets replaced and attributes would be
        // lost. The content is unescaped first, so "a &lt; b" reaches the highlighter as "a < b"
        // and is escaped again in the spans.
        if (pre_tag == "<pre>") spans = highlight_to_spans(unescape(content), lang);
        if (spans) {
            out += "<pre class=\"pyg\">";
            out.append(code_tag);
            out += *spans;
        } else {
            out.append(pre_tag);
            out.append(code_tag);
            // This content was never unescaped, so it must not be escaped a second time.
            out.append(content);
        }
        out += "</code></pre></div>";
        // Moves past the 13 characters of the closing tags, which were already written above.
        plain = close + std::string_view("</code></pre>").size();
        pos = html_text.find("<pre", plain);
    }
    // Copies the rest, including an unclosed block that ended the loop, or the whole input when
    // nothing matched.
    out.append(html_text.substr(plain));
    return out;
}

}  // namespace ludra::html

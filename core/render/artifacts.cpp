// SPDX-License-Identifier: MIT
#include "core/render/artifacts.hpp"

#include "core/base/text_util.hpp"

#include <algorithm>
#include <vector>

namespace ludra {
namespace {

// Decides whether a code block is shown as a document, an HTML page or code, cuts the label line
// in front of an artifact, and shifts Markdown headings to fit under a surrounding level. The
// classification works on trimmed, lower-case kind and media type. The heading shift walks the
// text line by line with the small line tests, carrying the open fence and whether the previous
// line was blank or indented code. Those tests work on views into the caller's text, which must
// outlive them.
std::string media_type_of(const CodeBlock& b) {
    std::string type = to_lower_ascii(trim(b.media_type));
    // Drops parameters: "text/html; charset=utf-8" becomes "text/html".
    if (const auto semi = type.find(';'); semi != std::string::npos) type = trim(type.substr(0, semi));
    return type;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // "a\n" gives "a" and an empty line, and an empty text gives one empty line, so joining with
    // "\n" restores the input exactly. A "\r" stays on its line.
    while (true) {
        const std::size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::size_t leading_spaces(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

// Quote markers ("> ", ">") in front of a line; headings inside quotes count too.
std::size_t quote_prefix(std::string_view line) {
    std::size_t at = 0;
    while (true) {
        // At most three spaces may stand before a marker. For "> > x" the position moves from 0 to
        // 2 and then to 4; spaces with no marker after them are left to the body.
        std::size_t p = at + std::min<std::size_t>(leading_spaces(line.substr(at)), 3);
        if (p < line.size() && line[p] == '>') {
            at = p + 1;
            if (at < line.size() && line[at] == ' ') ++at;
            continue;
        }
        return at;
    }
}

// "# x", "## x" ... after at most three spaces: the number of "#", else 0.
std::size_t atx_level(std::string_view line, std::size_t& hashes_at) {
    const std::size_t sp = leading_spaces(line);
    if (sp > 3) return 0;
    std::size_t n = 0;
    while (sp + n < line.size() && line[sp + n] == '#') ++n;
    if (n < 1 || n > 6) return 0;
    // "#tag" and "####### x" are no headings, while "#" alone is one of level 1. hashes_at is
    // written only when a level is returned.
    if (sp + n < line.size() && line[sp + n] != ' ' && line[sp + n] != '\t') return 0;
    hashes_at = sp;
    return n;
}

// A setext underline: "=" or "-" only (after at most three spaces).
char setext_char(std::string_view line) {
    const std::size_t sp = leading_spaces(line);
    if (sp > 3) return 0;
    const std::string_view t = trim_view(line.substr(sp));
    if (t.empty() || (t[0] != '=' && t[0] != '-')) return 0;
    // A single "-" is enough, but "- -" is not. Whether "---" is an underline or a rule depends on
    // the line above, which the caller checks.
    return t.find_first_not_of(t[0]) == std::string_view::npos ? t[0] : 0;
}

// A line that can be the text of a setext heading: a plain paragraph line,
// not a list item, quote, table row, heading, fence or HTML block.
bool plain_paragraph_line(std::string_view line) {
    if (leading_spaces(line) > 3) return false;
    const std::string_view t = trim_view(line);
    if (t.empty()) return false;
    std::size_t hashes_at = 0;
    if (atx_level(line, hashes_at) > 0) return false;
    const char c = t[0];
    if (c == '>' || c == '|' || c == '<' || c == '`' || c == '~') return false;
    // "- x" is a list item, "-x" is plain text.
    if ((c == '-' || c == '*' || c == '+') && (t.size() == 1 || t[1] == ' ' || t[1] == '\t')) return false;
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    // "1. x" and "1) x" are list items; "2024 in review" passes.
    if (digits > 0 && digits < t.size() && (t[digits] == '.' || t[digits] == ')')) return false;
    return setext_char(line) == 0;
}

// Line `i` is a paragraph of its own: a plain line after a blank one (or first).
bool single_line_paragraph(const std::vector<std::string_view>& lines, std::size_t i) {
    const auto body = [&](std::size_t k) { return lines[k].substr(quote_prefix(lines[k])); };
    if (!plain_paragraph_line(body(i))) return false;
    // Only the line directly above an underline is rewritten, so a longer paragraph must fail here
    // or just its last line would become the heading.
    return i == 0 || trim_view(body(i - 1)).empty();
}

}  // namespace

ArtifactShape artifact_shape(const CodeBlock& b) {
    const std::string kind = to_lower_ascii(trim(b.artifact_kind));
    const std::string type = media_type_of(b);
    // A kind that is set decides alone: "text/markdown" with a kind other than "document" stays
    // code. The media type counts only when the kind is empty.
    const bool document = kind == "document" || (kind.empty() && (type == "text/markdown" || type == "text/plain"));
    if (!document) return ArtifactShape::Code;
    return type == "text/plain" ? ArtifactShape::TextDocument : ArtifactShape::MarkdownDocument;
}

bool is_html_page_artifact(const CodeBlock& b) {
    // Excluding "document" keeps this apart from artifact_shape, which treats such a block as a
    // Markdown document.
    return media_type_of(b) == "text/html" && to_lower_ascii(trim(b.artifact_kind)) != "document";
}

// Changes before only on success. "Hi\n\n**Artifact: Story**\n" with the title "Story" leaves
// "Hi\n\n" and returns "Artifact: Story".
std::optional<std::string> take_artifact_label(std::string& before, const CodeBlock& b) {
    const std::string title = trim(b.title);
    if (title.empty()) return std::nullopt;
    std::size_t end = before.size();
    while (end > 0 && (before[end - 1] == '\n' || before[end - 1] == '\r' || before[end - 1] == ' ' ||
                       before[end - 1] == '\t'))
        --end;
    if (end == 0) return std::nullopt;
    const std::size_t nl = before.rfind('\n', end - 1);
    const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    const std::string line = trim(std::string_view(before).substr(start, end - start));
    // Five is the length of "**x**"; in a shorter run such as "***" the opening and closing
    // asterisks would overlap.
    if (line.size() < 5 || !starts_with(line, "**") || !ends_with(line, "**")) return std::nullopt;
    std::string inner = trim(std::string_view(line).substr(2, line.size() - 4));
    // Another "**" inside means several bold spans, as in "**a** and **b**", not one label.
    if (inner.empty() || inner.find("**") != std::string::npos || inner.find(title) == std::string::npos)
        return std::nullopt;
    before.erase(start);
    return inner;
}

std::string artifact_heading(const std::optional<std::string>& label, const CodeBlock& b) {
    if (label && !trim(*label).empty()) return trim(*label);
    return trim(b.title);
}

std::size_t fence_run_length(std::string_view line, char& fence_char) {
    const std::size_t sp = leading_spaces(line);
    if (sp > 3 || sp >= line.size()) return 0;
    const char c = line[sp];
    if (c != '`' && c != '~') return 0;
    std::size_t n = 0;
    while (sp + n < line.size() && line[sp + n] == c) ++n;
    if (n < 3) return 0;
    // A backtick fence's info string holds no backtick.
    if (c == '`' && line.substr(sp + n).find('`') != std::string_view::npos) return 0;
    fence_char = c;
    return n;
}

std::string shift_markdown_headings(std::string_view markdown, int shift) {
    // No heading can exist without one of these characters, so such a text skips the line walk.
    if (shift <= 0 || (markdown.find('#') == std::string_view::npos && markdown.find_first_of("=-") == std::string_view::npos))
        return std::string(markdown);
    const std::vector<std::string_view> lines = lines_of(markdown);
    std::vector<std::string> out;
    out.reserve(lines.size());
    std::size_t fence = 0;  // run length of the open fence, 0 outside code
    char fence_char = 0;
    bool prev_blank = true;
    bool prev_indented_code = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        const bool cr = !line.empty() && line.back() == '\r';
        // The "\r" is taken off for the tests and put back on rewritten lines; untouched lines are
        // copied from lines[i] whole.
        if (cr) line.remove_suffix(1);
        const std::string eol = cr ? "\r" : "";
        const std::size_t q = quote_prefix(line);
        const std::string_view body = line.substr(q);
        if (fence > 0) {
            char c = 0;
            const std::size_t n = fence_run_length(body, c);
            // Closing needs the same character, at least the opening length and nothing after it,
            // so "```" does not end a block opened with "````". The length test comes first
            // because c is set only when a fence was found.
            if (n >= fence && c == fence_char && trim_view(body.substr(body.find(c) + n)).empty()) fence = 0;
            out.emplace_back(lines[i]);
            continue;
        }
        char c = 0;
        if (const std::size_t n = fence_run_length(body, c)) {
            fence = n;
            fence_char = c;
            out.emplace_back(lines[i]);
            prev_blank = false;
            continue;
        }
        const bool blank = trim_view(body).empty();
        // Indented code: four spaces after a blank line (or after more indented code).
        const bool indented_code = !blank && leading_spaces(body) >= 4 && (prev_blank || prev_indented_code);
        // A blank line inside the code clears prev_indented_code but sets prev_blank, which keeps
        // the next indented line code.
        if (indented_code) {
            out.emplace_back(lines[i]);
            prev_indented_code = true;
            prev_blank = false;
            continue;
        }
        prev_indented_code = false;
        std::size_t hashes_at = 0;
        if (const std::size_t level = atx_level(body, hashes_at)) {
            // Level 2 shifted by 2 gives 4; level 5 shifted by 3 stops at 6.
            const std::size_t shifted = std::min<std::size_t>(level + std::size_t(shift), 6);
            std::string s(line.substr(0, q + hashes_at));
            s += std::string(shifted, '#');
            s += body.substr(hashes_at + level);
            out.push_back(s + eol);
        } else if (const char u = setext_char(body);
                   u != 0 && !prev_blank && !out.empty() && i > 0 && single_line_paragraph(lines, i - 1)) {
            // "Title" over "===" / "---": rewritten as an ATX heading of the shifted level.
            const std::size_t level = u == '=' ? 1 : 2;
            // The line above was already written, so it is replaced in place and the underline is
            // not written at all: "Title" over "---" with shift 2 becomes "#### Title".
            std::string prev = out.back();
            const bool prev_cr = !prev.empty() && prev.back() == '\r';
            if (prev_cr) prev.pop_back();
            const std::size_t pq = quote_prefix(prev);
            const std::string text = trim(std::string_view(prev).substr(pq));
            out.back() = prev.substr(0, pq) + std::string(std::min<std::size_t>(level + std::size_t(shift), 6), '#') +
                         " " + text + (prev_cr ? "\r" : "");
            prev_blank = true;  // a heading ends the paragraph
            continue;
        } else {
            out.emplace_back(lines[i]);
        }
        prev_blank = blank;
    }
    std::string joined;
    joined.reserve(markdown.size() + 64);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return joined;
}

}  // namespace ludra

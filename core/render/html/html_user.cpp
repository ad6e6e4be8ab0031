// SPDX-License-Identifier: MIT
// The user content function: a user's message is never read as Markdown.
#include "core/render/html/html_blocks.hpp"
#include "core/render/html/html_markdown.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/html/html_util_p.hpp"
#include "core/model/markers.hpp"
#include "core/base/text_util.hpp"

namespace ludra {
namespace {

// Turns a user's message into HTML in which the typed text appears literally. user_content_html
// unifies the line ends, splits a trailing web address off a one-line message and hands the rest
// to body_html. That function cuts the text at code and image markers and puts the matching block
// in their place. The text between goes through append_paragraphs, which escapes it, so tags typed
// by the user show as characters.
bool blank_line(std::string_view line) { return trim(line).empty(); }

// Paragraphs at blank lines, each escaped, line breaks as <br>.
void append_paragraphs(std::string_view text, std::string& out) {
    std::string para;
    auto flush = [&] {
        const std::string p = trim(para);
        // Escaping comes before the line breaks are put in; the other way round, the <br> tags
        // would be escaped as well.
        if (!p.empty()) out += "<p>" + replace_all(escape_html(p), "\n", "<br>") + "</p>";
        para.clear();
    };
    std::size_t start = 0;
    // The comparison includes the end, so text that ends in a newline gets one last empty line.
    // The break below stops the loop there.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (blank_line(line)) {
            flush();
        } else {
            if (!para.empty()) para += '\n';
            para += line;
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    flush();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Start of a trailing http(s) address that runs to the end of `line`, or npos.
std::size_t trailing_address(std::string_view line) {
    // Walks back to the start of the last word. The caller passes a trimmed line; with a space at
    // the end, the word would be empty and no address found.
    std::size_t start = line.size();
    while (start > 0 && !is_ascii_space(line[start - 1])) --start;
    // The last word may carry text before the scheme ("見て:https://...").
    const std::string_view word = line.substr(start);
    std::size_t at = std::string_view::npos;
    for (std::string_view scheme : {"https://", "http://"}) {
        const std::size_t p = word.rfind(scheme);
        if (p != std::string_view::npos && (at == std::string_view::npos || p < at)) at = p;
    }
    if (at == std::string_view::npos) return std::string_view::npos;
    const std::size_t addr = start + at;
    if (line.size() - addr <= std::string_view(line.substr(addr)).find("://") + 3) return std::string_view::npos;
    return addr;
}

std::string body_html(const MessageRecord& m, std::string_view text) {
    std::string out;
    const bool has_blocks = !m.code_blocks.empty() || !m.image_blocks.empty();
    const auto segments = scan_markers(text);
    bool has_markers = false;
    for (const auto& s : segments) has_markers = has_markers || s.kind == SegmentKind::Code || s.kind == SegmentKind::Image;
    // Without stored blocks, or without a code or image marker, the whole text is written as
    // paragraphs and any markers stay in it as typed.
    if (!has_blocks || !has_markers) {
        append_paragraphs(text, out);
        return out;
    }
    std::string pending;  // text (with other markers) between code and image markers
    for (const auto& seg : segments) {
        if (seg.kind != SegmentKind::Code && seg.kind != SegmentKind::Image) {
            // Other kinds of segment are added back in their raw form, so a paragraph can run on
            // across them.
            pending.append(seg.raw);
            continue;
        }
        append_paragraphs(pending, out);
        pending.clear();
        // The text before the marker is already written at this point. A marker with an invalid
        // index, or one past the end of its list, adds nothing itself.
        if (!seg.index_valid) continue;
        if (seg.kind == SegmentKind::Code && seg.index < m.code_blocks.size()) {
            out += html::code_block_html(m.code_blocks[seg.index]);
        } else if (seg.kind == SegmentKind::Image && seg.index < m.image_blocks.size()) {
            out += html::image_paragraph(m.image_blocks[seg.index]);
        }
    }
    append_paragraphs(pending, out);
    return out;
}

}  // namespace

std::string user_content_html(const MessageRecord& message, std::string_view raw) {
    // The pair "\r\n" must go first; replacing "\r" first would turn each pair into two newlines
    // and so into a paragraph break.
    const std::string text = replace_all(replace_all(std::string(raw), "\r\n", "\n"), "\r", "\n");
    const std::string line = trim(text);
    std::string out;
    if (line.find('\n') == std::string::npos) {
        const std::size_t addr = trailing_address(line);
        // Some text must stand before the address. A message that is just an address stays an
        // ordinary paragraph.
        if (addr != std::string::npos && !trim(std::string_view(line).substr(0, addr)).empty()) {
            const std::string url = line.substr(addr);
            out = body_html(message, std::string_view(line).substr(0, addr));
            out += "<p class=\"shared-link-url\"><a href=\"" + html::escape_attr(url) + "\">" + escape_html(url) + "</a></p>";
            return out;
        }
    }
    out = body_html(message, text);
    // A message that yields no output still gets one empty paragraph, so the result is never an
    // empty string.
    return out.empty() ? "<p></p>" : out;
}

}  // namespace ludra

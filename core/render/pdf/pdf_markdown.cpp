// SPDX-License-Identifier: MIT
// Assistant text in the PDF, line by line: code boxes, quotes with one bar,
// rules, headings, list items and paragraphs.
#include "core/render/code_highlight.hpp"
#include "core/render/pdf/pdf_document_p.hpp"
#include "core/render/pdf/pdf_fonts.hpp"
#include "core/render/pdf/pdf_math_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "core/base/logger.hpp"

#include <algorithm>
#include <cmath>

namespace ludra::pdf {
namespace {

bool is_rule(std::string_view t) {
    if (t.size() < 3) return false;
    const char c = t[0];
    if (c != '-' && c != '*' && c != '_') return false;
    return t.find_first_not_of(c) == std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// "# text" .. "###### text": the level, 0 when no heading.
int heading_level(std::string_view t, std::string_view& text) {
    std::size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    if (n < 1 || n > 6 || n >= t.size() || !is_space(t[n])) return 0;
    text = trim_view(t.substr(n));
    return text.empty() ? 0 : static_cast<int>(n);
}

// List item: the marker to draw and the item text.
bool list_item(std::string_view t, std::string& marker, std::string_view& text) {
    if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && is_space(t[1])) {
        marker = "•";
        text = trim_view(t.substr(2));
        return true;
    }
    std::size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n > 0 && n + 1 < t.size() && t[n] == '.' && is_space(t[n + 1])) {
        marker = std::string(t.substr(0, n + 1));
        text = trim_view(t.substr(n + 2));
        return true;
    }
    return false;
}

void draw_paragraph(Doc& d, std::string_view t) {
    LineSource src(d.text, d.style(d.g.body), d.g.avail);
    src.add(inline_rich(d.text.fonts(), t));
    draw_rich_lines(d, src, d.g.left, d.g.line, d.g.body, d.theme.text);
    d.canvas.down(d.g.gap);
}

void draw_list_item(Doc& d, const std::string& marker, std::string_view t) {
    const double x = d.g.left + mm(7);
    LineSource src(d.text, d.style(d.g.body), d.g.right - x);
    src.add(inline_rich(d.text.fonts(), t));
    bool first = true;
    while (src.ensure(1)) {
        const LineRoom room = math_line_room(src[0], d.g.line, d.g.body);  // tall formulas
        d.canvas.need(d.g.line + room.above + room.below);
        d.canvas.down(room.above);
        const double base = baseline_in(d.canvas.y, d.g.line, d.g.body);
        if (first) {
            LaidLine m = d.text.fit(marker, d.g.left + mm(7) - (d.g.left + mm(3)), d.style(d.g.body));
            d.text.draw_line(m, d.g.left + mm(3), base, d.theme.text);
            first = false;
        }
        d.text.draw_line(src.take(), x, base, d.theme.text);
        d.canvas.down(d.g.line + room.below);
    }
}

void draw_heading(Doc& d, int level, std::string_view t) {
    d.canvas.down(d.g.gap * 0.8);
    const double size = level <= 2 ? d.g.title : d.g.header;
    const double step = std::max(d.g.line, size * 1.4);
    LineSource src(d.text, d.style(size, true), d.g.avail);
    src.add(plain_rich(d.text.fonts(), strip_inline_markdown(t)));
    draw_rich_lines(d, src, d.g.left, step, size, d.theme.heading);
    d.canvas.down(d.g.gap * 0.5);
}

void draw_rule(Doc& d) {
    d.canvas.down(d.g.gap * 0.3);
    d.canvas.need(d.g.line * 2.2);
    const double y = d.canvas.y + d.g.line * 0.5;
    d.canvas.line(d.g.left, y, d.g.right, y, 0.6, d.theme.rule);
    d.canvas.down(d.g.line * 1.8);
}

void draw_quote(Doc& d, const std::vector<std::string>& lines) {
    const double x = d.g.left + mm(5);
    const double bar_x = d.g.left + mm(1.5);
    const double lh = d.g.line;
    bool bar_open = false;
    double bar_top = 0, bar_bottom = 0;
    auto close_bar = [&] {
        if (bar_open && bar_bottom > bar_top)
            d.canvas.line(bar_x, bar_top, bar_x, std::min(bar_bottom, d.g.bottom), 1.2, d.theme.quote_bar);
        bar_open = false;
    };
    for (const auto& line : lines) {
        if (trim_view(line).empty()) continue;
        LineSource src(d.text, d.style(d.g.body), d.g.right - x);
        src.add(inline_rich(d.text.fonts(), line));
        while (src.ensure(1)) {
            if (d.canvas.y + lh > d.g.bottom + 1e-6 && !d.canvas.page_blank()) {
                close_bar();  // the bar of this page ends at its last line
                d.canvas.new_page();
            }
            const double base = baseline_in(d.canvas.y, lh, d.g.body);
            if (!bar_open) {
                bar_open = true;
                bar_top = base - lh * 0.55;
            }
            d.text.draw_line(src.take(), x, base, d.theme.text);
            d.canvas.down(lh);
            bar_bottom = base + lh * 0.2;
        }
    }
    close_bar();
    d.canvas.down(d.g.gap);
}

// The code as one rich text (lines separated by line feeds), coloured by
// the highlighter's tokens; one layout per block keeps pango's per-layout
// cost off every single code line.
RichText coloured_code(Doc& d, const std::string& code, const std::string& lang) {
    HighlightResult hr;
    try {
        hr = highlight_code(code, lang);
    } catch (...) {
        log_swallowed_exception("Ignored failure in coloured_code");
        hr.highlighted = false;
    }
    RichBuilder b(d.text.fonts());
    if (!hr.highlighted) {
        b.add(code);
        return b.take();
    }
    std::size_t at = 0;
    for (const TokenRun& tr : hr.runs) {
        if (tr.offset < at || tr.offset >= code.size()) continue;
        if (tr.offset > at) b.add(std::string_view(code).substr(at, tr.offset - at));
        const std::size_t len = std::min(tr.length, code.size() - tr.offset);
        const std::string_view piece = std::string_view(code).substr(tr.offset, len);
        if (tr.kind == TokenKind::Normal) {
            b.add(piece);
        } else {
            const TokenColour tc = token_colour(tr.kind, false);
            b.add_coloured(piece, colour_from_rgb(tc.rgb), tc.bold, tc.italic);
        }
        at = tr.offset + len;
    }
    if (at < code.size()) b.add(std::string_view(code).substr(at));
    return b.take();
}

// "↪" in the code box's left padding, before a line that continues a wrapped one.
void draw_continuation_mark(Doc& d, double baseline) {
    const double size = std::max(4.0, d.g.body - 2);
    LaidLine mark = d.text.fit("\u21AA", mm(3), d.style(size));
    d.text.draw_line(mark, d.g.left + std::max(0.0, (mm(3) - mark.width) / 2), baseline, d.theme.code_header);
}

void draw_code(Doc& d, const std::string& lang, const std::vector<std::string_view>& lines) {
    std::string code;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) code += '\n';
        code += lines[i];
    }
    code = replace_all(std::move(code), "\t", "    ");

    const double pad = mm(3);
    const double lh = d.g.line;
    TextStyle style = d.style(d.g.body);
    style.mono = true;
    style.wrap = Wrap::Char;
    style.emoji_advance = 1.05;
    LineSource src(d.text, style, d.g.avail - mm(6));
    src.add(coloured_code(d, code, lang));

    std::string title;
    if (!lang.empty()) {
        title = code_language_display_name(lang);
        if (title.empty()) title = lang;
    }
    double header = title.empty() ? 0 : lh * 0.95;
    // A block that fits on a page is not cut after a few lines at a page
    // foot: it starts on the next page instead, unless half of it (and at
    // least eight lines) fits here and three or more lines go on. Blocks
    // longer than a page split.
    const std::size_t page_rows =
        static_cast<std::size_t>(std::max(1.0, std::floor((d.g.text_height() - 2 * pad - header) / lh)));
    const bool fits_a_page = !src.ensure(page_rows + 1);
    const double whole = header + static_cast<double>(src.buffered()) * lh + 2 * pad;
    const double rows_here = std::floor((d.g.bottom - d.canvas.y - 2 * pad - header) / lh);
    const double rows = static_cast<double>(src.buffered());
    const bool keep_whole = fits_a_page && rows_here < rows && (rows_here < std::max(8.0, rows / 2) || rows - rows_here < 3);
    d.canvas.need(keep_whole ? whole : std::min(header + lh + 2 * pad, d.g.text_height()));
    while (src.ensure(1)) {
        const double room = d.g.bottom - d.canvas.y;
        const std::size_t rows =
            static_cast<std::size_t>(std::max(1.0, std::floor((room - 2 * pad - header) / lh)));
        src.ensure(rows);
        const std::size_t n = std::min(rows, src.buffered());
        const double top = d.canvas.y;
        const double box_h = header + n * lh + 2 * pad;
        d.canvas.fill_rounded(d.g.left, top, d.g.avail, box_h, 6, d.theme.code_bg, "code");
        if (d.theme.code_border)
            d.canvas.stroke_rounded(d.g.left, top, d.g.avail, box_h, 6, 0.5, *d.theme.code_border);
        if (header > 0) {
            TextStyle hs = d.style(d.g.body - 1.5);
            hs.mono = true;
            LaidLine h = d.text.fit(title, d.g.avail - 2 * pad, hs);
            d.text.draw_line(h, d.g.left + pad, top + pad + header * 0.7, d.theme.code_header);
        }
        double base = top + pad + header + lh * 0.65;
        for (std::size_t i = 0; i < n; ++i, base += lh) {
            // A wrapped line goes on behind a mark in the gutter, so it does not read as a dedented line.
            if (continues_wrapped_line(src[i])) draw_continuation_mark(d, base);
            d.text.draw_line(src[i], d.g.left + pad, base, d.theme.code_text);
        }
        src.pop(n);
        d.canvas.y = top + box_h;
        header = 0;  // the language shows on the first box only
        if (src.ensure(1)) d.canvas.new_page();
    }
    d.canvas.down(d.g.gap * 3);
}

// A one-line paragraph that introduces a code block ("**Artifact: x.py**",
// "Run this:") goes to the next page with the block's start rather than
// stay alone at a page foot: it asks for its own line and the room the
// block will ask for (the whole block when the block would move to the next
// page, counted in source lines, else its first lines).
void keep_with_next_code(Doc& d, std::string_view paragraph, const std::vector<std::string_view>& lines, std::size_t next) {
    while (next < lines.size() && trim_view(lines[next]).empty()) ++next;
    if (next >= lines.size()) return;
    const std::size_t fence = fence_open_length(trim_view(lines[next]));
    if (fence == 0) return;
    if (d.text.text_width(paragraph, d.style(d.g.body)) > d.g.avail) return;  // a longer paragraph breaks by itself
    // Rows of the block as draw_code wraps them: Courier's ASCII advances 0.6 of
    // the size, other characters about a whole size.
    const double usable = d.g.avail - mm(6);
    std::size_t rows = 0;
    for (std::size_t i = next + 1; i < lines.size() && !closes_fence(trim_view(lines[i]), fence); ++i) {
        double width = 0;
        for (std::size_t k = 0; k < lines[i].size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(lines[i][k]);
            if (c < 0x80) width += (c == '\t' ? 4 : 1) * 0.6 * d.g.body;
            else if ((c & 0xC0) == 0xC0) width += d.g.body;  // the first byte of a character
        }
        rows += std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(width / usable)));
    }
    const double pad = mm(3), lh = d.g.line;
    const double header = trim_view(trim_view(lines[next]).substr(fence)).empty() ? 0 : lh * 0.95;
    const std::size_t page_rows =
        static_cast<std::size_t>(std::max(1.0, std::floor((d.g.text_height() - 2 * pad - header) / lh)));
    // The block's own rule (draw_code), seen from before this line.
    const double n = static_cast<double>(std::max<std::size_t>(rows, 1));
    const double rows_here = std::floor((d.g.bottom - d.canvas.y - lh - d.g.gap - 2 * pad - header) / lh);
    const bool moves_whole = rows <= page_rows && rows_here < n && (rows_here < std::max(8.0, n / 2) || n - rows_here < 3);
    const double wanted = moves_whole ? n : std::min(n, 3.0);
    d.canvas.need(std::min(lh + d.g.gap + header + wanted * lh + 2 * pad, d.g.text_height()));
}

}  // namespace

std::string image_placeholder(const Doc& d, std::string_view alt) {
    std::string a = trim(alt);
    if (!a.empty()) return "[" + a + "]";
    return t("render.image.mark.untitled", "[Image]");
}

void draw_rich_lines(Doc& d, LineSource& lines, double x, double step, double size, const Colour& colour) {
    while (lines.ensure(1)) {
        const LineRoom room = math_line_room(lines[0], step, size);  // tall formulas
        d.canvas.need(step + room.above + room.below);
        d.canvas.down(room.above);
        d.text.draw_line(lines.take(), x, baseline_in(d.canvas.y, step, size), colour);
        d.canvas.down(step + room.below);
    }
}

void draw_simple_line(Doc& d, const LaidLine& line, double size, const Colour& colour, double x_offset) {
    const double step = d.g.simple_step(size);
    d.canvas.need(step);
    d.text.draw_line(line, d.g.left + x_offset, baseline_in(d.canvas.y, step, size), colour);
    d.canvas.down(step);
}

void draw_simple_text(Doc& d, std::string_view text, double size, const Colour& colour) {
    for (const auto& line : d.text.wrap_plain(text, d.g.avail, d.style(size))) draw_simple_line(d, line, size, colour);
}

void draw_text_lines(Doc& d, const std::vector<std::string_view>& lines) {
    std::size_t open_fence = 0;  // backticks of the code block we are in, 0 outside code
    std::string lang;
    std::vector<std::string_view> code;
    std::vector<std::string> quote;
    auto flush_quote = [&] {
        if (!quote.empty()) draw_quote(d, quote);
        quote.clear();
    };
    for (std::size_t at = 0; at < lines.size(); ++at) {
        std::string_view raw = lines[at];
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view t = trim_view(raw);
        if (open_fence > 0) {
            if (closes_fence(t, open_fence)) {
                draw_code(d, lang, code);
                open_fence = 0;
            } else {
                code.push_back(raw);
            }
            continue;
        }
        if (const std::size_t n = fence_open_length(t)) {
            flush_quote();
            open_fence = n;
            lang = trim(t.substr(n));
            code.clear();
            continue;
        }
        if (t == ">" || starts_with(t, "> ")) {
            quote.emplace_back(t == ">" ? std::string_view() : t.substr(2));
            continue;
        }
        flush_quote();
        if (t.empty()) continue;
        std::string_view text;
        std::string marker;
        if (auto formula = display_math_line(t)) {
            draw_display_math(d, *formula);
        } else if (is_rule(t)) {
            draw_rule(d);
        } else if (int level = heading_level(t, text)) {
            draw_heading(d, level, text);
        } else if (list_item(t, marker, text)) {
            draw_list_item(d, marker, text);
        } else {
            keep_with_next_code(d, t, lines, at + 1);
            draw_paragraph(d, t);
        }
    }
    flush_quote();
    if (open_fence > 0 && !code.empty()) draw_code(d, lang, code);
}

}  // namespace ludra::pdf

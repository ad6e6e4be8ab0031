// SPDX-License-Identifier: MIT
// Document artifacts in the PDF: a titled card whose prose is drawn as the
// assistant's own text is (headings, lists, tables, emphasis), or, for plain
// text, with its line breaks kept and its lines wrapped at words. A bar runs
// down the card's left side on every page it covers.
#include "core/render/artifacts.hpp"
#include "core/render/pdf/pdf_document_p.hpp"
#include "core/base/text_util.hpp"

#include <algorithm>

namespace ludra::pdf {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0;;) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

void draw_card_head(Doc& d, const std::string& heading, double height) {
    const double top = d.canvas.y;
    d.canvas.fill_rounded(d.g.left, top, d.g.avail, height, 5, d.theme.card_head, "card-head");
    if (d.theme.code_border) d.canvas.stroke_rounded(d.g.left, top, d.g.avail, height, 5, 0.5, *d.theme.code_border);
    const double size = d.g.header;
    LaidLine l = d.text.fit(heading, d.g.avail - mm(8), d.style(size, true));
    d.text.draw_line(l, d.g.left + mm(4), baseline_in(top, height, size), d.theme.heading);
    d.canvas.down(height);
}

// Plain text: each line a paragraph wrapped at words; blank lines keep their room.
void draw_plain_document(Doc& d, std::string_view text) {
    std::vector<std::string_view> lines = lines_of(text);
    while (!lines.empty() && trim_view(lines.back()).empty()) lines.pop_back();
    for (std::string_view line : lines) {
        if (trim_view(line).empty()) {
            d.canvas.down(d.g.line * 0.6);
            continue;
        }
        LineSource src(d.text, d.style(d.g.body), d.g.avail);
        src.add(plain_rich(d.text.fonts(), replace_all(std::string(line), "\t", "    ")));
        draw_rich_lines(d, src, d.g.left, d.g.line, d.g.body, d.theme.text);
    }
}

}  // namespace

void draw_document_card(Doc& d, const CodeBlock& block, const std::string& heading) {
    const double head_h = heading.empty() ? 0 : d.g.line * 1.5;
    d.canvas.down(d.g.gap * 0.5);
    d.canvas.need(std::min(head_h + d.g.line * 3, d.g.text_height()));
    if (head_h > 0) draw_card_head(d, heading, head_h);
    d.canvas.down(d.g.gap);

    // The prose sits right of the bar, in a narrower column.
    Geometry inner_g = d.g;
    inner_g.left = d.g.left + mm(5);
    inner_g.avail = inner_g.right - inner_g.left;
    inner_g.bubble_limit = inner_g.avail * 0.72;
    Doc inner{inner_g, d.theme, d.canvas, d.text, d.images, d.english, d.logo, d.message_time};

    const double bar_x = d.g.left + mm(1.2);
    double bar_top = d.canvas.y - d.g.gap;
    const Colour bar = d.theme.quote_bar;
    Canvas& canvas = d.canvas;
    const Geometry& g = d.g;
    auto previous = canvas.set_page_break_hook([&] {
        const double bottom = std::min(canvas.y, g.bottom);
        if (bottom > bar_top) canvas.line(bar_x, bar_top, bar_x, bottom, 1.6, bar);
        bar_top = g.top;
    });
    try {
        if (artifact_shape(block) == ArtifactShape::TextDocument) {
            draw_plain_document(inner, block.body);
        } else {
            draw_blocks(inner, block.body, {});
        }
    } catch (...) {
        canvas.set_page_break_hook(std::move(previous));
        throw;  // the caller draws its placeholder; the hook must not outlive this frame
    }
    canvas.set_page_break_hook(std::move(previous));
    if (d.canvas.y > bar_top) d.canvas.line(bar_x, bar_top, bar_x, std::min(d.canvas.y, d.g.bottom), 1.6, bar);
    d.canvas.down(d.g.gap * 2);
}

}  // namespace ludra::pdf

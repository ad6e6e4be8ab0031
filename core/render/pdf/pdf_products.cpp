// SPDX-License-Identifier: MIT
// Product cards and bar charts in the PDF.
#include "core/render/shopping.hpp"
#include "core/render/pdf/pdf_document_p.hpp"
#include "core/base/text_util.hpp"

#include <algorithm>
#include <cmath>

namespace ludra::pdf {
namespace {

// Draws a product list either as one wide card or as a grid of three columns, and a chart as
// horizontal bars with an optional legend. draw_products picks the layout from the first item, and
// both layouts use picture_square for the image or its plain tile and fitted for single-line
// texts. A block works out its height, calls need, and only then reads canvas.y as its top; down
// moves on past it afterwards. Keep that order: need may change the page, and a top read earlier
// would belong to the page before.
void picture_square(Doc& d, const std::string& src, double x, double y, double side) {
    auto pic = src.empty() ? nullptr : d.images.load(src);
    if (pic) {
        paint_picture(d, pic, x, y, side, side, true, 6, false);
    } else {
        d.canvas.fill_rounded(x, y, side, side, 6, d.theme.tile, "tile");
    }
}

// Blank text draws nothing, so callers pass optional fields unchecked and move their own baseline
// on regardless.
void fitted(Doc& d, std::string_view text, double x, double baseline, double width, double size, const Colour& c) {
    if (trim(text).empty()) return;
    d.text.draw_line(d.text.fit(text, width, d.style(size)), x, baseline, c);
}

void draw_card(Doc& d, const ProductItem& item) {
    const bool hero = item.k == "hero";
    const double pic = d.g.avail * (hero ? 0.26 : 0.15);
    const double gap = d.g.avail * 0.03;
    const double tx = d.g.left + pic + gap;
    // With avail 480 a hero picture takes 124.8 and the gap 14.4, which leaves 340.8 for the text.
    const double tw = std::max(d.g.avail - pic - gap, d.g.avail * 0.4);
    const double name_size = d.g.body * 0.95, detail = d.g.body * 0.85, step = d.g.body * 1.3;

    // A name's first line comes from the wrapper already laid out, so it is kept in line and drawn
    // as it is when laid is set. The other rows hold plain text that is fitted to the column while
    // drawing.
    struct Row {
        std::string text;
        double size = 0;
        Colour colour;
        LaidLine line;
        bool laid = false;
    };
    std::vector<Row> rows;
    auto row = [&](std::string text, double size, const Colour& c) {
        Row r;
        r.text = std::move(text);
        r.size = size;
        r.colour = c;
        rows.push_back(std::move(r));
    };
    if (!trim(item.t).empty()) {
        // The name takes at most two lines; the second is cut with "…".
        auto lines = d.text.wrap_plain(item.t, tw, d.style(name_size));
        row("", name_size, d.theme.black);
        rows.back().line = lines[0];
        rows.back().laid = true;
        // text_from gives the second line with all that follows it, so the later fit sees the
        // overflow and can cut it.
        if (lines.size() > 1) row(text_from(lines[1]), name_size, d.theme.black);
    }
    if (!trim(item.p).empty()) row(item.p, detail, d.theme.detail);
    if (hero && !trim(item.m).empty()) row(item.m, detail, d.theme.detail);
    if (!trim(item.r).empty()) {
        // With r "4.5" and n "120" a hero shows "★4.5 (120)", a block just "★4.5".
        std::string rating = "★" + item.r;
        if (hero && !trim(item.n).empty()) rating += " (" + item.n + ")";
        row(rating, detail, d.theme.detail);
    }

    const double card_h = std::max(pic, rows.size() * step);
    d.canvas.need(card_h + d.g.line * 0.5);
    const double top = d.canvas.y;
    picture_square(d, item.img, d.g.left, top, pic);
    // A hero's rows are centred beside the picture: at card_h 124.8, four rows of 13 start 36.4
    // below the top. When the text is the taller part the offset is 0.
    double row_top = hero ? top + (card_h - rows.size() * step) / 2 : top;
    for (auto& r : rows) {
        const double base = baseline_in(row_top, step, r.size);
        if (r.laid) {
            d.text.draw_line(r.line, tx, base, r.colour);
        } else {
            fitted(d, r.text, tx, base, tw, r.size, r.colour);
        }
        row_top += step;
    }
    const std::string link = product_search_link(item);
    // The link area spans the full text width, so the space around the picture and rows is
    // clickable too.
    if (!link.empty()) d.canvas.link(d.g.left, top, d.g.avail, card_h, link);
    d.canvas.down(card_h + d.g.line * 1.1);
}

void draw_grid(Doc& d, const std::vector<ProductItem>& items) {
    const double cell = d.g.avail * 0.3, gap = d.g.avail * 0.05;
    const double name_size = d.g.body * 0.92, detail = d.g.body * 0.82, step = d.g.body * 1.25;
    const bool any_comment =
        std::any_of(items.begin(), items.end(), [](const ProductItem& p) { return !trim(p.c).empty(); });
    // One comment anywhere reserves two comment lines in every cell of the grid, which keeps all
    // its rows equally high.
    const int comment_lines = any_comment ? 2 : 0;
    // Two steps for name and detail, the comment lines, and one for the rating: at body 10 that is
    // 62.5 with comments and 37.5 without.
    const double text_block = step * (2 + comment_lines + 1);
    const double row_h = cell + d.g.line * 0.4 + text_block + d.g.line * 0.5;
    for (std::size_t i = 0; i < items.size(); i += 3) {
        d.canvas.need(row_h);
        const double top = d.canvas.y;
        for (std::size_t k = i; k < std::min(items.size(), i + 3); ++k) {
            const ProductItem& item = items[k];
            // Three cells of 0.3 and two gaps of 0.05 fill the width exactly; a short last row
            // stays at the left.
            const double x = d.g.left + (k - i) * (cell + gap);
            picture_square(d, item.img, x, top, cell);
            double base = top + cell + d.g.line * 0.4 + name_size;
            fitted(d, item.t, x, base, cell, name_size, d.theme.black);
            base += step;
            fitted(d, item.p, x, base, cell, detail, d.theme.detail);
            if (comment_lines > 0 && !trim(item.c).empty()) {
                auto lines = d.text.wrap_plain(trim(item.c), cell, d.style(detail));
                d.text.draw_line(lines[0], x, base + step, d.theme.comment);
                // The second line holds the rest, cut with "…" when more text follows.
                if (lines.size() > 1)
                    fitted(d, text_from(lines[1]), x, base + 2 * step, cell, detail, d.theme.comment);
            }
            // Advances even when this item has no comment, so that ratings line up across the row.
            base += step * (comment_lines + 1);
            if (!trim(item.r).empty()) fitted(d, "★" + item.r, x, base, cell, detail, d.theme.detail);
            const std::string link = product_search_link(item);
            if (!link.empty()) d.canvas.link(x, top, cell, cell + d.g.line * 0.4 + text_block, link);
        }
        d.canvas.down(row_h);
    }
    d.canvas.down(d.g.line * 0.6);
}

// The value shown after a bar: the number as written (whole numbers without
// a decimal part); missing and non-number values count as 0.
std::string number_text(const ChartSeries& s, std::size_t i) {
    // Both lists can be shorter than the category list and hold empty entries, so the index and
    // the entry are tested before reading.
    const bool number = i < s.numbers.size() && s.numbers[i] && std::isfinite(*s.numbers[i]);
    if (number && i < s.values.size() && s.values[i]) return *s.values[i];
    return "0";
}

}  // namespace

// Colours repeat after six, so series 6 looks like series 0. Bars and legend both ask here with
// the series index, which keeps them matched.
Colour chart_series_colour(std::size_t n) {
    static const unsigned colours[] = {0x6ab0f3, 0xf0a868, 0x7bc97b, 0xd98ec6, 0x8d8df0, 0xe57373};
    return colour_from_rgb(colours[n % 6]);
}

void draw_products(Doc& d, const std::vector<ProductItem>& items) {
    if (items.empty()) return;
    // The first item decides for the whole list, and in card form it is the only one drawn.
    if (items[0].k == "hero" || items[0].k == "block") {
        draw_card(d, items[0]);
    } else {
        draw_grid(d, items);
    }
}

void draw_chart(Doc& d, const ChartSpec& chart) {
    if (chart.cats.empty() || chart.series.empty()) return;
    const double body = d.g.body;
    const TextStyle label_style = d.style(body);
    // Labels are laid out before any drawing because the column width depends on the widest; the
    // category loop reuses them by index.
    std::vector<LaidLine> labels;
    double widest = 0;
    for (const auto& cat : chart.cats) {
        labels.push_back(d.text.fit(cat, d.g.avail * 0.4, label_style));
        widest = std::max(widest, labels.back().width);
    }
    const double label_col = std::clamp(widest, body * 2, d.g.avail * 0.4);
    const double bar_start = d.g.left + label_col + 4;
    const double value_room = body * 2.6;
    // Room for the number is kept to the right of the longest bar. With avail 480, body 10 and a
    // label column of 100, the bars get 480 - 100 - 4 - 26 = 350.
    const double bar_area = std::max(d.g.right - bar_start - value_room, d.g.avail * 0.2);
    double maximum = 0;
    for (const auto& s : chart.series)
        for (const auto& v : s.numbers)
            if (v && std::isfinite(*v)) maximum = std::max(maximum, *v);
    // With no positive value the scale becomes 1, which avoids dividing by zero below.
    if (maximum <= 0) maximum = 1;

    if (!trim(chart.title).empty())
        draw_simple_line(d, d.text.fit(chart.title, d.g.avail, d.style(d.g.header)), d.g.header, d.theme.text);
    if (!trim(chart.description).empty()) draw_simple_text(d, chart.description, body * 0.9, d.theme.muted);
    d.canvas.down(body * 0.5);

    const double bar_h = body, cat_gap = body * 0.5;
    const std::size_t n_series = chart.series.size();
    // Bars are 2 apart: three series at body 10 need 3 * 10 + 2 * 2 = 34.
    const double row_h = n_series * bar_h + (n_series - 1) * 2;
    for (std::size_t c = 0; c < chart.cats.size(); ++c) {
        // Reserved per category, so a label and its bars stay on one page while a long chart can
        // continue on the next.
        d.canvas.need(row_h + cat_gap);
        const double top = d.canvas.y;
        d.text.draw_line(labels[c], d.g.left + label_col - labels[c].width, top + row_h / 2 + body * 0.35,
                         d.theme.black);
        for (std::size_t s = 0; s < n_series; ++s) {
            const auto& series = chart.series[s];
            double v = 0;
            if (c < series.numbers.size() && series.numbers[c] && std::isfinite(*series.numbers[c]))
                v = *series.numbers[c];
            // In a bar area of 350, a value of 30 against a maximum of 120 gives 87.5. Zero,
            // missing and negative values still get a sliver of 0.5.
            const double w = std::max(bar_area * v / maximum, 0.5);
            const double y = top + s * (bar_h + 2);
            // The radius is at most half the bar's width, so a 0.5 sliver gets 0.25 instead of 2.
            d.canvas.fill_rounded(bar_start, y, w, bar_h, std::min({2.0, w / 2, bar_h / 2}), chart_series_colour(s), "bar");
            LaidLine val = d.text.fit(number_text(series, c), value_room + d.g.avail, d.style(body * 0.85));
            d.text.draw_line(val, bar_start + w + 3, y + bar_h / 2 + body * 0.85 * 0.35, d.theme.muted);
        }
        d.canvas.down(row_h + cat_gap);
    }

    if (n_series >= 2) {
        const double swatch = body * 0.6;
        d.canvas.need(bar_h + cat_gap);
        double x = d.g.left + label_col;
        for (std::size_t s = 0; s < n_series; ++s) {
            LaidLine l = d.text.fit(chart.series[s].label, d.g.avail * 0.5, d.style(body * 0.85));
            // Legends wider than the page continue on the next line.
            if (x + swatch + 3 + l.width > d.g.right && x > d.g.left + label_col) {
                // Reached only when the line already holds an entry; one too wide for a fresh line
                // stays there instead of leaving an empty line above it.
                d.canvas.down(bar_h + cat_gap);
                d.canvas.need(bar_h + cat_gap);
                x = d.g.left + label_col;
            }
            const double top = d.canvas.y;
            d.canvas.fill_rounded(x, top + (bar_h - swatch) / 2, swatch, swatch, 1, chart_series_colour(s));
            d.text.draw_line(l, x + swatch + 3, top + bar_h / 2 + body * 0.85 * 0.35, d.theme.muted);
            // The 6 includes the 3 before the label, so 13 points stay clear before the next
            // swatch.
            x += swatch + 6 + l.width + 10;
        }
        d.canvas.down(bar_h + cat_gap);
    }
    d.canvas.down(d.g.gap);
}

}  // namespace ludra::pdf

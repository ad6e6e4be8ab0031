// SPDX-License-Identifier: MIT
// Tables in the PDF: column widths from the cells' display widths, a grid,
// a grey header row that repeats on every page the table continues on. A row
// that does not fit moves to the next page; a row taller than a page is split
// between its lines so that nothing runs off the page.
#include "core/render/pdf/pdf_document_p.hpp"
#include "core/render/text_tables.hpp"

#include <algorithm>
#include <cmath>

namespace ludra::pdf {
namespace {

struct TableLayout {
    std::vector<double> x, w, pad;  // column left edges, widths and side paddings
    double pad_y = 4;
    double size = 10;
    double leading = 13;
};

TableLayout column_layout(const Doc& d, const std::vector<std::vector<std::string>>& rows) {
    const std::size_t cols = rows.front().size();
    std::vector<double> weight(cols, 1.0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < cols && c < row.size(); ++c)
            weight[c] = std::max(weight[c], static_cast<double>(display_width(row[c])));
    double total = 0;
    for (double v : weight) total += v;
    const double min_w = d.g.avail / (3.0 * cols);
    TableLayout t;
    t.w.resize(cols);
    double sum = 0;
    for (std::size_t c = 0; c < cols; ++c) {
        t.w[c] = std::max(d.g.avail * weight[c] / total, min_w);
        sum += t.w[c];
    }
    double x = d.g.left;
    for (std::size_t c = 0; c < cols; ++c) {
        t.w[c] *= d.g.avail / sum;
        t.x.push_back(x);
        x += t.w[c];
        // Narrow columns of very wide tables keep some room for their text.
        t.pad.push_back(std::min(5.0, t.w[c] / 4));
    }
    // Tables with dozens of columns get a smaller font, so that a character
    // fits a column; cells clip whatever is still wider.
    double narrowest = d.g.avail;
    for (std::size_t c = 0; c < cols; ++c) narrowest = std::min(narrowest, t.w[c] - 2 * t.pad[c]);
    t.size = std::clamp(narrowest / 0.7, 4.0, static_cast<double>(d.g.body));
    t.leading = t.size * 1.3;
    return t;
}

class RowDrawer {
public:
    RowDrawer(Doc& d, const TableLayout& t) : d_(d), t_(t) {}

    std::vector<LineSource> sources(const std::vector<std::string>& row) {
        std::vector<LineSource> out;
        for (std::size_t c = 0; c < t_.w.size(); ++c) {
            out.emplace_back(d_.text, d_.style(t_.size), std::max(1.0, t_.w[c] - 2 * t_.pad[c]));
            out.back().add(cell_rich(d_.text.fonts(), c < row.size() ? row[c] : std::string()));
        }
        return out;
    }

    // Lines of the row's tallest cell, counted up to `limit` + 1.
    std::size_t tallest(std::vector<LineSource>& cells, std::size_t limit) {
        std::size_t n = 0;
        for (auto& c : cells) {
            c.ensure(limit + 1);
            n = std::max(n, c.buffered());
        }
        return n;
    }

    double height(std::size_t lines) const { return std::max<std::size_t>(lines, 1) * t_.leading + 2 * t_.pad_y; }

    // Rows of `lines` that fit into `room`.
    std::size_t fitting(double room) const {
        return static_cast<std::size_t>(std::max(0.0, std::floor((room - 2 * t_.pad_y) / t_.leading + 1e-9)));
    }

    // Draws up to `max_lines` lines of each cell as one band of the row.
    void band(std::vector<LineSource>& cells, std::size_t max_lines, bool header) {
        std::size_t n = 0;
        for (auto& c : cells) {
            c.ensure(max_lines);
            n = std::max(n, std::min(max_lines, c.buffered()));
        }
        const double top = d_.canvas.y;
        const double h = height(n);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (header) d_.canvas.fill_rect(t_.x[c], top, t_.w[c], h, d_.theme.table_head, "table-head");
            const std::size_t k = std::min(max_lines, cells[c].buffered());
            d_.canvas.push_clip(t_.x[c], top, t_.w[c], h);
            for (std::size_t i = 0; i < k; ++i) {
                const double base = baseline_in(top + t_.pad_y + i * t_.leading, t_.leading, t_.size);
                d_.text.draw_line(cells[c][i], t_.x[c] + t_.pad[c], base, d_.theme.text);
            }
            d_.canvas.pop_clip();
            cells[c].pop(k);
        }
        for (std::size_t c = 0; c < cells.size(); ++c) {
            cairo_rect_stroke(t_.x[c], top, t_.w[c], h);
        }
        d_.canvas.y = top + h;
    }

private:
    void cairo_rect_stroke(double x, double y, double w, double h) {
        d_.canvas.line(x, y, x + w, y, 0.5, d_.theme.table_grid);
        d_.canvas.line(x, y + h, x + w, y + h, 0.5, d_.theme.table_grid);
        d_.canvas.line(x, y, x, y + h, 0.5, d_.theme.table_grid);
        d_.canvas.line(x + w, y, x + w, y + h, 0.5, d_.theme.table_grid);
    }
    Doc& d_;
    const TableLayout& t_;
};

}  // namespace

void draw_table(Doc& d, const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty() || rows.front().empty()) return;
    const TableLayout t = column_layout(d, rows);
    RowDrawer drawer(d, t);
    const std::size_t page_lines = std::max<std::size_t>(1, drawer.fitting(d.g.text_height()));

    // The header repeats on following pages unless it would crowd them out.
    auto header_cells = drawer.sources(rows.front());
    const std::size_t header_lines = drawer.tallest(header_cells, page_lines);
    const bool repeat_header = drawer.height(header_lines) <= d.g.text_height() / 3;
    const double header_h = repeat_header ? drawer.height(header_lines) : 0;

    auto draw_header = [&] {
        auto cells = drawer.sources(rows.front());
        drawer.band(cells, header_lines, true);
    };

    // Start where the header and the first row's first band fit.
    {
        std::size_t first = 1;
        if (rows.size() > 1) {
            auto cells = drawer.sources(rows[1]);
            first = std::min(drawer.tallest(cells, page_lines), page_lines);
        }
        const double want = std::min(drawer.height(header_lines) + drawer.height(first), d.g.text_height());
        d.canvas.need(want);
    }
    if (repeat_header) {
        draw_header();
    } else {
        // A header taller than a third of a page is drawn once, split as needed.
        while (true) {
            std::size_t fit = drawer.fitting(d.g.bottom - d.canvas.y);
            if (fit == 0) {
                d.canvas.new_page();
                fit = std::max<std::size_t>(1, drawer.fitting(d.g.bottom - d.canvas.y));
            }
            drawer.band(header_cells, fit, true);
            if (std::none_of(header_cells.begin(), header_cells.end(), [](LineSource& c) { return c.ensure(1); }))
                break;
            d.canvas.new_page();
        }
    }

    auto next_page = [&] {
        d.canvas.new_page();
        if (repeat_header) draw_header();
    };
    const std::size_t fresh_lines = std::max<std::size_t>(1, drawer.fitting(d.g.text_height() - header_h));

    for (std::size_t r = 1; r < rows.size(); ++r) {
        auto cells = drawer.sources(rows[r]);
        const std::size_t lines = drawer.tallest(cells, fresh_lines);
        // A row that fits on a fresh page is never split.
        if (lines <= fresh_lines && drawer.fitting(d.g.bottom - d.canvas.y) < std::max<std::size_t>(lines, 1))
            next_page();
        while (true) {
            std::size_t fit = drawer.fitting(d.g.bottom - d.canvas.y);
            if (fit == 0) {
                next_page();
                fit = std::max<std::size_t>(1, drawer.fitting(d.g.bottom - d.canvas.y));
            }
            drawer.band(cells, fit, false);
            bool more = false;
            for (auto& c : cells) more = more || c.ensure(1);
            if (!more) break;
            next_page();
        }
    }
    d.canvas.down(d.g.simple_step(d.g.body));
}

}  // namespace ludra::pdf

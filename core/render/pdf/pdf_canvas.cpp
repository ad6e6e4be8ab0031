// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_canvas.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace ludra::pdf {

void set_source(cairo_t* cr, const Colour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void rounded_rect_path(cairo_t* cr, double x, double y0, double w, double h, double r) {
    r = std::max(0.0, std::min({r, w / 2, h / 2}));
    cairo_new_sub_path(cr);
    if (r <= 0) {
        cairo_rectangle(cr, x, y0, w, h);
        return;
    }
    constexpr double kPi = 3.14159265358979323846;
    cairo_arc(cr, x + w - r, y0 + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y0 + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y0 + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y0 + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

Canvas::Canvas(const Geometry& geometry, DrawObserver observer, CanvasMode mode)
    : g_(geometry), observer_(std::move(observer)), mode_(mode) {
    start_page();
}

Canvas::~Canvas() {
    if (cr_) cairo_destroy(cr_);
    if (pdf_) cairo_surface_destroy(pdf_);
}

void Canvas::start_page() {
    if (mode_ == CanvasMode::Stream && cr_ && !pages_.empty()) close_page(page(), stream_total_, stream_footer_);
    pages_.emplace_back();
    y = g_.top;
    used_ = false;
}

void Canvas::new_page() {
    if (!used_) {  // nothing on this page yet: stay on it
        y = g_.top;
        return;
    }
    if (page_break_hook_) page_break_hook_();
    start_page();
}

Canvas::PageBreakHook Canvas::set_page_break_hook(PageBreakHook hook) {
    std::swap(hook, page_break_hook_);
    return hook;
}

void Canvas::need(double h) {
    if (y + h > g_.bottom + 1e-6) new_page();
}

void Canvas::draw(DrawStep step) {
    used_ = true;
    switch (mode_) {
    case CanvasMode::Keep:
        pages_.back().steps.push_back(std::move(step));
        break;
    case CanvasMode::Stream:
        if (cr_) step(cr_);
        break;
    case CanvasMode::Count:
        break;
    }
}

void Canvas::push_clip(double x, double y0, double w, double h) {
    draw([=](cairo_t* cr) {
        cairo_save(cr);
        cairo_new_path(cr);
        cairo_rectangle(cr, x, y0, w, h);
        cairo_clip(cr);
    });
    Rect r{x, y0, w, h};
    if (!clips_.empty()) {
        const Rect& c = clips_.back();
        const double x0 = std::max(r.x, c.x), y1 = std::max(r.y, c.y);
        const double x2 = std::min(r.x + r.w, c.x + c.w), y2 = std::min(r.y + r.h, c.y + c.h);
        r = Rect{x0, y1, std::max(0.0, x2 - x0), std::max(0.0, y2 - y1)};
    }
    clips_.push_back(r);
}

void Canvas::pop_clip() {
    if (clips_.empty()) return;
    clips_.pop_back();
    draw([](cairo_t* cr) { cairo_restore(cr); });
}

void Canvas::report(double x, double top, double w, double h, std::string_view what) {
    used_ = true;
    if (!observer_) return;
    if (!clips_.empty()) {
        const Rect& c = clips_.back();
        const double x0 = std::max(x, c.x), y0 = std::max(top, c.y);
        const double x1 = std::min(x + w, c.x + c.w), y1 = std::min(top + h, c.y + c.h);
        if (x1 <= x0 || y1 <= y0) return;  // clipped away
        x = x0;
        top = y0;
        w = x1 - x0;
        h = y1 - y0;
    }
    observer_(DrawnBox{page(), x, top, w, h, what});
}

void Canvas::report_on(int page_index, double x, double top, double w, double h, std::string_view what) const {
    if (observer_) observer_(DrawnBox{page_index, x, top, w, h, what});
}

void Canvas::fill_rounded(double x, double y0, double w, double h, double r, const Colour& c, std::string_view what) {
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        rounded_rect_path(cr, x, y0, w, h, r);
        set_source(cr, c);
        cairo_fill(cr);
    });
    report(x, y0, w, h, what);
}

void Canvas::stroke_rounded(double x, double y0, double w, double h, double r, double line_width, const Colour& c) {
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        rounded_rect_path(cr, x, y0, w, h, r);
        set_source(cr, c);
        cairo_set_line_width(cr, line_width);
        cairo_stroke(cr);
    });
    report(x, y0, w, h, "border");
}

void Canvas::fill_rect(double x, double y0, double w, double h, const Colour& c, std::string_view what) {
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        cairo_rectangle(cr, x, y0, w, h);
        set_source(cr, c);
        cairo_fill(cr);
    });
    report(x, y0, w, h, what);
}

void Canvas::line(double x0, double y0, double x1, double y1, double width, const Colour& c) {
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        set_source(cr, c);
        cairo_set_line_width(cr, width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
    });
    report(std::min(x0, x1), std::min(y0, y1) - width / 2, std::fabs(x1 - x0), std::fabs(y1 - y0) + width, "line");
}

namespace {
// Attribute text of a link tag: the address in single quotes with quotes and
// backslashes escaped.
std::string link_attributes(const std::string& uri, double x, double y0, double w, double h) {
    std::string a = "uri='";
    for (char c : uri) {
        if (c == '\'' || c == '\\') a += '\\';
        a += c;
    }
    char rect[160];
    std::snprintf(rect, sizeof rect, "' rect=[%.2f %.2f %.2f %.2f]", x, y0, w, h);
    a += rect;
    return a;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

void Canvas::link(double x, double y0, double w, double h, const std::string& uri) {
    if (uri.empty() || w <= 0 || h <= 0) return;
    if (mode_ != CanvasMode::Count) pages_.back().links.push_back(Link{x, y0, w, h, uri});
    report(x, y0, w, h, "link");
}

void Canvas::open_pdf(const std::string& title) {
    pdf_ = cairo_pdf_surface_create_for_stream(append_to_string, &out_, g_.page_w, g_.page_h);
    if (cairo_surface_status(pdf_) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(pdf_);
        pdf_ = nullptr;
        throw std::runtime_error("PDF surface could not be created");
    }
    cairo_pdf_surface_set_metadata(pdf_, CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(pdf_, CAIRO_PDF_METADATA_CREATOR, "Ludra");
    cr_ = cairo_create(pdf_);
}

void Canvas::close_page(int index, int total, const FooterFn& footer) {
    Page page = std::move(pages_[static_cast<std::size_t>(index)]);  // freed page by page
    for (const auto& step : page.steps) step(cr_);
    for (const Link& l : page.links) {
        const std::string attrs = link_attributes(l.uri, l.x, l.y, l.w, l.h);
        cairo_tag_begin(cr_, CAIRO_TAG_LINK, attrs.c_str());
        cairo_tag_end(cr_, CAIRO_TAG_LINK);
    }
    if (footer) {
        cairo_save(cr_);
        footer(cr_, index + 1, total);
        cairo_restore(cr_);
    }
    cairo_show_page(cr_);
}

std::string Canvas::close_pdf() {
    cairo_status_t status = cairo_status(cr_);
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(pdf_);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(pdf_);
    cairo_surface_destroy(pdf_);
    pdf_ = nullptr;
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("PDF could not be written: ") + cairo_status_to_string(status));
    return std::move(out_);
}

void Canvas::begin_stream(const std::string& title, int total, FooterFn footer) {
    if (mode_ != CanvasMode::Stream || cr_) return;
    stream_total_ = total;
    stream_footer_ = std::move(footer);
    open_pdf(title);
}

std::string Canvas::finish(const std::string& title, const FooterFn& footer) {
    switch (mode_) {
    case CanvasMode::Count:
        return {};
    case CanvasMode::Stream:
        if (!cr_) throw std::runtime_error("PDF stream was not started");
        close_page(page(), stream_total_, stream_footer_);
        return close_pdf();
    case CanvasMode::Keep:
        break;
    }
    open_pdf(title);
    const int total = page_count();
    for (int i = 0; i < total; ++i) close_page(i, total, footer);
    return close_pdf();
}

}  // namespace ludra::pdf

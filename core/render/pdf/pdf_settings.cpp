// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_settings.hpp"

#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ludra::pdf {

// Turns the PDF settings into the measurements and colours that pages are drawn with.
// read_pdf_settings replaces numbers that do not parse with defaults but does not check their
// range; make_geometry does that, then derives the text area, line steps and footer position in
// points. Code that needs usable sizes should therefore read them from Geometry, not from
// PdfSettings.
Colour colour_from_rgb(unsigned rgb) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

int parse_whole_number(const std::string& text, int fallback) {
    std::string t = trim(text);
    // from_chars does not accept a leading plus, so one is removed first.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    int value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole text must be consumed: "12.5" stops at the point and gives the fallback, as does a
    // number too large for int.
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return fallback;
    return value;
}

double parse_real_number(const std::string& text, double fallback) {
    std::string t = trim(text);
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // from_chars also reads "inf" and "nan", which would spoil the geometry, so they count as
    // unreadable.
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(value)) return fallback;
    return value;
}

PdfSettings read_pdf_settings(const SettingsSnapshot& settings) {
    PdfSettings s;
    // Case is ignored, and anything other than LETTER becomes A4.
    s.page_size = to_upper_ascii(settings.env_or_text("PDF_PAGE_SIZE", "A4")) == "LETTER" ? "LETTER" : "A4";
    s.landscape = settings.env_or_bool("PDF_LANDSCAPE", false);
    s.margin_mm = parse_real_number(settings.env_or_text("PDF_MARGIN_MM", "20.0"), 20.0);
    s.body_size = parse_whole_number(settings.env_or_text("PDF_BODY_FONT_SIZE", "10"), 10);
    s.title_size = parse_whole_number(settings.env_or_text("PDF_TITLE_FONT_SIZE", "14"), 14);
    s.header_size = parse_whole_number(settings.env_or_text("PDF_HEADER_FONT_SIZE", "11"), 11);
    s.line_spacing_mm = parse_real_number(settings.env_or_text("PDF_LINE_SPACING_MM", "5.0"), 5.0);
    s.ttf_path = settings.env_or_text("PDF_TTF_PATH", "");
    return s;
}

PdfSettings read_pdf_settings() { return read_pdf_settings(*SettingsSnapshot::load()); }

// With the default 5 mm spacing (14.17 points), size 10 needs only 13.5 and gets 14.17, while size
// 14 gets 18.3.
double Geometry::simple_step(double size) const { return std::max(min_step, size * 1.2 + 1.5); }

Geometry make_geometry(const PdfSettings& s) {
    Geometry g;
    if (s.page_size == "LETTER") {
        g.page_w = 612;
        g.page_h = 792;
    } else {
        g.page_w = mm(210);
        g.page_h = mm(297);
    }
    // Must come before the margin limit and the edges, which are computed from the final width and
    // height.
    if (s.landscape) std::swap(g.page_w, g.page_h);
    // Out-of-range numbers would leave no text area (or lines taller than a
    // page) and the page flow could not make progress: keep them usable.
    const double max_margin = std::min(g.page_w, g.page_h) / 2 - 72;
    // On A4 the limit is about 225.6 points, which leaves a text area at least 144 points wide.
    g.margin = std::clamp(mm(s.margin_mm), 0.0, max_margin);
    g.body = std::clamp(s.body_size, 4, 48);
    g.title = std::clamp(s.title_size, 4, 72);
    g.header = std::clamp(s.header_size, 4, 60);
    g.left = g.margin;
    g.right = g.page_w - g.margin;
    g.top = g.margin;
    g.bottom = g.page_h - g.margin;
    g.avail = g.right - g.left;
    g.min_step = std::clamp(mm(s.line_spacing_mm), 0.0, 72.0);
    g.line = std::max(g.min_step, g.body * 1.2 + 1.5);
    g.gap = g.line * 0.4;
    g.bubble_limit = g.avail * 0.72;
    // Lies within the bottom margin: a 20 mm margin puts it about 34 points above the page edge.
    g.footer_baseline = g.page_h - g.margin * 0.6;
    return g;
}

const Theme& edition_theme() {
    // Built on first use and kept until the program ends, so callers may hold the reference.
    static const Theme theme;
    return theme;
}

}  // namespace ludra::pdf

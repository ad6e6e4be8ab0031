// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_math_p.hpp"

#include "core/render/math/math_cache.hpp"
#include "core/render/math/math_detect.hpp"
#include "core/render/pdf/pdf_document_p.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ludra::pdf {
namespace {

// Draws math formulas into the PDF as vector pictures, either on a line of their own or as shapes
// inside a text line. hold_math replaces each formula it has a picture for by a numbered
// placeholder and keeps the picture in the document's `held` list. While a MathScope is open,
// append_math_placeholder and display_math_line look that number up again on the same thread.
// Picture sizes are stored for a font size of 1, so one recorded drawing serves text of different
// sizes.
constexpr std::string_view kOpen = math::kHeldOpen;
constexpr std::string_view kClose = math::kHeldClose;
constexpr std::string_view kObject = "\xEF\xBF\xBC";  // U+FFFC, the object's place in the text
// The x-height of the text fonts as a share of their size: a formula's "ex"
// units are measured against it, as a browser measures them against the
// surrounding text.
constexpr double kExPerEm = 0.5;

// Set by MathScope and null outside one, where placeholders stay unresolved. Being per thread, it
// lets threads work on different documents at once.
thread_local const DocMath* t_current = nullptr;

// Pango takes whole numbers of 1/1024 unit: 12.5 becomes 12800.
int pu(double v) { return static_cast<int>(std::lround(v * PANGO_SCALE)); }

std::string hex_colour(const Colour& c) {
    auto ch = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    // Exactly "#rrggbb" and the terminator; the clamp above keeps each channel to two digits (0.5
    // gives 128, "80").
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ch(c.r), ch(c.g), ch(c.b));
    return buf;
}

// Placeholder at `i`: its index, and the position after it.
bool parse_placeholder(std::string_view s, std::size_t i, std::size_t& index, std::size_t& end) {
    // `i` may equal the length, but substr throws beyond it. `index` and `end` are written only on
    // success.
    if (s.substr(i, kOpen.size()) != kOpen) return false;
    std::size_t p = i + kOpen.size(), n = 0, value = 0;
    // Nine digits at most keep `value` below 10^9, so it cannot overflow.
    while (p + n < s.size() && s[p + n] >= '0' && s[p + n] <= '9' && n < 9) {
        value = value * 10 + std::size_t(s[p + n] - '0');
        ++n;
    }
    if (n == 0 || s.substr(p + n, kClose.size()) != kClose) return false;
    index = value;
    end = p + n + kClose.size();
    return true;
}

// An SVG drawn into a recording surface of the view box's size; null (with
// the error) when it cannot be drawn.
cairo_surface_t* svg_drawing(const std::string& svg, double box_w, double box_h, std::string& error_text) {
    GError* error = nullptr;
    RsvgHandle* handle =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), static_cast<gsize>(svg.size()), &error);
    if (handle == nullptr) {
        error_text = error ? error->message : "?";
        if (error) g_error_free(error);
        return nullptr;
    }
    // These fixed extents are read back by draw_math_shape, which derives its scale from their
    // width.
    cairo_rectangle_t extents{0, 0, box_w, box_h};
    cairo_surface_t* drawing = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(drawing);
    const RsvgRectangle viewport{0, 0, box_w, box_h};
    const bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error) != FALSE;
    // Released before the result is checked, so success and failure share this cleanup.
    cairo_destroy(cr);
    g_object_unref(handle);
    if (!ok) {
        error_text = error ? error->message : "?";
        if (error) g_error_free(error);
        cairo_surface_destroy(drawing);
        return nullptr;
    }
    return drawing;
}

// The formula's SVG drawn once into a recording surface, in view-box units.
std::shared_ptr<MathPicture> make_picture(std::shared_ptr<const math::Formula> formula, const std::string& colour) {
    const auto& m = formula->metrics;
    auto pic = std::make_shared<MathPicture>();
    pic->box_w = m.box_w;
    pic->box_h = m.box_h;
    // Points per view-box unit at a font size of 1.
    const double unit = m.height_ex * kExPerEm / m.box_h;
    // With height_ex 2 and a box 1000 high, `unit` is 0.001; a box 3000 wide then gives width 3,
    // or 30 points at size 10.
    pic->width = m.box_w * unit;
    // box_y is the top edge measured from the baseline, negative above it: -750 in a box 1000 high
    // at unit 0.001 gives ascent 0.75 and descent 0.25.
    pic->ascent = -m.box_y * unit;
    pic->descent = (m.box_y + m.box_h) * unit;
    pic->display = formula->display;

    // Rendered on its own, the SVG has no surrounding text to inherit a colour from. The shared
    // string also lets the remake callback below outlive this function.
    auto svg = std::make_shared<const std::string>(replace_all(formula->svg, "currentColor", colour));
    std::string error;
    cairo_surface_t* drawing = svg_drawing(*svg, m.box_w, m.box_h, error);
    if (drawing == nullptr) {
        log_warning("formula not drawable", {{"error", error}});
        return nullptr;
    }
    // Pages written on another thread draw a drawing of their own.
    set_source_remake(drawing, [svg, w = m.box_w, h = m.box_h]() -> cairo_surface_t* {
        std::string ignored;  // drawn once already: it draws again
        return svg_drawing(*svg, w, h, ignored);
    });
    // The picture takes over this reference; its destructor gives it back.
    pic->drawing = drawing;
    // MathPictures finds pictures by the formula's address, so the picture keeps the formula alive
    // and that address cannot be reused for another one.
    pic->formula = std::move(formula);
    return pic;
}

}  // namespace

MathPicture::~MathPicture() {
    if (drawing) cairo_surface_destroy(drawing);
}

MathPictures::MathPictures(std::shared_ptr<math::MathCache> cache, const Colour& colour)
    : cache_(std::move(cache)), colour_(hex_colour(colour)) {}

std::shared_ptr<const MathPicture> MathPictures::picture(const std::string& tex, bool display) {
    if (!cache_) return nullptr;
    auto formula = cache_->get(tex, display);
    if (!formula) return nullptr;
    // Held across lookup, drawing and insertion, so two threads asking for the same formula do not
    // both draw it.
    std::lock_guard lock(mutex_);
    auto it = pictures_.find(formula.get());
    if (it != pictures_.end()) return it->second;
    std::shared_ptr<const MathPicture> pic = make_picture(formula, colour_);
    pictures_.emplace(formula.get(), pic);
    return pic;
}

std::string hold_math(DocMath& math, std::string_view input) {
    if (math.pictures == nullptr) return std::string(input);
    return math::hold_formulas(
        std::string(input),
        [&](const math::MathSpan& s, std::string_view) -> std::optional<std::size_t> {
            auto pic = math.pictures->picture(s.tex, s.display);
            if (!pic) return std::nullopt;
            math.held.push_back(std::move(pic));
            // The number is a position in `held`, so entries must not be moved or removed while
            // text with placeholders is in use. A later call on the same list goes on counting:
            // with three held, the next is 3.
            return math.held.size() - 1;
        },
        true);
}

// Scopes may nest, as the previous list comes back at the end. `math` must outlive the scope.
MathScope::MathScope(const DocMath* math) : previous_(t_current) { t_current = math; }
MathScope::~MathScope() { t_current = previous_; }

bool append_math_placeholder(std::string_view s, std::size_t& i, RichText& out) {
    std::size_t index = 0, end = 0;
    if (t_current == nullptr || !parse_placeholder(s, i, index, end) || index >= t_current->held.size()) return false;
    // The byte offset is taken before the object character is added: after "x = " it is 4, and the
    // text grows to 7 bytes. math_line_room matches formulas to lines by this offset.
    out.math.emplace_back(static_cast<std::uint32_t>(out.text.size()), t_current->held[index]);
    out.text += kObject;
    i = end;
    return true;
}

std::shared_ptr<const MathPicture> display_math_line(std::string_view line) {
    std::size_t index = 0, end = 0;
    // The placeholder must fill the whole line; with other text after it, the formula stays part
    // of a paragraph.
    if (t_current == nullptr || !parse_placeholder(line, 0, index, end) || end != line.size() ||
        index >= t_current->held.size())
        return nullptr;
    const auto& pic = t_current->held[index];
    return pic->display ? pic : nullptr;
}

void draw_display_math(Doc& d, const MathPicture& picture) {
    const double size = d.g.body;
    const double w0 = picture.width * size, h0 = (picture.ascent + picture.descent) * size;
    if (w0 <= 0 || h0 <= 0) return;
    const double pad = d.g.gap * 0.6;
    // A formula wider than the text, or taller than a page, is shrunk to fit.
    double k = std::min(1.0, d.g.avail / w0);
    // One factor for both directions keeps the proportions: 500 wide in 400 available gives 0.8,
    // and a height of 100 becomes 80.
    k = std::min(k, (d.g.text_height() - 2 * pad) / h0);
    const double w = w0 * k, h = h0 * k;
    // Must come before `y` is read below, since it may move on to a new page.
    d.canvas.need(h + 2 * pad);
    d.canvas.down(pad);
    const double x = d.g.left + (d.g.avail - w) / 2, y = d.canvas.y;
    const double scale = w / picture.box_w;
    // The callback holds its own reference, so it does not depend on `picture` still existing when
    // it runs.
    cairo_surface_t* drawing = cairo_surface_reference(picture.drawing);
    d.canvas.draw([drawing = std::shared_ptr<cairo_surface_t>(drawing, cairo_surface_destroy), x, y, scale,
                   bw = picture.box_w, bh = picture.box_h](cairo_t* cr) {
        cairo_surface_t* own = source_for_thread(drawing.get());
        if (own == nullptr) return;
        cairo_save(cr);
        // cairo_save does not cover the path, so a leftover one would be filled along with the
        // rectangle.
        cairo_new_path(cr);
        cairo_translate(cr, x, y);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, own, 0, 0);
        cairo_rectangle(cr, 0, 0, bw, bh);
        cairo_fill(cr);
        cairo_restore(cr);
        cairo_surface_destroy(own);
    });
    d.canvas.report(x, y, w, h, "math");
    d.canvas.down(h + pad);
}

PangoAttribute* math_shape_attr(const MathPicture& picture, double size) {
    // The rectangle is relative to the baseline with y pointing down, hence the negative ascent:
    // 0.75 at size 12 gives -9216.
    const PangoRectangle box{0, pu(-picture.ascent * size), pu(picture.width * size),
                             pu((picture.ascent + picture.descent) * size)};
    // Each copy Pango makes of the attribute takes a reference of its own and drops it when
    // destroyed; the one taken here belongs to the first.
    return pango_attr_shape_new_with_data(&box, &box, cairo_surface_reference(picture.drawing),
                                          reinterpret_cast<PangoAttrDataCopyFunc>(cairo_surface_reference),
                                          reinterpret_cast<GDestroyNotify>(cairo_surface_destroy));
}

// False means the shape is not a formula and is left to the caller; true means it was dealt with,
// even if nothing could be drawn. The attribute's data must be null or a cairo surface.
bool draw_math_shape(cairo_t* cr, const PangoAttrShape* attr) {
    auto* drawing = static_cast<cairo_surface_t*>(attr->data);
    if (drawing == nullptr || cairo_surface_get_type(drawing) != CAIRO_SURFACE_TYPE_RECORDING) return false;
    cairo_rectangle_t extents{};
    if (!cairo_recording_surface_get_extents(drawing, &extents) || extents.width <= 0) return true;
    double x = 0, y = 0;
    cairo_get_current_point(cr, &x, &y);
    const double ix = x + attr->ink_rect.x / double(PANGO_SCALE);
    const double iy = y + attr->ink_rect.y / double(PANGO_SCALE);
    // The attribute carries no font size, so the scale comes from the widths: 30 points over
    // extents of 3000 gives 0.01.
    const double k = attr->ink_rect.width / double(PANGO_SCALE) / extents.width;
    cairo_surface_t* own = source_for_thread(drawing);
    if (own == nullptr) return true;
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_translate(cr, ix, iy);
    cairo_scale(cr, k, k);
    cairo_set_source_surface(cr, own, 0, 0);
    cairo_rectangle(cr, 0, 0, extents.width, extents.height);
    cairo_fill(cr);
    cairo_restore(cr);
    // cairo_new_path dropped the current point, and cairo_restore does not bring it back.
    cairo_move_to(cr, x, y);
    cairo_surface_destroy(own);
    return true;
}

LineRoom math_line_room(const LaidLine& line, double step, double size) {
    LineRoom room;
    const LineSpan span = line_span(line);
    if (span.src == nullptr || span.src->math.empty()) return room;
    double ascent = 0, descent = 0;
    for (const auto& [at, pic] : span.src->math) {
        // The range is half open: a formula at `to` belongs to the next line.
        if (at < span.from || at >= span.to) continue;
        ascent = std::max(ascent, pic->ascent * span.size);
        descent = std::max(descent, pic->descent * span.size);
    }
    // A line holds size * 0.35 + step / 2 above its baseline (baseline_in).
    room.above = std::max(0.0, ascent + size * 0.15 - (step / 2 + size * 0.35));
    // With step 14 and size 10 the line holds 10.5 above and 3.5 below the baseline. Ascent 12 and
    // descent 5 plus their small margins need 13.5 and 6, so 3 is added above and 2.5 below.
    room.below = std::max(0.0, descent + size * 0.1 - (step / 2 - size * 0.35));
    return room;
}

}  // namespace ludra::pdf

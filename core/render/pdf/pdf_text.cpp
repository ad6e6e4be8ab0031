// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_text_p.hpp"

#include "core/render/pdf/pdf_canvas.hpp"
#include "core/render/pdf/pdf_emoji_p.hpp"
#include "core/render/pdf/pdf_fonts.hpp"
#include "core/render/pdf/pdf_math_p.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace ludra::pdf {

// Turns styled text into Pango layouts, cuts these into lines and draws the lines on a canvas.
// LineSource takes paragraphs in turn, asks TextEngine::make_layout for a layout of each paragraph
// or window of it, and queues the resulting LaidLine values, which callers later hand to
// draw_line. A LaidLine points into a layout owned by its LayoutChunk, so it shares ownership of
// that chunk and the last holder frees the layout. Line offsets count from the chunk's text;
// adding base gives offsets in src. ShapeCache lets paragraphs laid out earlier skip Pango.
struct LayoutChunk {
    PangoLayout* layout = nullptr;
    std::shared_ptr<const RichText> src;
    std::uint32_t base = 0;  // offset of the chunk's text in src
    double size = 10;
    double emoji_advance = 1.18, emoji_picture = 1.05;
    ~LayoutChunk() {
        if (layout) g_object_unref(layout);
    }
};

namespace {

// Size of one layout window in bytes of UTF-8. LineSource::produce cuts only when more than one
// and a half windows (9000 bytes) remain, so the part left over is never a tiny tail.
constexpr std::size_t kWindowBytes = 6000;

// Points to Pango units, rounded to the nearest: with PANGO_SCALE at 1024, 10.5 becomes 10752.
int pu(double v) { return static_cast<int>(std::lround(v * PANGO_SCALE)); }
// Clamps before scaling, since a value outside 0 to 1 would not fit 16 bits. The fraction is cut
// off: 0.5 gives 32767.
guint16 channel(double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0); }

PangoAttribute* colour_attr(const Colour& c) {
    return pango_attr_foreground_new(channel(c.r), channel(c.g), channel(c.b));
}

// Pango calls this for a shape attribute with the current point at the shape's origin on the
// baseline. Math shapes are tried first; what is left must be an emoji picture, carried as a cairo
// surface in attr->data. Path requests and shapes without data draw nothing.
void shape_renderer(cairo_t* cr, PangoAttrShape* attr, gboolean do_path, gpointer) {
    if (do_path || !attr->data) return;
    if (draw_math_shape(cr, attr)) return;
    cairo_surface_t* surface = source_for_thread(static_cast<cairo_surface_t*>(attr->data));
    if (surface == nullptr) return;
    double x = 0, y = 0;
    cairo_get_current_point(cr, &x, &y);
    // The ink rectangle is relative to the pen, with y growing downwards, so the negative y set in
    // make_layout puts the picture above the baseline.
    const double ix = x + attr->ink_rect.x / double(PANGO_SCALE);
    const double iy = y + attr->ink_rect.y / double(PANGO_SCALE);
    const double side = attr->ink_rect.width / double(PANGO_SCALE);
    const int px = cairo_image_surface_get_width(surface);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_translate(cr, ix, iy);
    // One picture pixel becomes side / px points: a 105 pixel picture on a side of 10.5 points is
    // scaled by 0.1. The width serves for both axes, so pictures are taken to be square.
    cairo_scale(cr, side / px, side / px);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, px, px);
    cairo_fill(cr);
    cairo_restore(cr);
    // The path, and the current point with it, is not part of what cairo_save keeps, so the point
    // cleared above has to be put back by hand.
    cairo_move_to(cr, x, y);
    // Gives up the reference obtained from source_for_thread; every path that gets a surface must
    // reach this.
    cairo_surface_destroy(surface);
}

// A writing thread's own cairo font for a pango font: the same face, size
// and options but for the subpixel order, which only matters to pixel
// output (never to a PDF) and makes cairo keep the fonts apart.
cairo_scaled_font_t* thread_font(PangoFont* font) {
    // The lambda builds the font and returns a new reference, or null when Pango has no usable
    // cairo font for it. Only the Pango call is made under the lock; the rest reads the shared
    // font and creates a separate one.
    return font_for_thread(font, [font]() -> cairo_scaled_font_t* {
        cairo_scaled_font_t* shared = nullptr;
        {
            std::lock_guard lock(pango_draw_mutex());  // pango may make its cairo font now
            if (PANGO_IS_CAIRO_FONT(font)) shared = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
        }
        if (shared == nullptr || cairo_scaled_font_status(shared) != CAIRO_STATUS_SUCCESS) return nullptr;
        cairo_matrix_t font_matrix, ctm;
        cairo_scaled_font_get_font_matrix(shared, &font_matrix);
        cairo_scaled_font_get_ctm(shared, &ctm);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_scaled_font_get_font_options(shared, options);
        static constexpr cairo_subpixel_order_t kOrders[] = {CAIRO_SUBPIXEL_ORDER_RGB, CAIRO_SUBPIXEL_ORDER_BGR,
                                                             CAIRO_SUBPIXEL_ORDER_VRGB, CAIRO_SUBPIXEL_ORDER_VBGR};
        // The mask keeps the index inside the four entries: writer 1 gets BGR, and writer 5 gets
        // it too. Callers come here only with an index of zero or more.
        cairo_font_options_set_subpixel_order(options, kOrders[page_writer_index() & 3]);
        cairo_scaled_font_t* own =
            cairo_scaled_font_create(cairo_scaled_font_get_font_face(shared), &font_matrix, &ctm, options);
        cairo_font_options_destroy(options);
        return own;
    });
}

// What pango's renderer takes from a run's attributes: its colour and the
// shape it stands for.
struct RunLook {
    // Both pointers borrow from the run's attributes and last only as long as the layout. Null
    // means the run has no such attribute.
    const PangoColor* colour = nullptr;
    PangoAttrShape* shape = nullptr;
};

RunLook run_look(const PangoGlyphItem* run) {
    RunLook look;
    // The walk does not stop at a match, so the last attribute of a type in the list wins.
    for (GSList* l = run->item->analysis.extra_attrs; l; l = l->next) {
        auto* attr = static_cast<PangoAttribute*>(l->data);
        if (attr->klass->type == PANGO_ATTR_FOREGROUND) look.colour = &reinterpret_cast<PangoAttrColor*>(attr)->color;
        else if (attr->klass->type == PANGO_ATTR_SHAPE) look.shape = reinterpret_cast<PangoAttrShape*>(attr);
    }
    return look;
}

// Without a colour of its own, a run keeps the current source, which draw_line has set to the
// line's colour.
void set_run_colour(cairo_t* cr, const PangoColor* c) {
    if (c) cairo_set_source_rgba(cr, c->red / 65535., c->green / 65535., c->blue / 65535., 1.);
}

// Draws `line` with its left end at the current point as
// pango_cairo_show_layout_line does (glyphs with their text clusters, run
// colours, shapes), but with this writing thread's own cairo fonts. False,
// with nothing drawn, when the pages are written on one thread or the line
// holds what only pango draws (missing glyphs, vertical runs).
bool show_line_with_thread_fonts(cairo_t* cr, PangoLayoutLine* line) {
    if (page_writer_index() < 0 || line->layout == nullptr) return false;
    // This pass checks every run before anything is drawn, because the caller draws the whole line
    // again through Pango after a false; stopping halfway would paint some runs twice.
    for (GSList* l = line->runs; l; l = l->next) {
        auto* run = static_cast<PangoGlyphItem*>(l->data);
        if (run->item->analysis.flags & PANGO_ANALYSIS_FLAG_CENTERED_BASELINE) return false;
        // Lines with emoji or math go to Pango, which calls shape_renderer through the context.
        if (run_look(run).shape) return false;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            const PangoGlyph g = run->glyphs->glyphs[i].glyph;
            // An unknown glyph for a space (0x20) is let through: it draws nothing, and the glyph
            // loop below leaves it out while still counting its width.
            if ((g & PANGO_GLYPH_UNKNOWN_FLAG) && g != (0x20 | PANGO_GLYPH_UNKNOWN_FLAG)) return false;
        }
        if (thread_font(run->item->analysis.font) == nullptr) return false;
    }
    double x0 = 0, y0 = 0;
    cairo_get_current_point(cr, &x0, &y0);
    const char* text = pango_layout_get_text(line->layout);
    std::vector<cairo_glyph_t> glyphs;
    std::vector<cairo_text_cluster_t> clusters;
    // Pen position along the line in Pango units. It stays an integer across runs and is turned
    // into points only where a glyph is placed, so no rounding error builds up.
    int x_off = 0;
    for (GSList* l = line->runs; l; l = l->next) {
        auto* run = static_cast<PangoGlyphItem*>(l->data);
        const PangoGlyphString* gs = run->glyphs;
        const RunLook look = run_look(run);
        int width = 0;
        if (look.shape) {
            const int n = gs->num_glyphs;
            width = n > 0 ? std::max(look.shape->logical_rect.width, look.shape->logical_rect.width * n) : 0;
        } else {
            width = pango_glyph_string_get_width(run->glyphs);
        }
        x_off += run->start_x_offset;
        // A run's y_offset counts upwards while cairo's y grows downwards, hence the minus. A
        // glyph's own y_offset already points down and is added further on.
        const double base_y = y0 - run->y_offset / double(PANGO_SCALE);
        if (look.shape) {
            int x = x_off;
            for (int i = 0; i < gs->num_glyphs; ++i) {
                const PangoGlyphInfo& gi = gs->glyphs[i];
                if (gi.attr.is_cluster_start && gi.glyph != PANGO_GLYPH_EMPTY) {
                    cairo_save(cr);
                    set_run_colour(cr, look.colour);
                    cairo_move_to(cr, x0 + x / double(PANGO_SCALE), base_y);
                    shape_renderer(cr, look.shape, FALSE, nullptr);
                    cairo_restore(cr);
                }
                x += gi.geometry.width;
            }
        } else {
            // An odd bidi level means right-to-left text, where clusters follow the text forwards
            // but the glyph array backwards.
            const bool backward = (run->item->analysis.level & 1) != 0;
            clusters.clear();
            PangoGlyphItemIter iter;
            if (pango_glyph_item_iter_init_start(&iter, run, text)) {
                do {
                    int num_glyphs = backward ? iter.start_glyph - iter.end_glyph : iter.end_glyph - iter.start_glyph;
                    // The bounds cover both directions, as the end glyph is exclusive in the
                    // direction of travel. Left to right, start 3 and end 5 visit glyphs 3 and 4;
                    // right to left, start 5 and end 3 visit 4 and 5.
                    for (int i = std::min(iter.start_glyph, iter.end_glyph + 1);
                         i < std::max(iter.start_glyph + 1, iter.end_glyph); ++i) {
                        const PangoGlyph g = gs->glyphs[i].glyph;
                        // This test must match the one that fills the glyph vector below. Cairo
                        // requires the clusters' glyph counts to add up to the number of glyphs
                        // passed, and reports an error otherwise.
                        if (g == PANGO_GLYPH_EMPTY || (g & PANGO_GLYPH_UNKNOWN_FLAG)) --num_glyphs;
                    }
                    clusters.push_back(cairo_text_cluster_t{iter.end_index - iter.start_index, num_glyphs});
                } while (pango_glyph_item_iter_next_cluster(&iter));
            }
            glyphs.clear();
            const double base_x = x0 + x_off / double(PANGO_SCALE);
            int x = 0;
            for (int i = 0; i < gs->num_glyphs; ++i) {
                const PangoGlyphInfo& gi = gs->glyphs[i];
                if (gi.glyph != PANGO_GLYPH_EMPTY && !(gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) {
                    const double cy = gi.geometry.y_offset == 0 ? base_y : base_y + gi.geometry.y_offset / double(PANGO_SCALE);
                    glyphs.push_back(cairo_glyph_t{gi.glyph, base_x + (x + gi.geometry.x_offset) / double(PANGO_SCALE), cy});
                }
                // Advances for left-out glyphs too, so a space without a glyph still takes up its
                // width.
                x += gi.geometry.width;
            }
            cairo_save(cr);
            set_run_colour(cr, look.colour);
            // Set between save and restore, so neither the font nor the run's colour leaks into
            // the next run.
            cairo_set_scaled_font(cr, thread_font(run->item->analysis.font));
            // Passing the UTF-8 text with its clusters is what keeps the text in the PDF
            // searchable and copyable. The cluster byte counts have to cover exactly the item's
            // bytes.
            cairo_show_text_glyphs(cr, text + run->item->offset, run->item->length, glyphs.data(),
                                   static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                                   backward ? CAIRO_TEXT_CLUSTER_FLAG_BACKWARD : cairo_text_cluster_flags_t(0));
            cairo_restore(cr);
        }
        x_off += width + run->end_x_offset;
    }
    cairo_move_to(cr, x0, y0);
    return true;
}

// First span that may overlap a range starting at `from`.
std::vector<RichSpan>::const_iterator first_span(const RichText& rich, std::size_t from) {
    // A binary search for the first span whose end lies beyond `from`, so the spans must be in
    // order and must not overlap. With spans [0,5) and [5,9), from 5 gives the second. The result
    // may still start after the range, so callers also test the start.
    return std::upper_bound(rich.spans.begin(), rich.spans.end(), from,
                            [](std::size_t v, const RichSpan& s) { return v < s.end; });
}

bool is_trailing_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Visible ranges of [start, end) of a line, in points from the line's left end.
template <typename F>
void for_each_range(PangoLayoutLine* line, int start, int end, F f) {
    // Pango allocates the array, as pairs of left and right edges. One byte range can give several
    // pairs when the line mixes text directions. The offsets passed in count from the layout's
    // text, not from the source.
    int* ranges = nullptr;
    int n = 0;
    pango_layout_line_get_x_ranges(line, start, end, &ranges, &n);
    for (int i = 0; i < n; ++i) f(ranges[2 * i] / double(PANGO_SCALE), ranges[2 * i + 1] / double(PANGO_SCALE));
    g_free(ranges);
}

// Trailing white space is cut from both end and width, so it does not count when a line is
// measured: a line at 10 with length 5 holding "abc" and two spaces gets end 13. If only white
// space is there, end equals start and width keeps its default. The untrimmed length stays
// available in the Pango line.
LaidLine make_line(const std::shared_ptr<const LayoutChunk>& chunk, PangoLayoutLine* line) {
    LaidLine out;
    out.chunk = chunk;
    out.line = line;
    out.start = static_cast<std::uint32_t>(line->start_index);
    std::uint32_t end = out.start + static_cast<std::uint32_t>(line->length);
    const char* text = pango_layout_get_text(chunk->layout);
    while (end > out.start && is_trailing_space(text[end - 1])) --end;
    out.end = end;
    if (end > out.start) {
        double right = 0;
        for_each_range(line, static_cast<int>(out.start), static_cast<int>(end),
                       [&](double, double x1) { right = std::max(right, x1); });
        // The greatest right edge over all ranges, because in mixed-direction text the last range
        // need not be the rightmost.
        out.width = right;
    }
    return out;
}

}  // namespace

TextEngine::TextEngine(const FontSet& fonts, Canvas& canvas, const Theme& theme, double body_size)
    : fonts_(fonts), canvas_(canvas), theme_(theme), body_size_(body_size) {
    context_ = pango_font_map_create_context(fonts.font_map);
    // At 72 dots per inch one layout unit is one point, so sizes and widths need no further
    // conversion.
    pango_cairo_context_set_resolution(context_, 72.0);
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting would fit glyphs and advances to a pixel grid. With it off, and glyph positions left
    // unrounded below, widths scale evenly with the font size.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context_, FALSE);
    // Han characters shared between languages have different shapes; the language tells Pango to
    // prefer fonts with the Japanese ones.
    pango_context_set_language(context_, pango_language_from_string("ja"));
    pango_cairo_context_set_shape_renderer(context_, shape_renderer, nullptr, nullptr);
    emoji_ = std::make_unique<EmojiPictures>(fonts, context_);
}

TextEngine::~TextEngine() {
    // The pictures were built with this context, so they go before the context's reference is
    // dropped.
    emoji_.reset();
    if (context_) g_object_unref(context_);
}

// Lays out bytes [from, to) of the text; the caller owns the layout returned. A width of zero or
// less means no wrapping and no ellipsis. With keep_code_whole, `kept` reports whether some code
// span was made unbreakable, which tells the caller that a line may now be too wide.
PangoLayout* TextEngine::make_layout(const RichText& rich, std::size_t from, std::size_t to, double width,
                                     const TextStyle& style, bool keep_code_whole, bool* kept) {
    if (kept) *kept = false;
    PangoLayout* layout = pango_layout_new(context_);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, style.mono ? fonts_.mono_family.c_str() : fonts_.body_family.c_str());
    pango_font_description_set_absolute_size(desc, style.size * PANGO_SCALE);
    if (style.bold) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    if (style.ellipsize) {
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        if (width > 0) {
            pango_layout_set_width(layout, pu(width));
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
    } else if (width > 0) {
        pango_layout_set_width(layout, pu(width));
        pango_layout_set_wrap(layout, style.wrap == Wrap::Char ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    }

    PangoAttrList* attrs = pango_attr_list_new();
    // Takes offsets in the full text and shifts them to the layout's: with from at 6000, 6010
    // becomes 10. The list takes ownership of the attribute.
    auto insert = [&](PangoAttribute* a, std::size_t s, std::size_t e) {
        a->start_index = static_cast<guint>(s - from);
        a->end_index = static_cast<guint>(e - from);
        pango_attr_list_insert(attrs, a);
    };
    // A word broken at the line end gets no hyphen: code, addresses and
    // Japanese text must come out exactly as written.
    insert(pango_attr_insert_hyphens_new(FALSE), from, to);
    // Plain advance widths as in the page's measurements: no kerning and no
    // ligatures (copied text keeps "fi" as two letters). Shaping is also a
    // good deal faster without them.
    insert(pango_attr_font_features_new("kern 0, liga 0, clig 0, calt 0"), from, to);
    for (auto it = first_span(rich, from); it != rich.spans.end() && it->start < to; ++it) {
        // A span may reach over either edge of the window, so only the part inside it gets
        // attributes.
        const std::size_t s = std::max<std::size_t>(it->start, from), e = std::min<std::size_t>(it->end, to);
        if (s >= e) continue;
        // For code and links the theme's colour goes in later over the same range, and the later
        // attribute wins, so this one shows only on other kinds.
        if (it->coloured) insert(colour_attr(it->colour), s, e);
        if (it->italic) insert(pango_attr_style_new(PANGO_STYLE_ITALIC), s, e);
        switch (it->kind) {
        case RunKind::Bold:
            insert(pango_attr_weight_new(PANGO_WEIGHT_BOLD), s, e);
            break;
        case RunKind::Code:
            insert(pango_attr_family_new(fonts_.mono_family.c_str()), s, e);
            insert(colour_attr(theme_.inline_code), s, e);
            // Spaces inside inline code are no break points.
            if (keep_code_whole && std::string_view(rich.text).substr(s, e - s).find(' ') != std::string_view::npos) {
                insert(pango_attr_allow_breaks_new(FALSE), s, e);
                if (kept) *kept = true;
            }
            break;
        case RunKind::Link:
            insert(colour_attr(theme_.link), s, e);
            break;
        case RunKind::Normal:
            break;
        }
    }
    // The advance is the room an emoji takes in the line, the side its picture's size. At size 10
    // with factors 1.18 and 1.05 they are 11.8 and 10.5, which leaves 0.65 points on each side of
    // the picture.
    const double advance = style.size * style.emoji_advance;
    const double side = style.size * style.emoji_picture;
    // Pairs compare by offset first, and a code point of zero sorts lowest, so this finds the
    // first emoji at or after `from`.
    auto em = std::lower_bound(rich.emoji.begin(), rich.emoji.end(), std::make_pair(std::uint32_t(from), char32_t(0)));
    for (; em != rich.emoji.end() && em->first < to; ++em) {
        cairo_surface_t* picture = emoji_->picture(em->second, side);
        PangoRectangle ink{pu((advance - side) / 2), pu(-side * 0.84), pu(side), pu(side)};
        PangoRectangle logical{0, pu(-style.size * 0.9), pu(advance), pu(style.size * 1.2)};
        // With no copy and no destroy function the attribute merely borrows the picture, which
        // therefore has to outlive the layout.
        PangoAttribute* a = pango_attr_shape_new_with_data(&ink, &logical, picture, nullptr, nullptr);
        // Each emoji stands in the text as a three-byte placeholder, and the shape must cover
        // exactly those bytes. Formulas below work the same way.
        insert(a, em->first, em->first + 3);
    }
    for (auto m = std::lower_bound(rich.math.begin(), rich.math.end(), std::uint32_t(from),
                                   [](const auto& e, std::uint32_t v) { return e.first < v; });
         m != rich.math.end() && m->first < to; ++m) {
        insert(math_shape_attr(*m->second, style.size), m->first, m->first + 3);
    }
    pango_layout_set_text(layout, rich.text.data() + from, static_cast<int>(to - from));
    pango_layout_set_attributes(layout, attrs);
    // The layout holds its own reference to the list, so ours can go.
    pango_attr_list_unref(attrs);
    return layout;
}

// Order matters here: pills are painted first so that they lie behind the text, then the text,
// then link underlines and click areas. Spans are stored in source offsets, so each is clipped to
// the line and shifted back by chunk.base before Pango is asked where it lies. A span wrapped over
// two lines thus gets its own pill or link area on each.
void TextEngine::draw_line(const LaidLine& ln, double x, double baseline, const Colour& colour) {
    if (!ln.chunk || !ln.line) return;
    const LayoutChunk& chunk = *ln.chunk;
    const RichText& src = *chunk.src;
    const std::size_t lstart = chunk.base + ln.line->start_index;
    const std::size_t lend = lstart + ln.line->length;
    const Geometry& g = canvas_.geometry();

    bool has_links = false;
    for (auto it = first_span(src, lstart); it != src.spans.end() && it->start < lend; ++it) {
        if (it->kind == RunKind::Link) has_links = true;
        if (it->kind != RunKind::Code) continue;
        const int s = static_cast<int>(std::max(it->start, std::uint32_t(lstart)) - chunk.base);
        const int e = static_cast<int>(std::min(it->end, std::uint32_t(lend)) - chunk.base);
        for_each_range(ln.line, s, e, [&](double x0, double x1) {
            const double pad = mm(0.7), h = g.line * 0.74;
            canvas_.fill_rounded(x + x0 - pad, baseline + mm(1.2) - h, x1 - x0 + 2 * pad, h, 2, theme_.inline_code_pill,
                                 "pill");
        });
    }

    // Capturing the chunk by value keeps the layout, and so the line inside it, alive for as long
    // as the canvas holds the callback.
    canvas_.draw([chunk = ln.chunk, line = ln.line, x, baseline, colour](cairo_t* cr) {
        set_source(cr, colour);
        cairo_move_to(cr, x, baseline);
        if (!show_line_with_thread_fonts(cr, line)) {
            // The fallback uses Pango's shared objects, so writing threads have to take turns;
            // lines drawn with thread fonts avoid this wait.
            std::lock_guard lock(pango_draw_mutex());
            pango_cairo_show_layout_line(cr, line);
        }
        // Drops the current point set above so that it does not become part of what is drawn next.
        cairo_new_path(cr);
    });
    if (canvas_.observing()) {
        PangoRectangle ink{};
        pango_layout_line_get_extents(ln.line, &ink, nullptr);
        if (ink.width > 0 && ink.height > 0)
            canvas_.report(x + ink.x / double(PANGO_SCALE), baseline + ink.y / double(PANGO_SCALE),
                           ink.width / double(PANGO_SCALE), ink.height / double(PANGO_SCALE), "text");
        // Emoji pictures of the line.
        auto em = std::lower_bound(src.emoji.begin(), src.emoji.end(),
                                   std::make_pair(std::uint32_t(lstart), char32_t(0)));
        for (; em != src.emoji.end() && em->first < lend; ++em) {
            const int at = static_cast<int>(em->first - chunk.base);
            const double side = chunk.size * chunk.emoji_picture;
            for_each_range(ln.line, at, at + 3, [&](double x0, double x1) {
                // Centres the picture in its advance and uses the same 0.84 rise as the ink
                // rectangle in make_layout; the two must change together or the reported box will
                // miss the picture.
                canvas_.report(x + x0 + (x1 - x0 - side) / 2, baseline - side * 0.84, side, side, "emoji");
            });
        }
    }

    if (!has_links) return;
    for (auto it = first_span(src, lstart); it != src.spans.end() && it->start < lend; ++it) {
        // A negative index marks a link span without a target; it keeps its colour but gets no
        // underline and no click area.
        if (it->kind != RunKind::Link || it->link < 0) continue;
        const int s = static_cast<int>(std::max(it->start, std::uint32_t(lstart)) - chunk.base);
        const int e = static_cast<int>(std::min(it->end, std::uint32_t(lend)) - chunk.base);
        for_each_range(ln.line, s, e, [&](double x0, double x1) {
            canvas_.line(x + x0, baseline + 1.3, x + x1, baseline + 1.3, 0.5, theme_.link);
            // The area reaches from 0.85 of the body size above the baseline to 1.6 points below
            // it, just past the underline. For a body size of 10 it is 10.1 points high.
            canvas_.link(x + x0, baseline - body_size_ * 0.85, x1 - x0, body_size_ * 0.85 + 1.6,
                         src.links[static_cast<std::size_t>(it->link)]);
        });
    }
}

double TextEngine::text_width(std::string_view text, const TextStyle& style) {
    RichText rich = plain_rich(fonts_, text);
    // Width 0 switches wrapping off, so the result is the natural width, trailing spaces included.
    PangoLayout* layout = make_layout(rich, 0, rich.text.size(), 0, style, false);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return logical.width / double(PANGO_SCALE);
}

// Lays text out on one line, ending in an ellipsis if it is too wide. Texts of up to 64 bytes are
// cached; a longer one leaves the key empty, which also keeps it from being stored. Cached lines
// share their chunk with the copies handed out.
LaidLine TextEngine::fit(std::string_view text, double width, const TextStyle& style) {
    std::string key;
    if (text.size() <= 64) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.3f|%.3f|%d%d|", width, style.size, style.bold, style.mono);
        key = std::string(buf) + std::string(text);
        auto it = fit_cache_.find(key);
        if (it != fit_cache_.end()) return it->second;
    }
    LaidLine line = fit_uncached(text, width, style);
    // Once full, the cache takes no new entries but still serves the old ones, which bounds the
    // layouts it keeps alive.
    if (!key.empty() && fit_cache_.size() < 4096) fit_cache_.emplace(std::move(key), line);
    return line;
}

LaidLine TextEngine::fit_uncached(std::string_view text, double width, const TextStyle& style) {
    TextStyle s = style;
    s.ellipsize = true;
    std::string one(text);
    std::replace(one.begin(), one.end(), '\n', ' ');
    auto rich = std::make_shared<RichText>(plain_rich(fonts_, one));
    auto chunk = std::make_shared<LayoutChunk>();
    // A width of zero would make make_layout skip the ellipsis, hence the minimum of one point.
    chunk->layout = make_layout(*rich, 0, rich->text.size(), std::max(width, 1.0), s, false);
    chunk->src = rich;
    chunk->size = s.size;
    chunk->emoji_advance = s.emoji_advance;
    chunk->emoji_picture = s.emoji_picture;
    return make_line(chunk, pango_layout_get_line_readonly(chunk->layout, 0));
}

std::vector<LaidLine> TextEngine::wrap_plain(std::string_view text, double width, const TextStyle& style) {
    // Wraps half a point narrower than asked, which leaves a little slack at the right edge.
    return layout_lines(*this, plain_rich(fonts_, text), std::max(width - 0.5, 1.0), style);
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Copies the exact bit pattern, so widths differing in the last bit hash differently, in line with
// the exact comparisons in same_style and the cache.
std::uint64_t bits(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Only a quick key: it counts the spans but ignores their contents, and leaves out the emoji
// factors. Two paragraphs differing only in a span's colour share a key, so a match must be
// confirmed with same_style and same_text.
std::uint64_t shape_key(const RichText& p, const TextStyle& s, double width) {
    std::uint64_t h = std::hash<std::string_view>{}(p.text);
    h = mix(h, p.spans.size());
    h = mix(h, bits(s.size));
    h = mix(h, bits(width));
    // Packs the flags into separate bits, with wrap above them: bold and ellipsize together give
    // 5.
    h = mix(h, (s.bold ? 1u : 0u) | (s.mono ? 2u : 0u) | (s.ellipsize ? 4u : 0u) | (unsigned(s.wrap) << 3));
    return h;
}

// A field that affects layout must be compared here, or the cache would return lines made for
// another style. The same goes for same_span and same_text.
bool same_style(const TextStyle& a, const TextStyle& b) {
    return a.size == b.size && a.bold == b.bold && a.mono == b.mono && a.wrap == b.wrap && a.ellipsize == b.ellipsize &&
           a.emoji_advance == b.emoji_advance && a.emoji_picture == b.emoji_picture;
}

bool same_span(const RichSpan& a, const RichSpan& b) {
    return a.start == b.start && a.end == b.end && a.kind == b.kind && a.link == b.link && a.coloured == b.coloured &&
           a.italic == b.italic && a.colour.r == b.colour.r && a.colour.g == b.colour.g && a.colour.b == b.colour.b;
}

bool same_text(const RichText& a, const RichText& b) {
    if (a.text != b.text || a.spans.size() != b.spans.size() || a.emoji != b.emoji || a.links != b.links ||
        a.math != b.math)
        return false;
    for (std::size_t i = 0; i < a.spans.size(); ++i)
        if (!same_span(a.spans[i], b.spans[i])) return false;
    return true;
}

}  // namespace

// Entries with equal keys live side by side. If an equal paragraph, style and width is already
// stored, the first entry stays and the new lines are dropped.
void ShapeCache::put(const std::shared_ptr<const RichText>& paragraph, const TextStyle& style, double width,
                     std::vector<LaidLine> lines) {
    const std::uint64_t key = shape_key(*paragraph, style, width);
    auto range = entries_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.width == width && same_style(it->second.style, style) && same_text(*it->second.paragraph, *paragraph))
            return;
    entries_.emplace(key, Entry{paragraph, style, width, std::move(lines)});
}

// The pointer returned leads into the cache's own entry; LineSource::produce copies the lines from
// it at once. Null means not found.
const std::vector<LaidLine>* ShapeCache::find(const RichText& paragraph, const TextStyle& style, double width) const {
    auto range = entries_.equal_range(shape_key(paragraph, style, width));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.width == width && same_style(it->second.style, style) && same_text(*it->second.paragraph, paragraph))
            return &it->second.lines;
    return nullptr;
}

// The minimum of one point guarantees a positive width, without which make_layout would not wrap
// at all.
LineSource::LineSource(TextEngine& engine, const TextStyle& style, double width)
    : engine_(engine), style_(style), width_(std::max(width, 1.0)) {}

void LineSource::add(RichText paragraph) { pending_.push_back(std::make_shared<const RichText>(std::move(paragraph))); }

// Produces until n lines are queued. False means the paragraphs ran out first; the lines there are
// stay queued.
bool LineSource::ensure(std::size_t n) {
    while (lines_.size() < n)
        if (!produce()) return false;
    return true;
}

void LineSource::pop(std::size_t n) {
    n = std::min(n, lines_.size());
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Not a plain query: it may lay out the next paragraph to learn whether a line is left.
bool LineSource::done() { return !ensure(1); }

// The queue must not be empty, so call ensure(1) or done() first.
LaidLine LineSource::take() {
    LaidLine l = std::move(lines_.front());
    lines_.pop_front();
    return l;
}

// Does one step: queues the lines of the next paragraph or of one window of it. pos_ is the byte
// where the next window of the front paragraph starts and returns to 0 when that paragraph is
// finished. False only when nothing is pending.
bool LineSource::produce() {
    if (pending_.empty()) return false;
    const auto para = pending_.front();
    const std::string& text = para->text;
    // Only paragraphs laid out in one go use the cache; the later windows of a long one start at a
    // non-zero pos_ and fail this test.
    const bool whole = pos_ == 0 && text.size() <= kWindowBytes * 3 / 2;
    if (whole && engine_.shape_lookup()) {
        if (const auto* cached = engine_.shape_lookup()->find(*para, style_, width_)) {
            lines_.insert(lines_.end(), cached->begin(), cached->end());
            pending_.pop_front();
            return true;
        }
    }
    std::size_t to = text.size();
    bool partial = false;
    if (text.size() - pos_ > kWindowBytes * 3 / 2) {
        // The cut then moves back over UTF-8 continuation bytes (10xxxxxx), so that no character
        // is split between two windows.
        to = pos_ + kWindowBytes;
        while (to > pos_ + 1 && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) --to;
        partial = true;
    }
    auto chunk = std::make_shared<LayoutChunk>();
    chunk->src = para;
    chunk->base = static_cast<std::uint32_t>(pos_);
    chunk->size = style_.size;
    chunk->emoji_advance = style_.emoji_advance;
    chunk->emoji_picture = style_.emoji_picture;
    bool kept = false;
    chunk->layout = engine_.make_layout(*para, pos_, to, width_, style_, true, &kept);
    // Inline code kept whole may be wider than the line: then let it break.
    bool overflow = false;
    for (GSList* it = pango_layout_get_lines_readonly(chunk->layout); it && kept && !style_.ellipsize; it = it->next) {
        PangoRectangle logical{};
        pango_layout_line_get_extents(static_cast<PangoLayoutLine*>(it->data), nullptr, &logical);
        // Allows one point of excess, so rounding alone does not cause a second layout.
        if (logical.width > pu(width_) + PANGO_SCALE) {
            overflow = true;
            break;
        }
    }
    if (overflow) {
        // The chunk's destructor frees only the layout it holds at the end, so the first one must
        // be released here. Lines are collected after this point because they belong to their
        // layout.
        g_object_unref(chunk->layout);
        chunk->layout = engine_.make_layout(*para, pos_, to, width_, style_, false);
    }
    std::vector<PangoLayoutLine*> lines;
    for (GSList* it = pango_layout_get_lines_readonly(chunk->layout); it; it = it->next)
        lines.push_back(static_cast<PangoLayoutLine*>(it->data));
    if (lines.empty()) {  // cannot happen with pango, but never stall
        pending_.pop_front();
        pos_ = 0;
        return true;
    }
    std::shared_ptr<const LayoutChunk> shared = chunk;
    if (partial) {
        // The last line may continue in the next window: lay it out again there.
        std::size_t keep = lines.size() > 1 ? lines.size() - 1 : 1;
        for (std::size_t i = 0; i < keep; ++i) lines_.push_back(make_line(shared, lines[i]));
        // Start of the line held back, counted from the window. With pos_ at 6000 and that line at
        // 5940, the next window starts at 11940. A window with a single line keeps it and moves on
        // by its length.
        std::size_t advance = keep < lines.size() ? static_cast<std::size_t>(lines[keep]->start_index)
                                                  : static_cast<std::size_t>(lines[0]->length);
        // An advance of zero would lay out the same window for ever, so the rest of the window is
        // skipped instead.
        pos_ += advance > 0 ? advance : (to - pos_);
    } else {
        // The queue may still hold lines of earlier paragraphs; only those from here on belong to
        // this one and are recorded.
        const std::size_t first = lines_.size();
        for (auto* l : lines) lines_.push_back(make_line(shared, l));
        if (whole && engine_.shape_record())
            engine_.shape_record()->put(para, style_, width_, std::vector<LaidLine>(lines_.begin() + first, lines_.end()));
        pending_.pop_front();
        pos_ = 0;
    }
    return true;
}

// Gives the line's range in source offsets, using Pango's full length, so trailing spaces trimmed
// by make_line are included. The text pointer is borrowed and lasts only while something holds the
// chunk.
LineSpan line_span(const LaidLine& line) {
    if (!line.chunk || !line.line) return {};
    const std::uint32_t from = line.chunk->base + static_cast<std::uint32_t>(line.line->start_index);
    return {line.chunk->src.get(), from, from + static_cast<std::uint32_t>(line.line->length), line.chunk->size};
}

// Runs from the line's start to the end of the chunk's text, not just to the end of the line. For
// a windowed paragraph that is the end of the window.
std::string text_from(const LaidLine& line) {
    if (!line.chunk || !line.line) return {};
    return std::string(pango_layout_get_text(line.chunk->layout) + line.line->start_index);
}

// A line continues another if the byte before it is not a newline. In "ab\ncd" the line at 3
// starts afresh, while one wrapped at 4 continues. Adding base makes this hold across windows,
// where a line may start its chunk but not the paragraph.
bool continues_wrapped_line(const LaidLine& line) {
    if (!line.chunk || !line.chunk->src) return false;
    const std::size_t at = std::size_t(line.chunk->base) + line.start;
    const std::string& text = line.chunk->src->text;
    return at > 0 && at <= text.size() && text[at - 1] != '\n';
}

// Lays out a single paragraph completely. The lines keep their chunks alive, so they stay valid
// after the local source is gone.
std::vector<LaidLine> layout_lines(TextEngine& engine, RichText rich, double width, const TextStyle& style) {
    LineSource src(engine, style, width);
    src.add(std::move(rich));
    std::vector<LaidLine> out;
    while (src.ensure(1)) out.push_back(src.take());
    return out;
}

}  // namespace ludra::pdf

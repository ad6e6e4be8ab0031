// SPDX-License-Identifier: MIT
// Images in the PDF: single images (never enlarged), the grey tiles of a
// shopping carousel and the tiles of a gallery.
#include "core/render/pdf/pdf_document_p.hpp"

#include <cairo.h>

#include <algorithm>

namespace ludra::pdf {

// Places pictures on the page, alone or in rows of three square tiles, with a text in place of one
// that does not load. Both layouts ask the canvas for room, paint through paint_picture and then
// move down. Painting scales the picture to fill the box and be clipped, or to fit inside it,
// always centred: 200 by 100 in a box of 100 becomes 200 by 100 or 100 by 50. The drawing step
// holds the picture by shared pointer and gives back the surfaces it took.
void paint_picture(Doc& d, const std::shared_ptr<Picture>& pic, double x, double y, double w, double h, bool cover,
                   double radius, bool multiply) {
    if (!pic || !pic->valid() || w <= 0 || h <= 0) return;
    const double iw = pic->aspect_w > 0 ? pic->aspect_w : pic->width;
    const double ih = pic->aspect_h > 0 ? pic->aspect_h : pic->height;
    const double s = cover ? std::max(w / iw, h / ih) : std::min(w / iw, h / ih);
    const double dw = iw * s, dh = ih * s;
    const double dx = x + (w - dw) / 2, dy = y + (h - dh) / 2;
    d.canvas.draw([=](cairo_t* cr) {
        cairo_surface_t* shared = pic->acquire();
        if (!shared) return;
        cairo_surface_t* surface = source_for_thread(shared, pic->kept());
        cairo_surface_destroy(shared);
        if (!surface) return;
        cairo_save(cr);
        cairo_new_path(cr);
        rounded_rect_path(cr, x, y, w, h, radius);
        cairo_clip(cr);
        if (multiply) cairo_set_operator(cr, CAIRO_OPERATOR_MULTIPLY);
        cairo_translate(cr, dx, dy);
        // Maps stored pixels to the drawn size on each axis, as the pixel size may differ from the
        // aspect size.
        cairo_scale(cr, dw / pic->width, dh / pic->height);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_rectangle(cr, 0, 0, pic->width, pic->height);
        cairo_fill(cr);
        cairo_restore(cr);
        cairo_surface_destroy(surface);
        pic->release();  // cairo keeps what it still needs until the page is written
    });
    // Reports the visible part: the box when the picture overflows it, the picture when it is
    // smaller.
    d.canvas.report(std::max(x, dx), std::max(y, dy), std::min(w, dw), std::min(h, dh), "image");
}

void draw_single_image(Doc& d, const ImageItem& item, bool align_right) {
    auto pic = d.images.load(item.src);
    if (!pic) {
        draw_simple_text(d, image_placeholder(d, item.alt), d.g.body, d.theme.text);
        return;
    }
    const double box_w = item.chart_figure ? d.g.avail * 0.98 : d.g.avail * 0.72;
    const double box_h = item.chart_figure ? d.g.text_height() * 0.9 : d.g.text_height() * 0.5;
    // The 1.0 keeps small pictures at their own size; larger ones shrink by the tighter limit.
    const double scale = std::min({box_w / pic->aspect_w, box_h / pic->aspect_h, 1.0});
    const double w = pic->aspect_w * scale, h = pic->aspect_h * scale;
    d.canvas.need(h);
    const double x = align_right ? d.g.right - w : d.g.left;
    paint_picture(d, pic, x, d.canvas.y, w, h, false, 0, false);
    d.canvas.down(h);
    d.canvas.down(d.g.simple_step(d.g.body));
}

void draw_image_tiles(Doc& d, const std::vector<ImageItem>& items, bool gallery) {
    // Three tiles and two gaps take 0.97 of the text width.
    const double side = d.g.avail * 0.315, gap = d.g.avail * 0.0125;
    for (std::size_t i = 0; i < items.size(); i += 3) {
        d.canvas.need(side + d.g.line);
        const double top = d.canvas.y;
        for (std::size_t k = i; k < std::min(items.size(), i + 3); ++k) {
            const double x = d.g.left + (k - i) * (side + gap);
            auto pic = d.images.load(items[k].src);
            // A gallery picture covers its whole tile, so the ground is needed only when it is
            // missing.
            if (!gallery || !pic) d.canvas.fill_rounded(x, top, side, side, 6, d.theme.tile, "tile");
            if (pic) {
                paint_picture(d, pic, x, top, side, side, gallery, 6, !gallery);
            } else {
                LaidLine l = d.text.fit(image_placeholder(d, items[k].alt), side - 8, d.style(d.g.body));
                d.text.draw_line(l, x + 4, top + side / 2, d.theme.black);
            }
        }
        d.canvas.down(side + d.g.line);
    }
}

}  // namespace ludra::pdf

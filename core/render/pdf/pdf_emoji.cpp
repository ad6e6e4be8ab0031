// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_emoji_p.hpp"

#include "core/render/pdf/pdf_fonts.hpp"
#include "core/base/text_util.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace ludra::pdf {

// Each code point is judged alone, so a flag made of two regional indicators (0x1F1E6 to 0x1F1FF)
// counts as two emoji. Plain letters and digits lie outside all the ranges and stay text.
bool is_emoji_codepoint(char32_t cp) {
    if ((cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) || (cp >= 0x1F1E6 && cp <= 0x1F1FF))
        return true;
    switch (cp) {
    case 0x2B50: case 0x2B55: case 0x2705: case 0x2764: case 0x2728: case 0x274C:
    case 0x2049: case 0x203C: case 0x2122: case 0x2139: case 0x3030: case 0x303D:
        return true;
    default:
        return false;
    }
}

EmojiPictures::EmojiPictures(const FontSet& fonts, PangoContext* context) : fonts_(fonts), context_(context) {}

// The cache owns the surfaces, so pointers handed out by picture() end here. Null entries stand
// for failed renderings.
EmojiPictures::~EmojiPictures() {
    for (auto& [key, surface] : cache_)
        if (surface) cairo_surface_destroy(surface);
}

cairo_surface_t* EmojiPictures::picture(char32_t cp, double size) {
    if (fonts_.emoji_family.empty() || !fonts_.has_emoji(cp)) return nullptr;
    // Four pixels per point, rounded up: size 12 gives 48, size 10.1 gives 41, and size 300 is
    // held at 1024. Sizes that round to the same side share one cached picture.
    const int side = std::clamp(static_cast<int>(std::ceil(size * 4)), 8, 1024);
    auto key = std::make_pair(cp, side);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    cairo_surface_t* s = render(cp, side);
    // A null result is stored too, so a glyph that failed is not rendered again for every
    // occurrence.
    cache_.emplace(key, s);
    return s;
}

cairo_surface_t* EmojiPictures::render(char32_t cp, int side) {
    std::string text;
    append_utf8(text, cp);
    if (cp < 0x1F000) append_utf8(text, 0xFE0F);  // ask for the emoji presentation

    PangoLayout* layout = pango_layout_new(context_);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, fonts_.emoji_family.c_str());
    pango_font_description_set_absolute_size(desc, side * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));

    cairo_surface_t* result = nullptr;
    PangoRectangle ink{};
    pango_layout_get_extents(layout, &ink, nullptr);
    const double ink_w = ink.width / double(PANGO_SCALE), ink_h = ink.height / double(PANGO_SCALE);
    if (pango_layout_get_unknown_glyphs_count(layout) == 0 && ink_w > 0 && ink_h > 0) {
        cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
        cairo_t* cr = cairo_create(img);
        // The longer ink side fills the square. With side 48 and ink 60 by 40 the scale is 0.8,
        // giving 48 by 32, centred with offsets 0 and 8.
        const double scale = side / std::max(ink_w, ink_h);
        cairo_translate(cr, (side - ink_w * scale) / 2, (side - ink_h * scale) / 2);
        cairo_scale(cr, scale, scale);
        // Cairo applies the last transformation first: the ink's corner moves to the origin, then
        // it is scaled, then centred.
        cairo_translate(cr, -ink.x / double(PANGO_SCALE), -ink.y / double(PANGO_SCALE));
        cairo_set_source_rgb(cr, 0, 0, 0);
        pango_cairo_show_layout(cr, layout);
        cairo_destroy(cr);
        cairo_surface_flush(img);
        if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
            result = img;
        } else {
            cairo_surface_destroy(img);
        }
    }
    g_object_unref(layout);
    return result;
}

}  // namespace ludra::pdf

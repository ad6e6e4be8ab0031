// SPDX-License-Identifier: MIT
// Emoji in the PDF are small pictures: the glyph of the colour emoji font is
// drawn at four times its size into an image and placed at a quarter scale, so
// it stays sharp when printed and needs no network.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoContext PangoContext;

namespace ludra::pdf {

struct FontSet;

// The code points drawn as emoji pictures.
bool is_emoji_codepoint(char32_t cp);
// Dropped from text before layout (variation selector 16, zero-width joiner).
inline bool is_emoji_joiner(char32_t cp) { return cp == 0xFE0F || cp == 0x200D; }

// Pictures for one document, cached per code point and size.
class EmojiPictures {
public:
    EmojiPictures(const FontSet& fonts, PangoContext* context);
    ~EmojiPictures();
    EmojiPictures(const EmojiPictures&) = delete;
    EmojiPictures& operator=(const EmojiPictures&) = delete;

    // A square picture for `size` points (borrowed), or null when the emoji
    // font lacks the code point or drawing failed.
    cairo_surface_t* picture(char32_t cp, double size);

private:
    cairo_surface_t* render(char32_t cp, int side_px);
    const FontSet& fonts_;
    PangoContext* context_;
    std::map<std::pair<char32_t, int>, cairo_surface_t*> cache_;
};

}  // namespace ludra::pdf

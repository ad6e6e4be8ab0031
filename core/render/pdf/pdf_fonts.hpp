// SPDX-License-Identifier: MIT
// Fonts of the PDF renderer. The text roles map to installed fonts through
// fontconfig: the sans-serif body (Noto Sans), the Japanese face (Noto Sans
// CJK JP or the first Japanese system font found), the monospace face for code
// (Noto Sans Mono) and the colour emoji font. A user font file (PDF_TTF_PATH)
// goes first when it loads. Registration is process-wide and serialised; every
// thread gets its own pango font map over the shared configuration.
#pragma once

#include <string>

typedef struct _PangoFontMap PangoFontMap;
typedef struct _FcCharSet FcCharSet;

namespace ludra::pdf {

struct FontSet {
    std::string body_family;   // pango family list, e.g. "Noto Sans,Noto Sans CJK JP"
    std::string mono_family;   // monospace first, then the body families
    std::string emoji_family;  // empty when no colour emoji font is installed
    std::string user_family;   // family of PDF_TTF_PATH, empty when none loaded
    PangoFontMap* font_map = nullptr;  // this thread's map for this configuration
    const FcCharSet* emoji_chars = nullptr;

    bool has_emoji(char32_t cp) const;
};

// The fonts for `ttf_path` (may be empty). A path that does not load is
// logged once and the default fonts are used. Never returns null fields
// except emoji ones; throws std::runtime_error when fontconfig cannot start.
const FontSet& pdf_font_set(const std::string& ttf_path);

// True when a PDF surface can be created and the body font resolves to a
// real font file.
bool pdf_fonts_usable();

}  // namespace ludra::pdf

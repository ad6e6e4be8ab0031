// SPDX-License-Identifier: MIT
// PDF page settings, the geometry derived from them and the edition's colours.
// Everything is in points (1/72 inch) with y growing downwards, as in cairo.
#pragma once

#include "core/settings/settings_store.hpp"

#include <optional>
#include <string>

namespace ludra::pdf {

constexpr double kPointsPerMm = 72.0 / 25.4;
inline double mm(double v) { return v * kPointsPerMm; }

struct Colour {
    double r = 0, g = 0, b = 0;
};
Colour colour_from_rgb(unsigned rgb);  // 0xRRGGBB

// The settings as read for one document (environment first, then settings.json).
struct PdfSettings {
    std::string page_size = "A4";  // "A4" or "LETTER"
    bool landscape = false;
    double margin_mm = 20.0;
    int body_size = 10;
    int title_size = 14;
    int header_size = 11;
    double line_spacing_mm = 5.0;
    std::string ttf_path;
};
PdfSettings read_pdf_settings(const SettingsSnapshot& settings);
PdfSettings read_pdf_settings();  // reads the settings now

// Parsers with the documented fallbacks: a whole number ("12.5" is not one),
// a real number.
int parse_whole_number(const std::string& text, int fallback);
double parse_real_number(const std::string& text, double fallback);

struct Geometry {
    double page_w = 0, page_h = 0;
    double margin = 0;
    double left = 0, right = 0, top = 0, bottom = 0;  // text area (y down: top < bottom)
    double avail = 0;                                 // text area width
    double line = 0;                                  // LH: line step
    double gap = 0;                                   // G: paragraph gap
    double min_step = 0;                              // the line-spacing setting in points
    double bubble_limit = 0;
    double footer_baseline = 0;  // y of the footer baseline
    double body = 10, title = 14, header = 11;
    double text_height() const { return bottom - top; }
    // Step of a simple line of the given size.
    double simple_step(double size) const;
};
Geometry make_geometry(const PdfSettings& s);

struct Theme {
    Colour user_bubble{0.941, 0.933, 0.902};
    Colour participant_bubble{0.95, 0.95, 0.96};
    Colour code_bg{0.98, 0.976, 0.961};
    std::optional<Colour> code_border = Colour{0.914, 0.898, 0.863};
    Colour code_text{0.239, 0.227, 0.204};
    Colour code_header{0x6b / 255.0, 0x66 / 255.0, 0x60 / 255.0};  // as the pages' code label: 5.4:1 on code_bg
    Colour card_head{0.953, 0.949, 0.933};  // title band of a document card
    Colour text{0.13, 0.14, 0.16};
    Colour meta{0.5, 0.53, 0.57};
    Colour link{0.1, 0.45, 0.91};
    Colour inline_code{0.2, 0.22, 0.3};
    Colour inline_code_pill{0.93, 0.94, 0.96};
    Colour footer{0.55, 0.58, 0.62};
    Colour heading{0.1, 0.11, 0.13};
    Colour glyph{0.78, 0.48, 0.31};
    Colour quote_bar{0.78, 0.8, 0.83};
    Colour rule{0xd9 / 255.0, 0xd9 / 255.0, 0xd9 / 255.0};
    Colour detail{0.37, 0.38, 0.39};
    Colour comment{0.24, 0.25, 0.26};
    Colour muted{0x5f / 255.0, 0x63 / 255.0, 0x68 / 255.0};
    Colour table_grid{0xcc / 255.0, 0xcc / 255.0, 0xcc / 255.0};
    Colour table_head{0xf2 / 255.0, 0xf2 / 255.0, 0xf2 / 255.0};
    Colour tile{240 / 255.0, 240 / 255.0, 240 / 255.0};
    Colour black{0, 0, 0};
};
// This edition's theme (a light page with warm code boxes).
const Theme& edition_theme();

}  // namespace ludra::pdf

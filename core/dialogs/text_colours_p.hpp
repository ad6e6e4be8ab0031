// SPDX-License-Identifier: MIT
// Colours of the secondary texts of the capture and recovery windows (counts,
// previews, meta lines, warnings). A light grey that reads on white vanishes
// on a dark theme, and a dark one the other way round: each colour is kept
// at a contrast of at least 4.5:1 against the theme's background.
#pragma once

#include <QColor>
#include <QString>

#include <string>
#include <string_view>

class QWidget;

namespace ludra {

// The theme `window` was drawn in, else the chosen one.
std::string window_theme(const QWidget* window);

// The WCAG contrast ratio of two colours (1 to 21).
double contrast_ratio(const QColor& a, const QColor& b);

// `preferred` when it keeps `min_ratio` on `background`; otherwise moved
// towards `toward` (the theme's text colour) in small steps until it does.
QColor readable_on(const QColor& preferred, const QColor& background, const QColor& toward, double min_ratio = 4.5);

// How much a secondary text steps back from the main text.
enum class TextWeight {
    Strong,  // content (a preview): on dark themes the text colour, a little dimmed
    Muted,   // remarks (counts, meta lines): on dark themes the theme's muted colour
};

// Style sheet text "color: #rrggbb;" for a secondary text in `theme`: on the
// light theme `light` (a grey of its own), on the dark ones as `weight` says,
// either made readable on the theme's background.
QString secondary_text_style(std::string_view theme, const char* light, TextWeight weight = TextWeight::Muted);

// The same for a text the theme's own colours do not cover (a warning): the
// given colour, made readable on the theme's background.
QString readable_text_style(std::string_view theme, const char* colour);

}  // namespace ludra

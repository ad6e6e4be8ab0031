// SPDX-License-Identifier: MIT
#include "core/dialogs/text_colours_p.hpp"

#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/theme_palettes_p.hpp"

#include <algorithm>
#include <cmath>

namespace ludra {
namespace {

// Works out text colours that stay legible on a theme's background. The two style functions take a
// wanted colour from the caller or the palette and pass it to readable_on(), which blends it
// towards the theme's text colour until contrast_ratio() is high enough. The ratio rests on the
// WCAG luminance, for which each sRGB channel is first made linear.
double channel(double c) {
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t, a.greenF() * (1 - t) + b.greenF() * t,
                            a.blueF() * (1 - t) + b.blueF() * t);
}

QString style_for(const QColor& c) {
    return QStringLiteral("color: %1;").arg(c.name(QColor::HexRgb));
}

}  // namespace

std::string window_theme(const QWidget* window) {
    std::string theme = window ? applied_theme(window) : std::string();
    return theme.empty() ? current_theme_name() : theme;
}

// The lighter colour goes on top, so the order of the arguments does not matter. Black and white
// give 1.05 / 0.05 = 21, equal colours 1.
double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable_on(const QColor& preferred, const QColor& background, const QColor& toward, double min_ratio) {
    // Steps of 5 %: the colour stays as close to the intended grey as the
    // ratio allows. The theme's text colour itself always reads.
    for (int step = 0; step <= 20; ++step) {
        // Rounded to whole channel values first, as it will be drawn.
        const QColor c = QColor(mix(preferred, toward, step / 20.0).name(QColor::HexRgb));
        if (contrast_ratio(c, background) >= min_ratio) return c;
    }
    // Step 20 has already tried `toward` itself, so this is reached only when even that colour
    // misses the ratio.
    return toward;
}

QString secondary_text_style(std::string_view theme, const char* light, TextWeight weight) {
    const ThemePalette& p = theme_palette(theme);
    const QColor background(QString::fromLatin1(p.background)), text(QString::fromLatin1(p.foreground));
    // Stands on light themes only. On dark ones Strong mixes 80 % text with 20 % background: white
    // on black gives #cccccc.
    QColor wanted(QString::fromLatin1(light));
    if (p.dark)
        wanted = weight == TextWeight::Strong ? mix(text, background, 0.2) : QColor(QString::fromLatin1(p.muted));
    return style_for(readable_on(wanted, background, text));
}

QString readable_text_style(std::string_view theme, const char* colour) {
    const ThemePalette& p = theme_palette(theme);
    return style_for(readable_on(QColor(QString::fromLatin1(colour)), QColor(QString::fromLatin1(p.background)),
                                 QColor(QString::fromLatin1(p.foreground))));
}

}  // namespace ludra

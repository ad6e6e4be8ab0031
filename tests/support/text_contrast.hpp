// SPDX-License-Identifier: MIT
// How well a label's text reads where it is drawn: the WCAG contrast of its
// text colour against the colour around it in a grab of its window. Texts of
// the dialogs keep at least 4.5:1 on every theme.
#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <map>

namespace ludra::test {

inline double relative_luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrast_of(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a), lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct DrawnText {
    QColor text;        // the label's text colour (its palette, as its style sheet set it)
    QColor background;  // the commonest colour inside the label where it is drawn
    QColor strongest;   // the drawn pixel that stands out most (a glyph's core)
    double ratio = 0;   // contrast of text on background
    double drawn_ratio = 0;
};

// `window` grabbed as it is on screen, and `label` measured inside it.
inline DrawnText drawn_text(QWidget* window, QLabel* label) {
    label->ensurePolished();
    const QImage image = window->grab().toImage();
    const qreal scale = image.devicePixelRatio();
    const QPoint at = label->mapTo(window, QPoint(0, 0));
    const QRect rect(QPoint(int(at.x() * scale), int(at.y() * scale)),
                     QSize(int(label->width() * scale), int(label->height() * scale)));
    std::map<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom() && y < image.height(); ++y)
        for (int x = rect.left(); x <= rect.right() && x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    DrawnText out;
    if (counts.empty()) return out;
    out.background = QColor::fromRgb(
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    for (const auto& [rgb, n] : counts) {
        const double r = contrast_of(QColor::fromRgb(rgb), out.background);
        if (r > out.drawn_ratio) {
            out.drawn_ratio = r;
            out.strongest = QColor::fromRgb(rgb);
        }
    }
    out.text = label->palette().color(label->foregroundRole());
    out.ratio = contrast_of(out.text, out.background);
    return out;
}

}  // namespace ludra::test

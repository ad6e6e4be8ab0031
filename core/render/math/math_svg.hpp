// SPDX-License-Identifier: MIT
// The SVG of a typeset formula: cleaned before any file holds it, and
// measured for placing it on a text line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ludra::math {

// Keeps only drawing elements and presentation attributes: no scripts, no
// event attributes, no links or references outside the picture, no styles
// that fetch anything, no foreign content; links are unwrapped and data
// attributes dropped. nullopt when the text is not well-formed SVG.
std::optional<std::string> clean_svg(std::string_view svg);

// The size MathJax gives a formula: width and height in ex, the baseline
// `depth_ex` above the picture's lower edge (the negated vertical-align),
// and the view box in the picture's own units.
struct SvgMetrics {
    double width_ex = 0, height_ex = 0, depth_ex = 0;
    double box_x = 0, box_y = 0, box_w = 0, box_h = 0;
};
std::optional<SvgMetrics> svg_metrics(std::string_view svg);

}  // namespace ludra::math

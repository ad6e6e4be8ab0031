// SPDX-License-Identifier: MIT
// Formulas in the HTML page. Before the Markdown converter sees a message,
// each formula is swapped for a placeholder, so that "_", "*" and "\(" in
// TeX are never taken for Markdown; after conversion each placeholder
// becomes the typeset picture (inline SVG labelled with its TeX), or the TeX
// as written when it did not typeset or ended up inside code or an attribute.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ludra::math {
class MathCache;
}

namespace ludra::html {

struct MathHolds {
    struct Held {
        std::string raw;  // as written, delimiters included
        std::string tex;
        bool display = false;
    };
    math::MathCache* cache = nullptr;
    std::vector<Held> held;
};

// The text with its formulas held (unchanged without a cache).
std::string hold_math(std::string text, math::MathCache* cache, MathHolds& holds);
// The converted page fragment with the held formulas put back.
std::string release_math(std::string html_text, const MathHolds& holds);

// The markup of one typeset formula: `svg` labelled with `tex`.
std::string math_markup(std::string_view svg, std::string_view tex, bool display);

}  // namespace ludra::html

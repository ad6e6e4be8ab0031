// SPDX-License-Identifier: MIT
// Formulas in the PDF. Each typeset formula is drawn from its SVG as vectors
// (librsvg onto a cairo recording surface, once per document). In a message
// every typeset formula is swapped for a placeholder before the text is cut
// into blocks and lines, so that TeX never meets the inline Markdown steps;
// the rich text turns each placeholder into an object on the text line,
// sized in the line's font, sitting on its baseline. A display formula stands
// on a line of its own and is drawn centred as a block.
#pragma once

#include "core/render/pdf/pdf_settings.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoAttribute PangoAttribute;
typedef struct _PangoAttrShape PangoAttrShape;

namespace ludra::math {
class MathCache;
struct Formula;
}  // namespace ludra::math

namespace ludra::pdf {

struct Doc;
struct LaidLine;
struct RichText;

// One formula as a vector drawing, with its size at a font size of 1 point.
struct MathPicture {
    std::shared_ptr<const math::Formula> formula;
    cairo_surface_t* drawing = nullptr;  // a recording surface in view-box units
    double box_w = 0, box_h = 0;
    double width = 0, ascent = 0, descent = 0;
    bool display = false;
    MathPicture() = default;
    MathPicture(const MathPicture&) = delete;
    MathPicture& operator=(const MathPicture&) = delete;
    ~MathPicture();
};

// The pictures of one document, shared by its passes and its layout helper.
class MathPictures {
public:
    MathPictures(std::shared_ptr<math::MathCache> cache, const Colour& colour);
    // The picture of a formula; null when it stays text.
    std::shared_ptr<const MathPicture> picture(const std::string& tex, bool display);

private:
    std::shared_ptr<math::MathCache> cache_;
    std::string colour_;  // "#rrggbb" in place of currentColor
    std::mutex mutex_;
    std::map<const math::Formula*, std::shared_ptr<const MathPicture>> pictures_;
};

// The formulas of the message being drawn (one per document and thread).
struct DocMath {
    MathPictures* pictures = nullptr;
    std::vector<std::shared_ptr<const MathPicture>> held;
};

// The text with each typeset formula held as a placeholder (a display one on
// a line of its own); formulas that stay text are left as written.
std::string hold_math(DocMath& math, std::string_view text);

// While alive, placeholders met by the rich text of this thread resolve
// through `math`.
class MathScope {
public:
    explicit MathScope(const DocMath* math);
    ~MathScope();
    MathScope(const MathScope&) = delete;
    MathScope& operator=(const MathScope&) = delete;

private:
    const DocMath* previous_;
};

// At a placeholder's first byte: appends the formula as an object (U+FFFC)
// to `out`, moves `i` past the placeholder and returns true.
bool append_math_placeholder(std::string_view s, std::size_t& i, RichText& out);

// The display formula a (trimmed) line consists of, or null.
std::shared_ptr<const MathPicture> display_math_line(std::string_view line);
// A display formula centred on its own, shrunk to the text width if wider.
void draw_display_math(Doc& d, const MathPicture& picture);

// The shape attribute that lays out and draws a formula at `size`.
PangoAttribute* math_shape_attr(const MathPicture& picture, double size);
// Draws a formula's shape; false when the shape is not a formula.
bool draw_math_shape(cairo_t* cr, const PangoAttrShape* attr);

// Extra room above and below a line drawn in a step of `step` whose
// formulas reach beyond it (none for a line without formulas).
struct LineRoom {
    double above = 0, below = 0;
};
LineRoom math_line_room(const LaidLine& line, double step, double size);

}  // namespace ludra::pdf

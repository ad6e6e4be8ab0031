// SPDX-License-Identifier: MIT
// The state of one PDF document while it is drawn, and the drawing steps the
// message, block, table, image, product and chart modules share.
#pragma once

#include "core/render/pdf/pdf_blocks.hpp"
#include "core/render/pdf/pdf_canvas.hpp"
#include "core/render/pdf/pdf_images.hpp"
#include "core/render/pdf/pdf_settings.hpp"
#include "core/render/pdf/pdf_text_p.hpp"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ludra::pdf {

class MathPictures;

struct Doc {
    const Geometry& g;
    const Theme& theme;
    Canvas& canvas;
    TextEngine& text;
    ImageLoader& images;
    bool english = false;             // interface language for placeholders
    std::shared_ptr<Picture> logo;    // the assistant logo, when its file exists
    bool message_time = false;        // each message's time beside its head
    MathPictures* math = nullptr;     // typeset formulas; null: formulas stay text

    TextStyle style(double size, bool bold = false) const {
        TextStyle s;
        s.size = size;
        s.bold = bold;
        return s;
    }
};

// --- text (pdf_markdown.cpp) --------------------------------------------------
// Assistant text: code fences, quotes, rules, headings, lists, paragraphs.
void draw_text_lines(Doc& d, const std::vector<std::string_view>& lines);
// A line at the left edge that starts a new page when the cursor is below
// the bottom; moves down by the simple line step.
void draw_simple_line(Doc& d, const LaidLine& line, double size, const Colour& colour, double x_offset = 0);
// Plain-wrapped text as simple lines.
void draw_simple_text(Doc& d, std::string_view text, double size, const Colour& colour);
// Lines of rich text, each needing `step` and moving `step`, at x.
void draw_rich_lines(Doc& d, LineSource& lines, double x, double step, double size, const Colour& colour);
// Placeholder text of an image: "[alt]" or the word for an image.
std::string image_placeholder(const Doc& d, std::string_view alt);

// --- blocks (pdf_table.cpp, pdf_pictures.cpp, pdf_products.cpp) ----------------
void draw_table(Doc& d, const std::vector<std::vector<std::string>>& rows);
void draw_single_image(Doc& d, const ImageItem& item, bool align_right);
// Shopping carousel (contain on grey, multiplied) or gallery (cover).
void draw_image_tiles(Doc& d, const std::vector<ImageItem>& items, bool gallery);
void draw_products(Doc& d, const std::vector<ProductItem>& items);
void draw_chart(Doc& d, const ChartSpec& chart);

// Bar colour of the n-th series.
Colour chart_series_colour(std::size_t n);

// In place of a message or block whose drawing failed: a visible line that
// says so, and a warning in the log (once per document, not per layout pass).
void draw_failed_part(Doc& d, std::string_view what, const std::exception& error);

// Draws every block of a prepared assistant text.
void draw_blocks(Doc& d, std::string_view text, const std::vector<ImageBlock>& images);

// A document artifact as a titled card (pdf_documents.cpp).
void draw_document_card(Doc& d, const CodeBlock& block, const std::string& heading);

// --- messages (pdf_messages.cpp) -------------------------------------------------
// Who spoke last, so that consecutive messages of one participant show the
// name once.
struct MessageFlow {
    std::string prev_role;
    std::string prev_name;
};
// Centred title and meta lines.
void draw_document_head(Doc& d, const std::string& title, const std::vector<std::string>& meta_lines);
void draw_message(Doc& d, const MessageRecord& m, MessageFlow& flow);

// Paints a picture into a box; `cover` fills the box (cut by the clip),
// otherwise the picture is contained and centred. `radius` > 0 clips to a
// rounded rectangle; `multiply` blends it with what is below.
void paint_picture(Doc& d, const std::shared_ptr<Picture>& pic, double x, double y, double w, double h, bool cover, double radius,
                   bool multiply);

}  // namespace ludra::pdf

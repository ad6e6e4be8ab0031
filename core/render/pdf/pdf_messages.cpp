// SPDX-License-Identifier: MIT
// The messages of a conversation in the PDF: the document head, user bubbles
// at the right, centred system lines, participants with their names, and the
// assistant's logo and label above its blocks.
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/model/markers.hpp"
#include "core/render/artifacts.hpp"
#include "core/render/message_time.hpp"
#include "core/render/pdf/pdf_document_p.hpp"
#include "core/render/pdf/pdf_math_p.hpp"
#include "core/base/text_util.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace ludra::pdf {
namespace {

// Draws the document head and the messages of a conversation one after another, with a layout
// chosen by the message's role. Markers in the text are matched with the message's code and image
// lists first; the text that results goes into bubbles, centred lines or the block split. The
// helpers share the Doc, whose canvas height moves down as they draw, so the order of calls is the
// order on the page. MessageFlow carries the last role and name from one message to the next, so
// messages must be drawn in conversation order.
constexpr std::size_t kMeasureAllBytes = 64 * 1024;

// Embed writes a Markdown image for the block split to pick up, Mark leaves a short text in its
// place, and Remove drops it for a caller that draws the images itself.
enum class ImageForm { Embed, Mark, Remove };

// A fence longer than any backtick run of the body, so that fence lines of a
// Markdown file or a README inside the code stay code.
std::string fenced(const CodeBlock& b) {
    const std::string fence = code_fence_for(b.body);
    std::string lang = b.lang;
    // Markdown does not accept a backtick in the info string after a backtick fence, so one in the
    // language would stop the line from opening the code.
    lang.erase(std::remove(lang.begin(), lang.end(), '`'), lang.end());
    return "\n\n" + fence + lang + "\n" + b.body + "\n" + fence + "\n\n";
}

std::string embed_form(const ImageBlock& b) {
    // The embedded data wins over the address; with neither, the image becomes its text mark.
    const std::string& source = !b.data_uri.empty() ? b.data_uri : b.src;
    if (source.empty()) return image_mark(b);
    std::string md = "![" + markdown_alt(b) + "](" + source + ")";
    // An inline image stays within its sentence; any other gets blank lines around it so that it
    // forms a paragraph of its own.
    return b.inline_ ? md : "\n\n" + md + "\n\n";
}

// The message text (or a piece of it) with its markers replaced for the
// PDF. Products and chart markers stay: the block split draws them.
std::string prepare_text(const MessageRecord& m, std::string_view text, bool fence_code, ImageForm images) {
    std::string out;
    out.reserve(text.size());
    for (const auto& seg : scan_markers(text)) {
        switch (seg.kind) {
        case SegmentKind::Text:
            out.append(seg.text);
            break;
        case SegmentKind::Code:
            // Without code blocks the marker has nothing to point to and stays as written. With a
            // list, an index outside it adds nothing: with two blocks, index 2 is dropped.
            if (m.code_blocks.empty()) {
                out.append(seg.raw);
            } else if (seg.index_valid && seg.index < m.code_blocks.size()) {
                const CodeBlock& b = m.code_blocks[seg.index];
                out += fence_code ? fenced(b) : b.body;
            }
            break;
        case SegmentKind::Image:
            if (m.image_blocks.empty()) {
                out.append(seg.raw);
            } else if (seg.index_valid && seg.index < m.image_blocks.size()) {
                const ImageBlock& b = m.image_blocks[seg.index];
                // Remove matches neither test, so the image leaves no trace in the text.
                if (images == ImageForm::Embed) out += embed_form(b);
                if (images == ImageForm::Mark) out += image_mark(b);
            }
            break;
        case SegmentKind::Caption: {
            std::string cap = trim(seg.text);
            // The caption is trimmed because Markdown emphasis may not have a space just inside
            // its stars; a blank one would leave a bare "**".
            if (!cap.empty()) out += "*" + cap + "*";
            break;
        }
        case SegmentKind::Products:
        case SegmentKind::Chart:
            out.append(seg.raw);
            break;
        }
    }
    return out;
}

// The views point into `text`, so its owner must outlive them. Empty text gives one empty line,
// and "a\n" gives "a" and an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0;;) {
        std::size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// Pieces of a user text between blank line, "---", blank line.
std::vector<std::string> split_user_parts(const std::string& text) {
    // Text without a separator comes back as one part, even when empty, so callers must skip blank
    // parts themselves.
    std::vector<std::string> parts;
    const std::string sep = "\n\n---\n\n";
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(sep, pos);
        parts.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) break;
        pos = at + sep.size();
    }
    return parts;
}

// `label` is borrowed and must live until draw_bubble returns. When it is null, `when` is not
// drawn either.
struct BubbleStyle {
    bool right = true;
    Colour colour;
    bool rich = false;                // inline Markdown recognised (participants)
    bool keep_together = false;       // the whole box on one page when it fits on one
    const std::string* label = nullptr;  // drawn before the first chunk
    std::string when;                    // the message's time, beside the label
};

// The message's time for its head, "" when times are off or it has none.
std::string head_time(const Doc& d, const MessageRecord& m) {
    return d.message_time ? message_time_text(m.created_at) : std::string();
}

// A little smaller than the body but at least 4: a body of 10 gives 8.5, a body of 5 gives 4
// instead of 3.5.
double time_size(const Doc& d) { return std::max(4.0, d.g.body - 1.5); }

// The time in the meta colour with its left end at x; returns its width.
double draw_time_at(Doc& d, const std::string& when, double x, double baseline) {
    if (when.empty()) return 0;
    LaidLine l = d.text.fit(when, d.g.avail / 2, d.style(time_size(d)));
    d.text.draw_line(l, x, baseline, d.theme.meta);
    return l.width;
}

// The label at the right edge, the time (if any) left of it.
void draw_label_right(Doc& d, const std::string& label, const std::string& when = {}) {
    LaidLine l = d.text.fit(label, d.g.avail, d.style(d.g.header));
    // The label and the time share this baseline although their sizes differ. No room is asked for
    // here; the caller does that before the call.
    const double base = baseline_in(d.canvas.y, d.g.line * 0.9, d.g.header);
    d.text.draw_line(l, d.g.right - l.width, base, d.theme.text);
    if (!when.empty()) {
        // draw_time_at wants the left end, so the width is measured first to make the time end 2.5
        // mm before the label.
        const double w = d.text.text_width(when, d.style(time_size(d)));
        draw_time_at(d, when, d.g.right - l.width - mm(2.5) - w, base);
    }
    d.canvas.down(d.g.line * 0.9);
}

void draw_bubble(Doc& d, const std::string& text, const BubbleStyle& st) {
    // Leaves 6 mm on each side, matching the text offset used when the lines are drawn below.
    const double inner = d.g.bubble_limit - mm(12);
    TextStyle style = d.style(d.g.body);
    LineSource src(d.text, style, inner);
    if (st.rich) {
        // Each line is parsed on its own, so inline Markdown cannot run across a line feed.
        for (auto line : split_lines(text)) src.add(inline_rich(d.text.fonts(), line));
    } else {
        src.add(plain_rich(d.text.fonts(), text));  // line feeds break the lines
    }

    double widest = inner;
    std::size_t total_lines = 0;
    // A text up to this size is laid out in full so the box can shrink to its widest line. A
    // longer one keeps the full width and a line count of 0, which also turns keep_together off.
    if (text.size() <= kMeasureAllBytes) {
        // Asks for one line more than is buffered until the source runs out, which leaves the
        // whole text in the buffer.
        while (src.ensure(src.buffered() + 1)) {
        }
        total_lines = src.buffered();
        widest = 0;
        for (std::size_t i = 0; i < src.buffered(); ++i) widest = std::max(widest, src[i].width);
    }
    const double bubble_w = std::min(d.g.bubble_limit, widest + mm(12));
    const double x = st.right ? d.g.right - bubble_w : d.g.left;
    const double asc = d.g.body * 0.72, desc = d.g.body * 0.21, pad = mm(2.4), lh = d.g.line;
    const double label_h = st.label ? lh * 1.2 : 0;

    // Room for the label and two lines, so that a label does not end up at the foot of a page with
    // its bubble on the next.
    double first_need = label_h + asc + desc + 2 * pad + lh;
    if (st.keep_together && total_lines > 0)
        first_need = label_h + asc + (total_lines - 1) * lh + desc + 2 * pad;
    // Capped at the height of a page's text area, since no page could meet a larger request; a
    // taller bubble is split by the loop below.
    d.canvas.need(std::min(first_need, d.g.text_height()));
    if (st.label) draw_label_right(d, *st.label, st.when);

    // One pass per page: fill the room left with a box, drop the lines drawn, and go on at the top
    // of the next page.
    while (src.ensure(1)) {
        const double room = d.g.bottom - d.canvas.y;
        // Solves the box height for the number of rows. With room 100, padding 7, ascent 7,
        // descent 2 and step 14, (100 - 14 - 9) / 14 is 5.5, so 6 rows fit in a box 93 high. The
        // 1e-9 keeps an exact fit from losing a row to rounding, and the minimum of 1 makes sure
        // the loop moves on.
        const std::size_t rows = static_cast<std::size_t>(
            std::max(1.0, 1 + std::floor((room - 2 * pad - asc - desc) / lh + 1e-9)));
        src.ensure(rows);
        const std::size_t n = std::min(rows, src.buffered());
        const double top = d.canvas.y;
        const double box_h = asc + (n - 1) * lh + desc + 2 * pad;
        d.canvas.fill_rounded(x, top, bubble_w, box_h, 8, st.colour, "bubble");
        double base = top + pad + asc;
        for (std::size_t i = 0; i < n; ++i, base += lh) d.text.draw_line(src[i], x + mm(6), base, d.theme.text);
        // Only after drawing, because the rows are read from the source's buffer by index.
        src.pop(n);
        d.canvas.y = top + box_h;
        // A new page starts only if lines remain, so a bubble that ends at the foot leaves no
        // empty page behind it.
        if (src.ensure(1)) d.canvas.new_page();
    }
}

// Text is gathered in `pending` and flushed before each image, which keeps text and images in the
// order of the message. Whatever is drawn first carries the label and the time.
void draw_user(Doc& d, const MessageRecord& m) {
    const std::string label = role_label(m);
    const std::string when = head_time(d, m);
    bool label_drawn = false;
    std::string pending;
    auto flush_text = [&] {
        for (const auto& part : split_user_parts(pending)) {
            std::string body = trim(part);
            // A blank part is skipped before the label is used up, so the label waits for the
            // first visible bubble.
            if (body.empty()) continue;
            BubbleStyle st;
            st.colour = d.theme.user_bubble;
            st.label = label_drawn ? nullptr : &label;
            st.when = when;
            draw_bubble(d, body, st);
            label_drawn = true;
            d.canvas.down(2 * d.g.gap);
        }
        pending.clear();
    };
    for (const auto& seg : scan_markers(m.text)) {
        switch (seg.kind) {
        case SegmentKind::Text:
            pending.append(seg.text);
            break;
        case SegmentKind::Code:
            if (m.code_blocks.empty()) {
                pending.append(seg.raw);
            } else if (seg.index_valid && seg.index < m.code_blocks.size()) {
                pending += fenced(m.code_blocks[seg.index]);
            }
            break;
        case SegmentKind::Caption: {
            std::string cap = trim(seg.text);
            if (!cap.empty()) pending += "*" + cap + "*";
            break;
        }
        case SegmentKind::Products:
        case SegmentKind::Chart:
            pending.append(seg.raw);
            break;
        case SegmentKind::Image: {
            if (m.image_blocks.empty()) {
                pending.append(seg.raw);
                break;
            }
            // Tested before the flush, so a marker without an image does not cut the text around
            // it into two bubbles.
            if (!seg.index_valid || seg.index >= m.image_blocks.size()) break;
            flush_text();
            const ImageBlock& b = m.image_blocks[seg.index];
            const std::string& source = !b.data_uri.empty() ? b.data_uri : b.src;
            if (source.empty()) {
                BubbleStyle st;
                st.colour = d.theme.user_bubble;
                st.label = label_drawn ? nullptr : &label;
                st.when = when;
                draw_bubble(d, image_mark(b), st);
                label_drawn = true;
                d.canvas.down(2 * d.g.gap);
            } else {
                if (!label_drawn) {
                    // draw_label_right asks for no room itself, so it is asked for here.
                    d.canvas.need(d.g.line * 2.2);
                    draw_label_right(d, label, when);
                    label_drawn = true;
                }
                draw_single_image(d, ImageItem{markdown_alt(b), source, b.render_as == "chart", b.gen}, true);
            }
            break;
        }
        }
    }
    // Draws the text after the last image, or the whole message when it has none.
    flush_text();
}

void draw_system(Doc& d, const MessageRecord& m) {
    // These lines are drawn as plain text, so code goes in without fences and images as their
    // marks.
    const std::string text = prepare_text(m, m.text, false, ImageForm::Mark);
    const double size = d.g.body - 1;
    if (const std::string when = head_time(d, m); !when.empty()) {
        LaidLine l = d.text.fit(when, d.g.avail, d.style(time_size(d)));
        d.canvas.need(d.g.line);
        d.text.draw_line(l, d.g.left + (d.g.avail - l.width) / 2, baseline_in(d.canvas.y, d.g.line * 0.9, size),
                         d.theme.meta);
        d.canvas.down(d.g.line * 0.9);
    }
    for (auto line : split_lines(text)) {
        std::string t = trim(line);
        if (t.empty()) continue;
        for (const auto& l : d.text.wrap_plain(t, d.g.avail, d.style(size))) {
            d.canvas.need(d.g.line);
            d.text.draw_line(l, d.g.left + (d.g.avail - l.width) / 2, baseline_in(d.canvas.y, d.g.line * 0.9, size),
                             d.theme.meta);
            d.canvas.down(d.g.line * 0.9);
        }
        // The gap follows a whole source line, not each wrapped piece of it; blank lines were
        // skipped above and add none.
        d.canvas.down(d.g.gap);
    }
}

void draw_participant(Doc& d, const MessageRecord& m, MessageFlow& flow) {
    const std::string name = role_label(m);
    const std::string when = head_time(d, m);
    // A further message in the same person's run repeats no name; without a time it needs no head
    // row at all, just a small gap.
    if (flow.prev_role == "participant" && flow.prev_name == name && when.empty()) {
        d.canvas.down(d.g.gap * 0.5);
    } else if (flow.prev_role == "participant" && flow.prev_name == name) {
        // The name shows once for a run of messages; each keeps its time.
        d.canvas.need(d.g.line * 1.2);
        draw_time_at(d, when, d.g.left, d.canvas.y + mm(3.4));
        d.canvas.down(d.g.line * 1.25);
    } else {
        d.canvas.need(d.g.line * 1.2);
        LaidLine l = d.text.fit(name, d.g.avail, d.style(d.g.header));
        d.text.draw_line(l, d.g.left, d.canvas.y + mm(3.4), d.theme.text);
        draw_time_at(d, when, d.g.left + l.width + mm(2.5), d.canvas.y + mm(3.4));
        d.canvas.down(d.g.line * 1.25);
    }
    // Read when the next message is drawn. The matching role is stored by draw_message after this
    // function returns.
    flow.prev_name = name;

    // The images come above the text wherever their markers stand, which is why the text is
    // prepared with Remove below.
    std::vector<ImageItem> items;
    for (const auto& b : m.image_blocks) {
        const std::string& source = !b.data_uri.empty() ? b.data_uri : b.src;
        if (!source.empty()) items.push_back(ImageItem{markdown_alt(b), source, b.render_as == "chart", b.gen});
    }
    if (items.size() >= 2) {
        draw_image_tiles(d, items, true);
    } else if (items.size() == 1) {
        draw_single_image(d, items[0], false);
    }

    const std::string caption = trim(prepare_text(m, m.text, true, ImageForm::Remove));
    // A message made up of images alone leaves nothing after trimming and gets no bubble.
    if (!caption.empty()) {
        if (m.attachment_only) {
            draw_text_lines(d, split_lines(caption));
        } else {
            BubbleStyle st;
            st.right = false;
            st.colour = d.theme.participant_bubble;
            st.rich = true;
            st.keep_together = true;
            draw_bubble(d, caption, st);
            d.canvas.down(d.g.gap);
        }
    }
    d.canvas.down(d.g.gap);
}

void draw_assistant_head(Doc& d, const std::string& label, const std::string& when) {
    d.canvas.need(d.g.line * 1.4);
    // The centre of the logo or, without one, of the turned square, so the label beside it stays
    // in the same place either way.
    const double cx = d.g.left + mm(2.5), cy = d.canvas.y + mm(2);
    if (d.logo) {
        const double side = mm(5.5);
        paint_picture(d, d.logo, cx - side / 2, cy - side / 2, side, side, false, 0, false);
    } else {
        const double side = mm(4);
        const Colour glyph = d.theme.glyph;
        d.canvas.draw([=](cairo_t* cr) {
            cairo_save(cr);
            cairo_translate(cr, cx, cy);
            cairo_rotate(cr, 3.14159265358979323846 / 4);
            cairo_new_path(cr);
            rounded_rect_path(cr, -side / 2, -side / 2, side, side, 1);
            set_source(cr, glyph);
            cairo_fill(cr);
            cairo_restore(cr);
        });
        // Turned by 45 degrees, the square reaches half its diagonal from the centre: a side of 4
        // mm gives about 2.83 mm. The reported box is the one around the turned shape.
        const double half = side * std::sqrt(2.0) / 2;
        d.canvas.report(cx - half, cy - half, 2 * half, 2 * half, "glyph");
    }
    LaidLine l = d.text.fit(label, d.g.avail - mm(7), d.style(d.g.header));
    d.text.draw_line(l, d.g.left + mm(7), d.canvas.y + mm(3.4), d.theme.text);
    draw_time_at(d, when, d.g.left + mm(7) + l.width + mm(2.5), d.canvas.y + mm(3.4));
    d.canvas.down(d.g.line * 1.8 + d.g.gap);
}

void draw_assistant(Doc& d, const MessageRecord& m) {
    const std::string label = role_label(m);
    draw_assistant_head(d, label, head_time(d, m));
    // Document artifacts become cards between the text around them; the
    // label line before one becomes its heading.
    std::size_t from = 0;
    if (!m.code_blocks.empty()) {
        for (const auto& seg : scan_markers(m.text)) {
            // Code that is not a document stays in the stretch of text between cards, where
            // prepare_text fences it.
            if (seg.kind != SegmentKind::Code || !seg.index_valid || seg.index >= m.code_blocks.size()) continue;
            const CodeBlock& block = m.code_blocks[seg.index];
            if (!is_document(block)) continue;
            // An offset into the original message, which holds because `raw` is a view into
            // m.text. Prepared text has other lengths and cannot be used for it.
            const std::size_t at = static_cast<std::size_t>(seg.raw.data() - m.text.data());
            std::string text = prepare_text(m, std::string_view(m.text).substr(from, at - from), true, ImageForm::Embed);
            // Must come before draw_blocks: the label line is taken out of the text here, or it
            // would show both there and as the card's heading.
            const auto taken = take_artifact_label(text, block);
            draw_blocks(d, text, m.image_blocks);
            try {
                draw_document_card(d, block, artifact_heading(taken, block));
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                draw_failed_part(d, "document", e);  // the rest of the message still comes
            }
            // Moves past the marker even after a failure, so the document does not come again with
            // the text that follows.
            from = at + seg.raw.size();
        }
    }
    // The rest after the last card; with no document in the message `from` is still 0 and this is
    // the whole text.
    const std::string text = prepare_text(m, std::string_view(m.text).substr(from), true, ImageForm::Embed);
    draw_blocks(d, text, m.image_blocks);
    d.canvas.down(d.g.gap);
}

}  // namespace

void draw_blocks(Doc& d, std::string_view message_text, const std::vector<ImageBlock>& images) {
    // Declared before the scope, so it outlives it: the scope keeps a pointer to it while the
    // blocks resolve their formulas.
    DocMath math;
    math.pictures = d.math;
    const std::string text = hold_math(math, message_text);
    MathScope scope(&math);
    for (const Block& b : split_blocks(text, images)) {
        try {
            switch (b.kind) {
            case BlockKind::Text: draw_text_lines(d, b.lines); break;
            case BlockKind::Table: draw_table(d, b.rows); break;
            // Relies on split_blocks giving an image block at least one image.
            case BlockKind::Image: draw_single_image(d, b.images[0], false); break;
            case BlockKind::ImageRow: draw_image_tiles(d, b.images, false); break;
            case BlockKind::ImageGrid: draw_image_tiles(d, b.images, true); break;
            case BlockKind::Products: draw_products(d, b.products); break;
            case BlockKind::Chart: draw_chart(d, b.chart); break;
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            // One broken element must not cost the whole document.
            draw_failed_part(d, "block", e);
        }
    }
}

void draw_failed_part(Doc& d, std::string_view what, const std::exception& error) {
    // The counting pass stays silent, so that it does not report a failure the drawing would
    // report again.
    if (d.canvas.mode() != CanvasMode::Count)
        log_warning("PDF part could not be drawn", {{"part", std::string(what)}, {"error", error.what()}});
    try {
        d.canvas.down(d.g.gap);
        draw_simple_text(d, t("pdf.part_not_drawn", "[This part could not be drawn]"), d.g.body, d.theme.meta);
        d.canvas.down(d.g.gap);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Ends here so that the caller's loop can go on; only running out of memory is passed up
        // from the attempt.
        log_swallowed_exception_once("pdf.failed_part", "PDF placeholder line could not be drawn", {{"error", e.what()}});
    }
}

void draw_document_head(Doc& d, const std::string& title, const std::vector<std::string>& meta_lines) {
    const double step = d.g.line * 1.3;
    LineSource src(d.text, d.style(d.g.title), d.g.avail);
    src.add(plain_rich(d.text.fonts(), title));
    // Room is asked for line by line, so a long title can run on to the next page.
    while (src.ensure(1)) {
        d.canvas.need(step);
        LaidLine l = src.take();
        d.text.draw_line(l, d.g.left + (d.g.avail - l.width) / 2, baseline_in(d.canvas.y, step, d.g.title),
                         d.theme.text);
        d.canvas.down(step);
    }
    d.canvas.down(d.g.gap);

    const double size = d.g.body - 1;
    bool any = false;
    for (const auto& meta : meta_lines) {
        for (const auto& l : d.text.wrap_plain(meta, d.g.avail, d.style(size))) {
            d.canvas.need(d.g.line);
            d.text.draw_line(l, d.g.left + (d.g.avail - l.width) / 2, baseline_in(d.canvas.y, d.g.line * 0.85, size),
                             d.theme.meta);
            d.canvas.down(d.g.line * 0.85);
            any = true;
        }
    }
    // No meta lines, no second gap.
    if (any) d.canvas.down(d.g.gap);
}

void draw_message(Doc& d, const MessageRecord& m, MessageFlow& flow) {
    if (m.role == "user") {
        draw_user(d, m);
    } else if (m.role == "system") {
        draw_system(d, m);
    } else if (m.role == "participant") {
        draw_participant(d, m, flow);
    } else {
        // Any role not named above is drawn as the assistant.
        draw_assistant(d, m);
    }
    // Set after drawing, since draw_participant compares with the message before.
    flow.prev_role = m.role;
    if (m.role != "participant") flow.prev_name.clear();
}

}  // namespace ludra::pdf

// SPDX-License-Identifier: MIT
// Text layout and drawing of the PDF renderer over pango. Text is broken into
// lines by a LineSource, which lays out long paragraphs window by window so
// that a message of megabytes never becomes one huge layout; each line is
// then drawn at a baseline of the caller's choosing, with inline code pills,
// link underlines, link annotations and emoji pictures.
#pragma once

#include "core/render/pdf/pdf_inline.hpp"
#include "core/render/pdf/pdf_settings.hpp"

#include <deque>
#include <map>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoLayoutLine PangoLayoutLine;

namespace ludra::pdf {

class Canvas;
class EmojiPictures;
struct FontSet;

enum class Wrap : std::uint8_t {
    Word,  // at spaces (and other break opportunities), characters when a word is too wide
    Char,  // between any two characters (code)
};

struct TextStyle {
    double size = 10;
    bool bold = false;
    bool mono = false;            // whole text in the monospace family (code blocks)
    Wrap wrap = Wrap::Word;
    bool ellipsize = false;       // one line cut with "…" to the width
    double emoji_advance = 1.18;  // width of an emoji, times the size
    double emoji_picture = 1.05;  // side of the picture, times the size
};

// One laid-out window of a paragraph; lines keep it alive.
struct LayoutChunk;

struct LaidLine {
    std::shared_ptr<const LayoutChunk> chunk;
    PangoLayoutLine* line = nullptr;
    std::uint32_t start = 0, end = 0;  // byte range in the chunk without trailing white space
    double width = 0;                  // visible width
};

// Lines of whole paragraphs laid out by a helper thread ahead of the page
// flow, found again by content, style and width. Written by one thread and
// read by another only after the writer has finished.
class ShapeCache {
public:
    void put(const std::shared_ptr<const RichText>& paragraph, const TextStyle& style, double width,
             std::vector<LaidLine> lines);
    const std::vector<LaidLine>* find(const RichText& paragraph, const TextStyle& style, double width) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::shared_ptr<const RichText> paragraph;
        TextStyle style;
        double width;
        std::vector<LaidLine> lines;
    };
    std::unordered_multimap<std::uint64_t, Entry> entries_;
};

class TextEngine {
public:
    TextEngine(const FontSet& fonts, Canvas& canvas, const Theme& theme, double body_size);
    ~TextEngine();
    TextEngine(const TextEngine&) = delete;
    TextEngine& operator=(const TextEngine&) = delete;

    const FontSet& fonts() const { return fonts_; }
    PangoContext* context() const { return context_; }
    EmojiPictures& emoji() { return *emoji_; }
    Canvas& canvas() { return canvas_; }
    // Paragraph lines go into `record` (helper thread) or are taken from
    // `lookup` (page flow) instead of being laid out again.
    void set_shape_cache(ShapeCache* record, const ShapeCache* lookup) {
        record_ = record;
        lookup_ = lookup;
    }
    ShapeCache* shape_record() const { return record_; }
    const ShapeCache* shape_lookup() const { return lookup_; }

    // Lays out `rich` (from byte `from` to `to`) at `width` (no wrapping when
    // width <= 0). With `keep_code_whole`, inline code with spaces stays on
    // one line; `kept` (when given) tells whether any such code was there.
    PangoLayout* make_layout(const RichText& rich, std::size_t from, std::size_t to, double width,
                             const TextStyle& style, bool keep_code_whole, bool* kept = nullptr);

    // Draws a line with its left end at x and its baseline at `baseline`, in
    // `colour` where no run sets its own.
    void draw_line(const LaidLine& line, double x, double baseline, const Colour& colour);

    // Width of a single line of plain text.
    double text_width(std::string_view text, const TextStyle& style);
    // One line of plain text cut with "…" to fit `width` (kept whole when it fits).
    LaidLine fit(std::string_view text, double width, const TextStyle& style);
    // All lines of a short text (plain wrapping), for meta lines, names and comments.
    std::vector<LaidLine> wrap_plain(std::string_view text, double width, const TextStyle& style);

private:
    LaidLine fit_uncached(std::string_view text, double width, const TextStyle& style);
    const FontSet& fonts_;
    Canvas& canvas_;
    const Theme& theme_;
    double body_size_;
    PangoContext* context_ = nullptr;
    std::unique_ptr<EmojiPictures> emoji_;
    std::map<std::string, LaidLine> fit_cache_;  // labels and headers repeat on every message
    ShapeCache* record_ = nullptr;
    const ShapeCache* lookup_ = nullptr;
};

// Lines of a sequence of paragraphs, produced on demand.
class LineSource {
public:
    LineSource(TextEngine& engine, const TextStyle& style, double width);
    void add(RichText paragraph);
    // Buffers up to `n` lines; true when `n` lines are buffered.
    bool ensure(std::size_t n);
    std::size_t buffered() const { return lines_.size(); }
    const LaidLine& operator[](std::size_t i) const { return lines_[i]; }
    void pop(std::size_t n);
    // No lines buffered and none left to produce.
    bool done();
    // Takes the next line (ensure(1) must have succeeded).
    LaidLine take();

private:
    bool produce();
    TextEngine& engine_;
    TextStyle style_;
    double width_;
    std::deque<std::shared_ptr<const RichText>> pending_;
    std::size_t pos_ = 0;  // byte offset in the front paragraph
    std::deque<LaidLine> lines_;
};

// Where a line's text lies in its paragraph, and the size it was laid out at.
struct LineSpan {
    const RichText* src = nullptr;
    std::uint32_t from = 0, to = 0;
    double size = 0;
};
LineSpan line_span(const LaidLine& line);

// The laid-out text from the start of `line` to the end of its window.
std::string text_from(const LaidLine& line);
// Whether `line` goes on with a line of text that was wrapped (it does not
// start the paragraph, nor follow a line feed).
bool continues_wrapped_line(const LaidLine& line);

// All lines of one paragraph (short texts).
std::vector<LaidLine> layout_lines(TextEngine& engine, RichText rich, double width, const TextStyle& style);

// Baseline of a line drawn in a step of height `step` starting at `top`.
inline double baseline_in(double top, double step, double size) { return top + step / 2 + size * 0.35; }

}  // namespace ludra::pdf

// SPDX-License-Identifier: MIT
// Rich text of the PDF renderer: text with bold, code, link and coloured runs
// and emoji positions, built from plain text or from inline Markdown.
#pragma once

#include "core/render/pdf/pdf_settings.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra::pdf {

struct FontSet;
struct MathPicture;

enum class RunKind : std::uint8_t { Normal, Bold, Code, Link };

struct RichSpan {
    std::uint32_t start = 0, end = 0;  // byte range in RichText::text
    RunKind kind = RunKind::Normal;
    std::int32_t link = -1;  // index into RichText::links
    bool coloured = false;   // `colour` overrides the line's colour (code tokens)
    bool italic = false;     // slanted (comment tokens)
    Colour colour;
};

struct RichText {
    std::string text;             // valid UTF-8; emoji stand as U+FFFC
    std::vector<RichSpan> spans;  // ordered, non-overlapping; text between them is normal
    std::vector<std::string> links;
    std::vector<std::pair<std::uint32_t, char32_t>> emoji;  // offset of each U+FFFC and its code point
    // Formulas: offset of each U+FFFC and its picture.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const MathPicture>>> math;
};

// Appends text run by run. Invalid UTF-8 is repaired, control characters other
// than line feeds become spaces, U+FE0F and U+200D are dropped and emoji that
// the colour font has become picture places.
class RichBuilder {
public:
    explicit RichBuilder(const FontSet& fonts) : fonts_(fonts) {}
    RichBuilder& add(std::string_view s, RunKind kind = RunKind::Normal, std::string_view link = {});
    RichBuilder& add_coloured(std::string_view s, const Colour& c, bool bold = false, bool italic = false);
    RichText take() { return std::move(out_); }
    std::size_t size() const { return out_.text.size(); }

private:
    void append_text(std::string_view s);
    const FontSet& fonts_;
    RichText out_;
};

// "⬛"/"◾" become "◼" and "⬜"/"◽" become "◻": glyphs the fonts lack.
std::string replace_square_glyphs(std::string_view text);
// Inline Markdown: emphasis marks dropped, "**x**" bold, "`x`" code,
// "[text](http…)" and bare http(s) addresses as links. An image in the flow of
// text ("![alt](…)") is shown as "[alt]".
RichText inline_rich(const FontSet& fonts, std::string_view text);
// The text as it is (user messages, titles, meta lines).
RichText plain_rich(const FontSet& fonts, std::string_view text);
// The text with inline Markdown syntax removed (headings).
std::string strip_inline_markdown(std::string_view text);
// Table cells: "**x**" bold, other inline syntax removed.
RichText cell_rich(const FontSet& fonts, std::string_view text);

}  // namespace ludra::pdf

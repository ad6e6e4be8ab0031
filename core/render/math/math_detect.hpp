// SPDX-License-Identifier: MIT
// Finding TeX formulas in Markdown text as Claude writes them: "$$…$$" and
// "\[…\]" on their own (display), "\(…\)" and "$…$" in the flow of a
// sentence (inline). Code spans and fenced code blocks are never searched,
// an escaped "\$" is a dollar, and a "$" only opens a formula when a
// non-blank follows it and only closes one when a non-blank precedes it and
// no digit follows it, so that "$5 and $10" stays text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra::math {

struct MathSpan {
    std::size_t begin = 0, end = 0;  // byte range in the text, delimiters included
    std::string tex;                 // the formula between the delimiters, trimmed
    bool display = false;
};

// The formulas of `text`, in order and never overlapping.
std::vector<MathSpan> find_math(std::string_view text);

// A held formula stands in text on its way through Markdown as its number
// between these two private-use characters (U+E04C, U+E04D).
inline constexpr std::string_view kHeldOpen = "\xEE\x81\x8C";
inline constexpr std::string_view kHeldClose = "\xEE\x81\x8D";

// `text` with each formula that `hold` takes (given the span and the formula
// as written; answering its number) replaced
// by its held form; a formula `hold` refuses stays as written. Held display
// formulas stand on lines of their own when `display_on_own_line`. Held-form
// characters typed into the text are removed first: they are not ours.
std::string hold_formulas(std::string text, const std::function<std::optional<std::size_t>(const MathSpan&, std::string_view written)>& hold,
                          bool display_on_own_line);

// Longest formula typeset; a longer one stays text (bytes of TeX).
inline constexpr std::size_t kMaxTexBytes = 8000;

}  // namespace ludra::math

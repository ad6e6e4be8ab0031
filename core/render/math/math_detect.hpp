// SPDX-License-Identifier: MIT
// Finding TeX formulas in Markdown text as Claude writes them: "$$…$$" and
// "\[…\]" on their own (display), "\(…\)" and "$…$" in the flow of a
// sentence (inline). Code spans and fenced code blocks are never searched,
// an escaped "\$" is a dollar, and a "$" only opens a formula when a
// non-blank follows it and only closes one when a non-blank precedes it and
// no digit follows it, so that "$5 and $10" stays text.
#pragma once

#include <cstddef>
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

// Longest formula typeset; a longer one stays text (bytes of TeX).
inline constexpr std::size_t kMaxTexBytes = 8000;

}  // namespace ludra::math

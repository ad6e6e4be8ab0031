// SPDX-License-Identifier: MIT
// Pipe tables in plain text: display widths from the East Asian Width
// property and re-alignment of Markdown tables so columns line up in a
// monospaced view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ludra {

// 0 for control characters, 2 for East Asian Wide, Fullwidth and Ambiguous
// characters, 1 for all others.
int char_display_width(char32_t c);
// Sum over the code points of a UTF-8 text.
std::size_t display_width(std::string_view utf8);

// Cells of a table row: trimmed, one leading and one trailing "|" removed,
// split at "|" ("\|" is a literal "|"), each cell trimmed.
std::vector<std::string> split_table_row(std::string_view line);

// Rewrites every pipe table (a "|...|" header followed by a separator line
// with the same number of columns, at least two) with padded columns; other
// lines stay as they are.
// Columns of a Markdown table separator line ("|---|:--:|"): pipes, colons and runs
// of "-", two columns or more; 0 when the line is none.
std::size_t separator_columns(std::string_view line);

std::string realign_tables(std::string_view text);

}  // namespace ludra

// SPDX-License-Identifier: MIT
#include "core/render/text_tables.hpp"

#include "core/render/artifacts.hpp"

#include "core/base/text_util.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace ludra {
namespace {

// Re-aligns pipe tables inside a longer text. The text is cut into lines and walked once: lines in
// code fences are copied, while a header row followed by a matching separator is split into cells
// together with the rows below it, measured and written back padded. Widths count display columns,
// not bytes, so that wide characters line up as well. The separator's column count rules the
// table, and the writer relies on each row having exactly that many cells.
bool is_row_line(std::string_view line) {
    std::string_view t = trim_view(line);
    // A lone "|" passes too, being both front and back; as a body row it becomes a row of empty
    // cells.
    return !t.empty() && t.front() == '|' && t.back() == '|';
}


void append_padded(std::string& out, const std::string& cell, std::size_t width) {
    out += cell;
    const std::size_t w = display_width(cell);
    if (w < width) out.append(width - w, ' ');
}

// Needs at least one row, and in each row no fewer cells than in the first, since row[c] is not
// checked. No line feed is written after the last row; the caller puts one before whatever
// follows.
void write_table(std::string& out, const std::vector<std::vector<std::string>>& rows) {
    const std::size_t cols = rows.front().size();
    // Starting at 3 gives even a column of one-letter cells a separator of three dashes.
    std::vector<std::size_t> widths(cols, 3);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < cols; ++c) widths[c] = std::max(widths[c], display_width(row[c]));
    }
    auto write_row = [&](const std::vector<std::string>& row) {
        out += "| ";
        for (std::size_t c = 0; c < cols; ++c) {
            if (c > 0) out += " | ";
            append_padded(out, row[c], widths[c]);
        }
        out += " |";
    };
    write_row(rows.front());
    out += "\n| ";
    for (std::size_t c = 0; c < cols; ++c) {
        if (c > 0) out += " | ";
        out.append(widths[c], '-');
    }
    out += " |";
    for (std::size_t r = 1; r < rows.size(); ++r) {
        out += '\n';
        write_row(rows[r]);
    }
}

}  // namespace

int char_display_width(char32_t c) {
    if (c < 0x20 || c == 0x7F) return 0;
    if (c < 0x7F) return 1;
    const int eaw = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH || eaw == U_EA_AMBIGUOUS) ? 2 : 1;
}

std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    bool ascii = true;
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        width += (c < 0x20 || c == 0x7F) ? 0 : 1;
    }
    if (ascii) return width;
    // The sum so far covers only the ASCII bytes before the first multibyte character; decoding
    // starts over from the beginning, so they would be counted twice.
    width = 0;
    for (char32_t c : utf8_to_u32(utf8)) width += static_cast<std::size_t>(char_display_width(c));
    return width;
}

std::vector<std::string> split_table_row(std::string_view line) {
    std::string_view t = trim_view(line);
    if (!t.empty() && t.front() == '|') t.remove_prefix(1);
    if (!t.empty() && t.back() == '|') t.remove_suffix(1);
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
            cell.push_back('|');
            ++i;
        } else if (t[i] == '|') {
            cells.push_back(std::string(trim_view(cell)));
            cell.clear();
        } else {
            cell.push_back(t[i]);
        }
    }
    // No bar follows the last cell, so it is stored here; an empty line therefore yields one empty
    // cell, not none.
    cells.push_back(std::string(trim_view(cell)));
    return cells;
}

std::size_t separator_columns(std::string_view line) {
    std::string_view t = trim_view(line);
    if (t.find('-') == std::string_view::npos) return 0;
    if (!t.empty() && t.front() == '|') t.remove_prefix(1);
    if (!t.empty() && t.back() == '|') t.remove_suffix(1);
    std::size_t columns = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = t.find('|', start);
        std::string_view cell = trim_view(t.substr(start, bar == std::string_view::npos ? t.size() - start : bar - start));
        if (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
        if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
        // A cell must keep at least one dash once its colons are gone: ":-:" passes, ":" or ""
        // makes the whole line no separator.
        if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return 0;
        ++columns;
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    // A plain "---" rule parses as one column and so gives 0.
    return columns >= 2 ? columns : 0;
}

std::string realign_tables(std::string_view text) {
    if (text.find('|') == std::string_view::npos) return std::string(text);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // A text ending in a line feed yields an empty last line here, which brings that line
            // feed back when the lines are joined.
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }

    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t i = 0;
    bool first = true;
    auto newline = [&] {
        if (!first) out += '\n';
        first = false;
    };
    std::size_t fence = 0;  // run length of the open code fence; code keeps its lines
    char fence_char = 0;
    while (i < lines.size()) {
        char c = 0;
        const std::size_t run = fence_run_length(lines[i], c);
        if (fence > 0 || run > 0) {
            if (fence == 0) {
                fence = run;
                // A fence of four backticks is not closed by three, nor by a run with other text
                // after it. One that is never closed has the rest of the text copied as it is.
                fence_char = c;
            } else if (run >= fence && c == fence_char && trim_view(lines[i]).find_first_not_of(c) == std::string_view::npos) {
                fence = 0;
            }
            newline();
            out += lines[i];
            ++i;
            continue;
        }
        if (i + 1 < lines.size() && is_row_line(lines[i])) {
            const std::size_t sep_cols = separator_columns(lines[i + 1]);
            if (sep_cols >= 2) {
                std::vector<std::string> header = split_table_row(lines[i]);
                if (header.size() >= 2 && header.size() == sep_cols) {
                    std::vector<std::vector<std::string>> rows;
                    rows.push_back(std::move(header));
                    std::size_t j = i + 2;
                    for (; j < lines.size() && is_row_line(lines[j]); ++j) {
                        std::vector<std::string> row = split_table_row(lines[j]);
                        // Short rows gain empty cells and long ones lose the surplus: with two
                        // columns, "| a |" becomes "a" and "", and "| a | b | c |" keeps "a" and
                        // "b".
                        row.resize(sep_cols);
                        rows.push_back(std::move(row));
                    }
                    newline();
                    write_table(out, rows);
                    i = j;
                    continue;
                }
            }
        }
        newline();
        out += lines[i];
        ++i;
    }
    return out;
}

}  // namespace ludra

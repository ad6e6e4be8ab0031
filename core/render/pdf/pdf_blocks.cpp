// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_blocks.hpp"

#include "core/render/shopping.hpp"
#include "core/render/text_tables.hpp"
#include "core/base/text_util.hpp"

#include <algorithm>

namespace ludra::pdf {
namespace {

// The length test keeps a lone "|" from counting as both the opening and the closing bar.
bool is_row_line(std::string_view line) {
    std::string_view t = trim_view(line);
    return t.size() >= 2 && t.front() == '|' && t.back() == '|';
}

// The payload segment when the trimmed line is exactly one marker of `kind`.
std::optional<std::string_view> sole_marker(std::string_view line, SegmentKind kind) {
    // The prefix test spares most lines the scan. Comparing the raw length with the trimmed line
    // then rejects a marker that has other text beside it.
    std::string_view t = trim_view(line);
    if (!starts_with(t, "[[LUDRA_")) return std::nullopt;
    auto segs = scan_markers(t);
    if (segs.size() != 1 || segs[0].kind != kind || segs[0].raw.size() != t.size()) return std::nullopt;
    return segs[0].text;
}

// Copies the chart and generated flags of the message's images to a parsed item, matched by its
// exact address. The data URI stands for an image when it has one, otherwise its src. The loop
// runs on after a match, so flags from several images with the same source add up.
void mark_special(ImageItem& item, const std::vector<ImageBlock>& images) {
    for (const auto& b : images) {
        const std::string& source = !b.data_uri.empty() ? b.data_uri : b.src;
        if (source.empty() || source != item.src) continue;
        if (b.render_as == "chart") item.chart_figure = true;
        if (b.gen) item.gen = true;
    }
}

// True as well for a Text block without lines. split_blocks uses it to look past empty lines
// between two images.
bool blank_text_block(const Block& b) {
    if (b.kind != BlockKind::Text) return false;
    for (auto l : b.lines)
        if (!trim_view(l).empty()) return false;
    return true;
}

}  // namespace

std::size_t fence_open_length(std::string_view line) {
    const std::string_view t = trim_view(line);
    // npos means the line holds nothing but backticks (or is empty), so the run is the whole line.
    // "```cpp" gives 3, "``x" gives 0.
    const std::size_t n = t.find_first_not_of('`');
    const std::size_t run = n == std::string_view::npos ? t.size() : n;
    if (run < 3) return 0;
    // "```a```" at the start of a line is inline code, not a fence.
    if (t.find('`', run) != std::string_view::npos) return 0;
    return run;
}

// Expects the length that fence_open_length returned for the opening line. As that is at least 3,
// an empty line is too short to close a block.
bool closes_fence(std::string_view line, std::size_t open_length) {
    const std::string_view t = trim_view(line);
    return t.size() >= open_length && t.find_first_not_of('`') == std::string_view::npos;
}

std::string code_fence_for(std::string_view body) {
    std::size_t longest = 0, run = 0;
    for (char ch : body) {
        // Any other character ends the current run. A body whose longest run is three backticks
        // gets a fence of four, which closes_fence cannot mistake for a line of the body.
        run = ch == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

// The prefix may stand anywhere in the address, not only at its start.
bool is_shopping_thumbnail(std::string_view address) {
    return address.find(kShoppingThumbnailPrefix) != std::string_view::npos;
}

// All or nothing: the first thing that is not an image discards the items already read, and the
// caller then keeps the line as text. An address ends at the first ')'.
std::vector<ImageItem> parse_image_line(std::string_view line) {
    std::vector<ImageItem> out;
    std::string_view t = trim_view(line);
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] == ' ' || t[i] == '\t') {
            ++i;
            continue;
        }
        if (t.compare(i, 2, "![") != 0) return {};
        const std::size_t close = t.find("](", i + 2);
        if (close == std::string_view::npos) return {};
        const std::size_t end = t.find(')', close + 2);
        if (end == std::string_view::npos) return {};
        std::string_view alt = t.substr(i + 2, close - i - 2);
        // A ']' in the alt text means the search ran past the end of one bracket into a later
        // image: in "![a] b ![c](u)" the alt would be "a] b ![c".
        if (alt.find(']') != std::string_view::npos) return {};
        ImageItem item;
        item.alt = std::string(alt);
        item.src = std::string(trim_view(t.substr(close + 2, end - close - 2)));
        out.push_back(std::move(item));
        i = end + 1;
    }
    return out;
}

// Works in two passes: the first turns lines into blocks in reading order, the second joins
// neighbouring single images into galleries. Apart from tables, which take several lines, each
// line is tested alone.
std::vector<Block> split_blocks(std::string_view text, const std::vector<ImageBlock>& images) {
    std::vector<Block> blocks;
    // Gives the Text block at the end of the list, or starts one, so that consecutive text lines
    // share a block until something else comes between them.
    auto text_block = [&]() -> Block& {
        if (blocks.empty() || blocks.back().kind != BlockKind::Text) blocks.push_back(Block{});
        return blocks.back();
    };
    std::vector<std::string_view> lines;
    // Cuts at each newline and drops a carriage return before it. Empty text still yields one
    // empty line, and so does the end of a text that finishes with a newline.
    for (std::size_t pos = 0;;) {
        std::size_t nl = text.find('\n', pos);
        std::string_view l = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Text with none of these strings becomes a single Text block without the tests below. A new
    // kind of block needs its own trigger here, or its lines would stay text.
    const bool special = text.find('|') != std::string_view::npos || text.find("![") != std::string_view::npos ||
                         text.find("LUDRA_PRODUCTS") != std::string_view::npos ||
                         text.find("LUDRA_CHART") != std::string_view::npos;
    if (!special) {
        Block b;
        b.lines = std::move(lines);
        blocks.push_back(std::move(b));
        return blocks;
    }

    std::size_t open_fence = 0;  // backticks of the code block we are in, 0 outside code
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Inside a code block each line stays text, so a table or image shown as code is not drawn
        // as one. The fence lines are kept too. A fence that never closes runs to the end of the
        // message.
        if (open_fence > 0) {
            if (closes_fence(line, open_fence)) open_fence = 0;
            text_block().lines.push_back(line);
            continue;
        }
        if (const std::size_t n = fence_open_length(line)) {
            open_fence = n;
            text_block().lines.push_back(line);
            continue;
        }
        // A table needs a header of at least two cells followed by a separator line with the same
        // number of columns; otherwise the row goes on to the tests below.
        if (is_row_line(line) && i + 1 < lines.size()) {
            auto header = split_table_row(line);
            const std::size_t cols = separator_columns(lines[i + 1]);
            if (header.size() >= 2 && cols == header.size()) {
                Block b;
                b.kind = BlockKind::Table;
                b.rows.push_back(std::move(header));
                std::size_t j = i + 2;
                for (; j < lines.size() && is_row_line(lines[j]); ++j) {
                    auto row = split_table_row(lines[j]);
                    // Makes every row as wide as the header: with three columns, a row of two
                    // cells gains an empty one and a row of four loses its last.
                    row.resize(cols);
                    b.rows.push_back(std::move(row));
                }
                blocks.push_back(std::move(b));
                // The loop's own increment then lands on line j, the first one after the table.
                i = j - 1;
                continue;
            }
        }
        if (auto payload = sole_marker(line, SegmentKind::Products)) {
            Block b;
            b.kind = BlockKind::Products;
            b.products = decode_products(*payload);
            // The marker line is dropped even when nothing could be decoded, so its raw payload
            // does not show up as text. Charts below are handled alike.
            if (!b.products.empty()) blocks.push_back(std::move(b));
            continue;
        }
        if (auto payload = sole_marker(line, SegmentKind::Chart)) {
            if (auto chart = decode_chart(*payload)) {
                Block b;
                b.kind = BlockKind::Chart;
                b.chart = std::move(*chart);
                blocks.push_back(std::move(b));
            }
            continue;
        }
        if (line.find("![") != std::string_view::npos) {
            auto items = parse_image_line(line);
            if (!items.empty()) {
                Block b;
                // A lone shopping thumbnail becomes an ImageRow, which also keeps it out of the
                // galleries, since those take only Image blocks.
                const bool single = items.size() == 1 && !is_shopping_thumbnail(items[0].src);
                b.kind = single ? BlockKind::Image : BlockKind::ImageRow;
                for (auto& it : items) mark_special(it, images);
                b.images = std::move(items);
                blocks.push_back(std::move(b));
                continue;
            }
        }
        text_block().lines.push_back(line);
    }

    // Runs of two or more single images, with only blank text between them,
    // become one gallery; chart figures and generated images stay alone.
    std::vector<Block> merged;
    for (std::size_t i = 0; i < blocks.size();) {
        auto groupable = [&](const Block& b) {
            return b.kind == BlockKind::Image && !b.images[0].chart_figure && !b.images[0].gen;
        };
        if (!groupable(blocks[i])) {
            merged.push_back(std::move(blocks[i]));
            ++i;
            continue;
        }
        std::vector<std::size_t> run{i};
        std::size_t j = i + 1;
        // k looks past blank text blocks for the next image, while j moves on only when one is
        // found. Blanks after the last image therefore stay outside the run.
        while (j < blocks.size()) {
            std::size_t k = j;
            while (k < blocks.size() && blank_text_block(blocks[k])) ++k;
            if (k < blocks.size() && groupable(blocks[k])) {
                run.push_back(k);
                j = k + 1;
            } else {
                break;
            }
        }
        if (run.size() < 2) {
            merged.push_back(std::move(blocks[i]));
            ++i;
            continue;
        }
        Block grid;
        grid.kind = BlockKind::ImageGrid;
        for (std::size_t idx : run) grid.images.push_back(std::move(blocks[idx].images[0]));
        merged.push_back(std::move(grid));
        // For image, blank, image, blank, text the run is 0 and 2: the blank between the images
        // disappears, and work resumes at 3 with the second blank kept.
        i = run.back() + 1;
    }
    return merged;
}

}  // namespace ludra::pdf
